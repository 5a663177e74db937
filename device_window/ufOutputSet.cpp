/*
 * Builds and runs the modal dialog that puts one output into static, pulse or thermostat mode. The
 * constructor lays out three tab pages, loads the panel's stored values through Fill, and reflows
 * the thermostat page through cbTAkceChange whenever the action list changes. BitBtn1Click
 * validates the current page's edits and builds the thermostat record and pulse values from the
 * controls. It writes them to the device inside one session Run, reads the output's settings back,
 * and hands the panel either the values read back or the ones it sent. The panel is held by
 * QPointer and checked again after the Run.
 */
#include "ufOutputSet.h"

#include "uDoubleEdit.h"
#include "u_RPanelList.h"
#include "u_RalvoAgreg.h"
#include "u_UiHelpers.h"
#include "ufrmRPanelBase.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <cmath>

namespace {
// Label at a fixed position. Wrapped text is top-aligned so a multi-line description starts at the
// top of its rectangle; a single line is centred vertically.
QLabel* Text(QWidget* parent, const QString& text, const QRect& r, bool wrap = false) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(r);
    l->setWordWrap(wrap);
    l->setAlignment(Qt::AlignLeft | (wrap ? Qt::AlignTop : Qt::AlignVCenter));
    return l;
}

// Every number edit in this dialog takes 0..127 and starts at 0.5; only the step differs, 0.5 for
// durations and 0.1 for temperatures.
TDoubleEdit* NumberEdit(QWidget* parent, const char* name, double increment, const QRect& r) {
    auto* e = new TDoubleEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(r);
    e->SetColored(false);
    e->SetMaxValue(127);
    e->SetMinValue(0);
    e->SetValue(0.5);
    e->SetIncrement(increment);
    return e;
}

QComboBox* List(QWidget* parent, const char* name, const QStringList& items, const QRect& r) {
    auto* c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    c->addItems(items);
    c->setGeometry(r);
    return c;
}

// Rounds a stored float to one decimal so the edit shows no float noise: 21.349998f becomes
// 213.49998, rounds to 213 and gives 21.3.
double OneDecimal(float v) {
    return std::round(double(v) * 10.0) / 10.0;
}

// A list index to a record byte; no choice keeps what the record held.
uint8_t Chosen(const QComboBox* c, uint8_t old) {
    // For example a list with no choice (index -1) and old = 3 returns 3, while index 1 returns 1.
    return c->currentIndex() < 0 ? old : uint8_t(c->currentIndex());
}

// Tab indices in the order the pages are added below. Hiding the thermostat tab with setTabVisible
// keeps these indices valid.
constexpr int kPageStatic = 0, kPagePulse = 1, kPageThermo = 2;
} // namespace

TfOutputSet::TfOutputSet(TSessionAccess session, int index, TfrmRPanelBase* panel, QWidget* owner)
    : QDialog(owner), session_(std::move(session)), index_(index), panel_(panel) {
    setObjectName(QStringLiteral("fOutputSet"));
    setWindowTitle(QStringLiteral("Nastavení výstupu"));
    setFixedSize(430, 351);

    PG = new QTabWidget(this);
    PG->setObjectName(QStringLiteral("PG"));
    PG->setGeometry(8, 8, 414, 298);

    tsStatic = new QWidget;
    tsStatic->setObjectName(QStringLiteral("tsStatic"));
    Text(tsStatic, QStringLiteral("Tento režim slouží ke statickému sepnutí či rozepnutí kontaktu"),
         {12, 12, 380, 40}, true);
    PG->addTab(tsStatic, QStringLiteral("Statický režim"));

    tsPulse = new QWidget;
    tsPulse->setObjectName(QStringLiteral("tsPulse"));
    Text(tsPulse,
         QStringLiteral(
             "Tento režim sepne či rozepne kontakt na nastavenou dobu a poté se přepne do opačného stavu."),
         {12, 12, 380, 40}, true);
    rbPulse = new QGroupBox(QStringLiteral(" Puls "), tsPulse);
    rbPulse->setObjectName(QStringLiteral("rbPulse"));
    rbPulse->setGeometry(12, 60, 180, 84);
    rbPulseOn = new QRadioButton(QStringLiteral("Sepnout"), rbPulse);
    rbPulseOn->setObjectName(QStringLiteral("rbPulseOn"));
    rbPulseOn->setGeometry(14, 26, 150, 22);
    rbPulseOff = new QRadioButton(QStringLiteral("Rozepnout"), rbPulse);
    rbPulseOff->setObjectName(QStringLiteral("rbPulseOff"));
    rbPulseOff->setGeometry(14, 52, 150, 22);
    auto* gbTime = new QGroupBox(QStringLiteral(" Doba pulsu "), tsPulse);
    gbTime->setObjectName(QStringLiteral("gbPulseTime"));
    gbTime->setGeometry(204, 60, 190, 84);
    sePulsTime = NumberEdit(gbTime, "sePulsTime", 0.5, {14, 32, 90, 24});
    Text(gbTime, QStringLiteral("sekund"), {112, 32, 70, 24});
    PG->addTab(tsPulse, QStringLiteral("Puls"));

    tsThermo = new QWidget;
    tsThermo->setObjectName(QStringLiteral("tsThermo"));
    Text(tsThermo, QStringLiteral("Při tomto režimu reagují kontakty na změnu teploty dle nastavení"),
         {12, 6, 380, 34}, true);
    gbAction = new QGroupBox(QStringLiteral(" Akce "), tsThermo);
    gbAction->setObjectName(QStringLiteral("gbAction"));
    cbTAkce =
        List(gbAction, "cbTAkce",
             {QStringLiteral("Sepnout"), QStringLiteral("Rozepnout"),
              QStringLiteral("Sepnout na nastavenou dobu"), QStringLiteral("Rozepnout na nastavenou dobu")},
             {12, 24, 250, 24});
    lblDoba = Text(gbAction, QStringLiteral("Doba"), {12, 54, 150, 18});
    lblDoba->setObjectName(QStringLiteral("lblDoba"));
    seTDoba = NumberEdit(gbAction, "seTDoba", 0.5, {12, 72, 90, 24});
    lblDobaUnit = Text(gbAction, QStringLiteral("sekund"), {108, 72, 60, 24});
    lblTendence = Text(gbAction, QStringLiteral("Kritická tendence"), {196, 54, 170, 18});
    lblTendence->setObjectName(QStringLiteral("lblTendence"));
    cbTendence =
        List(gbAction, "cbTendence", {QStringLiteral("Vzestup teploty"), QStringLiteral("Pokles teploty")},
             {196, 72, 176, 24});

    auto* gbLimits = new QGroupBox(QStringLiteral(" Teplotní meze "), tsThermo);
    gbLimits->setObjectName(QStringLiteral("gbLimits"));
    Text(gbLimits, QStringLiteral("Nižší teplota (TempY)"), {8, 24, 132, 24});
    seTempY = NumberEdit(gbLimits, "seTempY", 0.1, {138, 24, 64, 24});
    Text(gbLimits, QStringLiteral("°C"), {205, 24, 18, 24});
    Text(gbLimits, QStringLiteral("Vyšší teplota (TempX)"), {8, 54, 132, 24});
    seTempX = NumberEdit(gbLimits, "seTempX", 0.1, {138, 54, 64, 24});
    Text(gbLimits, QStringLiteral("°C"), {205, 54, 18, 24});
    auto* gbErr = new QGroupBox(QStringLiteral(" Akce při chybě čidla "), tsThermo);
    gbErr->setObjectName(QStringLiteral("gbErr"));
    cbErrA =
        List(gbErr, "cbErrA",
             {QStringLiteral("Nechat bez změny"), QStringLiteral("Rozepnout"), QStringLiteral("Sepnout")},
             {10, 32, 136, 24});
    PG->addTab(tsThermo, QStringLiteral("Hlídání teploty"));

    BitBtn1 = new QPushButton(QStringLiteral("Uložit nastavení"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(206, 314, 124, 29);
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("Storno"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(338, 314, 84, 29);
    connect(BitBtn1, &QPushButton::clicked, this, &TfOutputSet::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
    // This connection exists before Fill, so loading F1 already reflows the page. addItems has
    // already put the list at index 0, and setting 0 again emits no change, so the explicit
    // cbTAkceChange below covers that case.
    connect(cbTAkce, &QComboBox::currentIndexChanged, this, &TfOutputSet::cbTAkceChange);

    Fill();
    cbTAkceChange();
}

void TfOutputSet::Fill() {
    if (!panel_) return;
    // The thermostat tab exists only when the session reports ffThermometer. A stored thermostat
    // mode on a module without it opens on the static page instead.
    const bool thermometer = session_.Features() & TRalvoAgreg::ffThermometer;
    PG->setTabVisible(kPageThermo, thermometer);
    // OutputMode 1 selects the pulse page, 2 the thermostat page, and any other value the static
    // page.
    int page = panel_->OutputMode() == 1 ? kPagePulse : panel_->OutputMode() == 2 ? kPageThermo : kPageStatic;
    if (page == kPageThermo && !thermometer) page = kPageStatic;
    PG->setCurrentIndex(page);

    // Polarity 1 checks the first radio button and 2 the second; any other value leaves both
    // unchecked, which BitBtn1Click turns into pulse code 0.
    rbPulseOn->setChecked(panel_->PulsePolarity() == 1);
    rbPulseOff->setChecked(panel_->PulsePolarity() == 2);
    sePulsTime->SetValue(panel_->PulseTime());

    const TThermostatRecord& t = panel_->Thermostat();
    // A stored byte beyond the list's items selects nothing (-1) instead of failing, and Chosen
    // then keeps that byte when saving.
    auto pick = [](QComboBox* c, int i) { c->setCurrentIndex(i < c->count() ? i : -1); };
    pick(cbTAkce, t.F1);
    seTDoba->SetValue(t.Time);
    pick(cbTendence, t.F2);
    pick(cbErrA, t.E);
    seTempY->SetValue(OneDecimal(t.Lower));
    seTempX->SetValue(OneDecimal(t.Upper));
}

void TfOutputSet::cbTAkceChange() {
    // Indices 2 and 3 are the timed actions; only they use the duration and the tendency, so the
    // other widgets are hidden for 0 and 1.
    const bool timed = cbTAkce->currentIndex() >= 2;
    for (QWidget* w :
         {static_cast<QWidget*>(lblDoba), static_cast<QWidget*>(seTDoba), static_cast<QWidget*>(lblDobaUnit),
          static_cast<QWidget*>(lblTendence), static_cast<QWidget*>(cbTendence)})
        w->setVisible(timed);
    // QRect::bottom() is y + height − 1, hence the + 1, and the result becomes the group's height.
    // Timed: seTDoba at y 72 with height 24 gives 95 + 1 + 10 = 106. Untimed: cbTAkce gives 47 + 1
    // + 10 = 58.
    const int bottom = (timed ? seTDoba->geometry().bottom() : cbTAkce->geometry().bottom()) + 1 + 10;
    gbAction->setGeometry(12, 44, 384, bottom);
    // The other groups follow the action group.
    const int y = gbAction->geometry().bottom() + 1 + 8;
    // With gbAction at y 44 and height 106 its bottom is 149, so these groups start at y 158;
    // untimed they start at 110. The groups are found by object name, so renaming them in the
    // constructor would make findChild return nullptr here.
    tsThermo->findChild<QGroupBox*>(QStringLiteral("gbLimits"))->setGeometry(12, y, 226, 88);
    tsThermo->findChild<QGroupBox*>(QStringLiteral("gbErr"))->setGeometry(244, y, 152, 88);
}

bool TfOutputSet::ValidateEdits() {
    // Only the page being saved is checked; the static page writes no edit values. On the
    // thermostat page the duration counts only for the timed actions 2 and 3.
    switch (PG->currentIndex()) {
    case kPagePulse:
        return sePulsTime->Validate();
    case kPageThermo:
        return (cbTAkce->currentIndex() < 2 || seTDoba->Validate()) && seTempY->Validate() &&
               seTempX->Validate();
    default:
        return true;
    }
}

void TfOutputSet::BitBtn1Click() {
    if (!panel_) return;
    // A value typed but not yet confirmed is checked before anything reaches the module.
    if (!ValidateEdits()) return;
    // The device numbers outputs from 1, while index_ counts from 0.
    const int number = index_ + 1;
    // Starts from the panel's stored record, so fields the chosen page leaves alone keep their
    // values when the record is written.
    TThermostatRecord rec = panel_->Thermostat();
    TOutputConfig config{};
    const int page = PG->currentIndex();
    // What the module is told, taken from the dialog before the link runs it.
    const bool stopThermostat = (page == kPageStatic || page == kPagePulse) && panel_->OutputConfig()[0] != 0;
    if (stopThermostat) rec.F0 = 0;
    float pulseSeconds = panel_->PulseTime();
    uint8_t pulseCode = 0;
    if (page == kPagePulse) {
        // Code 2 for the first radio button, 3 for the second, 0 when neither is checked. The
        // static page keeps code 0 and an all-zero config, which OutputConfigText shows as
        // Manuální.
        pulseCode = rbPulseOn->isChecked() ? 2 : rbPulseOff->isChecked() ? 3 : 0;
        config = {0, pulseCode, 0, 0};
        pulseSeconds = float(sePulsTime->Value());
    } else if (page != kPageStatic) {
        rec.F0 = 1;
        rec.F1 = Chosen(cbTAkce, rec.F1);
        // Duration and tendency are taken only for the timed actions. Otherwise the record keeps
        // its old Time and F2.
        if (rec.F1 == 2 || rec.F1 == 3) {
            rec.Time = float(seTDoba->Value());
            rec.F2 = Chosen(cbTendence, rec.F2);
        }
        rec.Upper = float(seTempX->Value());
        rec.Lower = float(seTempY->Value());
        rec.E = Chosen(cbErrA, rec.E);
        // Matches OutputConfigText, where a nonzero first byte with second byte 1 reads as the
        // thermostat text.
        config = {1, 1, rec.F1, rec.F2};
    }
    bool present = false, ok = true, readBack = false;
    TRalvoOutputMode mode{};
    TRalvoThermostatSettings thermo;
    float seconds = 0;
    // The dialog's controls are disabled for the length of the device exchange.
    setEnabled(false);
    const bool ran = session_.Run([&](TRalvoAgreg& s) {
        const IRalvoPtr dev = s.Device();
        if (!(present = bool(dev))) return;
        if (page == kPageStatic || page == kPagePulse) {
            // A running thermostat would switch the output on its own: turn it off first.
            if (stopThermostat) ok = dev->WriteThermostat(number, rec);
            // The pulse is written only after the thermostat stop, when one was needed, has
            // succeeded.
            if (ok) ok = dev->WritePulse(number, pulseCode, pulseSeconds);
        } else {
            ok = dev->WriteThermostat(number, rec);
        }
        uint8_t code = 0;
        // The read-back runs only after a successful write and needs all three reads; the first
        // failing read stops the chain.
        readBack = ok && dev->ReadOutputMode(number, mode) && dev->ReadThermostat(number, thermo) &&
                   dev->ReadPulse(number, code, seconds);
    });
    setEnabled(true);
    // Nothing is reported when the session did not run, no device was present, or the panel
    // vanished during the Run.
    if (!ran || !present || !panel_) return;
    if (page == kPagePulse) panel_->SetPulseTime(pulseSeconds);
    if (!ok) {
        MsgBoxError(QStringLiteral("Nastavení se nezdařilo."), QString(), this);
        return;
    }
    saved_ = true;
    // After a full read-back the panel shows what the module reports. Otherwise it gets the config
    // and record that were sent, and its pulse time stays as set above.
    if (readBack) {
        panel_->SetOutputConfig(mode);
        panel_->SetThermostat(thermo);
        panel_->SetPulseTime(seconds);
    } else {
        panel_->SetOutputConfig(config);
        panel_->SetThermostat(rec);
    }
    accept();
}

bool ShowOutputSet(const TSessionAccess& session, int index, QWidget* owner) {
    // Without a panel list, or without an output at that index, no dialog opens and the result is
    // false.
    TRPanelList* list = session.Panels;
    TfrmRPanelBase* panel = list ? list->Output(index) : nullptr;
    if (!panel) return false;
    TfOutputSet dlg(session, index, panel, owner);
    // Centred over the owner; without an owner the dialog keeps the position Qt gives it.
    if (owner) dlg.move(owner->frameGeometry().center() - QPoint(dlg.width() / 2, dlg.height() / 2));
    dlg.exec();
    return dlg.Saved();
}
