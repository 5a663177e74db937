/*
 * Keeps the program-wide settings (password lock, the areas it guards, periodic refresh, automatic
 * reconnection, the .rdk file association) in one static TGlobalSettings. ApplyGlobalSettings
 * fills it from the "global" settings element, and CheckLock consults it before a guarded action.
 * The TfGlobalSet dialog loads that element into checkboxes and remembers what it loaded. On OK it
 * stores only the attributes the user changed, applies them again and saves the document at once.
 * Passwords exist only as a salted hash; the edits show a placeholder that stands for the stored,
 * unchanged password.
 */
#include "ufGlobalSet.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "u_FileType.h"
#include "u_Helpers.h"
#include "u_UiHelpers.h"
#include "udmDM.h"
#include "ufPasswordInput.h"

#ifndef RALVO_PASSWORD_SALT_HEX
// A build may define its own salt; a hash stored under one salt never matches under another.
#define RALVO_PASSWORD_SALT_HEX "071B10526C76"
#endif

namespace {

// An absent element and an absent attribute both give an invalid QVariant, so callers cannot tell
// them apart and rely on the default they pass to VarToBoolDef.
QVariant Attr(const QDomElement& e, const char* name) {
    const QString n = QString::fromLatin1(name);
    return (!e.isNull() && e.hasAttribute(n)) ? QVariant(e.attribute(n)) : QVariant();
}

// This is the text BitBtn1Click writes for each changed checkbox; LoadSettings and
// ApplyGlobalSettings read it back through VarToBoolDef.
QString BoolText(bool on) {
    return on ? QStringLiteral("True") : QStringLiteral("False");
}

// Used as the default for the "assoc" choice when none is stored, so an unstored choice mirrors
// the desktop.
bool AssociationNow() {
    return IsFileTypeRegistered(QString::fromLatin1(kProfileExtension),
                                QString::fromLatin1(kProfileClassName), {});
}

} // namespace

// Function-local static: the single instance is built on first use and shared by all callers.
TGlobalSettings& GlobalSettings() {
    static TGlobalSettings settings;
    return settings;
}

// MD5 over "pwd:" + the UTF-8 password + the salt bytes, returned as lowercase hex (32
// characters). CheckLock compares it with the stored text by plain string equality.
QString PasswordHash(const QString& password) {
    static const QByteArray salt = QByteArray::fromHex(RALVO_PASSWORD_SALT_HEX);
    QByteArray data = QByteArrayLiteral("pwd:");
    data += password.toUtf8();
    data += salt;
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool CheckLock(int area, QWidget* owner) {
    const TGlobalSettings& g = GlobalSettings();
    // Only areas 0..7 can be guarded; for example ProtectedAreas = 0b101 guards areas 0 and 2, and
    // area 8 or -1 is never guarded.
    const bool guarded = area >= 0 && area < 8 && (g.ProtectedAreas >> area) & 1u;
    if (!g.LockEnabled || g.PasswordHash.isEmpty() || !guarded) return true;
    QString entry;
    // Cancelling the prompt refuses without an error message.
    if (!InputPassword(QStringLiteral("Zámek"), QStringLiteral("Zadejte heslo"), 0, entry, owner))
        return false;
    if (PasswordHash(entry) == g.PasswordHash) return true;
    // One attempt only: a wrong password shows the message and refuses.
    MsgBox(QStringLiteral("Neplatné heslo."), mbOk | mbIconError, {}, owner);
    return false;
}

void ApplyGlobalSettings() {
    TGlobalSettings& g = GlobalSettings();
    const QDomElement e = SettingsElement(QStringLiteral("global"));
    // Nothing stored: no lock, refresh and reconnection on.
    g = TGlobalSettings{};
    g.PeriodicRefresh = true;
    if (!e.isNull()) {
        g.PasswordHash = e.attribute(QStringLiteral("pwd"));
        // A non-empty stored hash switches the lock on; the empty "pwd" that the dialog writes on
        // unticking leaves it off.
        g.LockEnabled = !g.PasswordHash.isEmpty();
        // Once the element exists, the global settings area is always guarded, which matches the
        // ticked, disabled CheckBox3 in the dialog.
        g.ProtectedAreas = 1u << laGlobalSettings;
        if (VarToBoolDef(Attr(e, "pwdeth"), false)) g.ProtectedAreas |= 1u << laEthernetSettings;
        if (VarToBoolDef(Attr(e, "pwdrst"), false)) g.ProtectedAreas |= 1u << laDeviceSettings;
        g.PeriodicRefresh = VarToBoolDef(Attr(e, "repeat"), true);
        g.AutoReconnect = VarToBoolDef(Attr(e, "reconnect"), true);
    }
    const TDM* dm = DM();
    // The in-memory settings are already set at this point; only the file association is skipped.
    if (!dm || !dm->SettingsActive) return; // no settings document: the desktop stays as it is

    // Without a stored choice the association stays as the desktop has it.
    const QString ext = QString::fromLatin1(kProfileExtension);
    const QString cls = QString::fromLatin1(kProfileClassName);
    const bool current = AssociationNow();
    // With no stored "assoc", wanted equals current, so there is never a register or unregister; a
    // current association only goes to the refresh branch.
    const bool wanted = VarToBoolDef(Attr(e, "assoc"), current);
    const QString command = FileOpenCommand();
    // If the association is wanted but missing and another application is the default,
    // registration is skipped and the last branch refreshes instead.
    if (wanted && !current && !FileTypeHasOtherDefault(ext, cls))
        RegisterFileType(ext, cls, command);
    else if (!wanted && current)
        UnregisterFileType(ext, cls);
    else if (wanted)
        // Moved or reinstalled: our own entry follows the program; a default
        // application the user chose since stays the default.
        RefreshFileType(ext, cls, command);
}

bool ShowGlobalSettings(QWidget* owner) {
    // A refused lock returns false without building the dialog.
    if (!CheckLock(laGlobalSettings, owner)) return false;
    TfGlobalSet dlg(owner);
    // True only when BitBtn1Click accepts; it rejects when there is no settings document.
    return dlg.exec() == QDialog::Accepted;
}

TfGlobalSet::TfGlobalSet(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("fGlobalSet"));
    setWindowTitle(QStringLiteral("Obecné nastavení"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    // Names the widget and returns the same pointer, so creation and naming fit in one expression.
    auto named = [](auto* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    chPwd = named(new QCheckBox(QStringLiteral("Zamknout nastavení heslem"), this), "chPwd");
    lblPwd = named(new QLabel(QStringLiteral("Heslo"), this), "lblPwd");
    txtPwd = named(new QLineEdit(this), "txtPwd");
    lblPwd2 = named(new QLabel(QStringLiteral("Potvrzení hesla"), this), "lblPwd2");
    txtPwd2 = named(new QLineEdit(this), "txtPwd2");
    gbPwdPro = named(new QGroupBox(QStringLiteral("Heslo je potřeba zadat pro"), this), "gbPwdPro");
    CheckBox3 =
        named(new QCheckBox(QStringLiteral("Tento dialog (obecné nastavení)"), gbPwdPro), "CheckBox3");
    chPwdEth = named(new QCheckBox(QStringLiteral("Ethernetové nastavení"), gbPwdPro), "chPwdEth");
    chPwdSet = named(new QCheckBox(QStringLiteral("Nastavení Ralva"), gbPwdPro), "chPwdSet");
    chRepeat = named(new QCheckBox(QStringLiteral("Periodicky aktualizovat stav Ralva"), this), "chRepeat");
    chReconnect = named(new QCheckBox(QStringLiteral("Automaticky obnovit spojení"), this), "chReconnect");
    chAssoc =
        named(new QCheckBox(QStringLiteral("Asociovat koncovku .rdk s touto aplikací"), this), "chAssoc");
    BitBtn1 = named(new QPushButton(QStringLiteral("OK"), this), "BitBtn1");
    BitBtn2 = named(new QPushButton(QStringLiteral("Storno"), this), "BitBtn2");

    // The dialog itself is always guarded when the lock is on, as ApplyGlobalSettings always sets
    // that bit.
    CheckBox3->setChecked(true);
    CheckBox3->setEnabled(false);
    for (QLineEdit* edit : {txtPwd, txtPwd2}) {
        edit->setEchoMode(QLineEdit::Password);
        UseStarEcho(edit);
        // The filter swaps the placeholder on focus changes, and textChanged recolours the edit
        // after each change.
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { PwdChange(edit); });
    }
    lblPwd->setBuddy(txtPwd);
    lblPwd2->setBuddy(txtPwd2);
    BitBtn1->setDefault(true);
    BitBtn1->setAutoDefault(true);
    // Not auto-default, so Enter in a password edit triggers OK rather than Storno.
    BitBtn2->setAutoDefault(false);

    auto* pwdGrid = new QGridLayout;
    pwdGrid->setContentsMargins(20, 0, 0, 0);
    pwdGrid->addWidget(lblPwd, 0, 0);
    pwdGrid->addWidget(txtPwd, 0, 1);
    pwdGrid->addWidget(lblPwd2, 1, 0);
    pwdGrid->addWidget(txtPwd2, 1, 1);
    auto* areas = new QVBoxLayout(gbPwdPro);
    areas->addWidget(CheckBox3);
    areas->addWidget(chPwdEth);
    areas->addWidget(chPwdSet);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    auto* main = new QVBoxLayout(this);
    main->addWidget(chPwd);
    main->addLayout(pwdGrid);
    main->addWidget(gbPwdPro);
    main->addSpacing(6);
    main->addWidget(chRepeat);
    main->addWidget(chReconnect);
    main->addWidget(chAssoc);
    main->addSpacing(6);
    main->addLayout(buttons);
    // A fixed dialog border: the dialog keeps the size of its contents.
    main->setSizeConstraint(QLayout::SetFixedSize);

    connect(chPwd, &QCheckBox::toggled, this, [this] { chPwdClick(); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    // Signals are connected first, so the setText calls in LoadSettings already recolour the
    // edits.
    LoadSettings();
    // Called explicitly because toggled fires only on a change; an unticked box loaded as unticked
    // would otherwise leave the password widgets enabled.
    chPwdClick();
    PwdChange(txtPwd);
    PwdChange(txtPwd2);
}

void TfGlobalSet::LoadSettings() {
    // These defaults stay when there is no settings document.
    chRepeat->setChecked(true);
    chReconnect->setChecked(true);
    TDM* dm = DM();
    if (!dm || !dm->SettingsActive) return;
    const QDomElement e = SettingsElement(QStringLiteral("global"));
    // Decides whether focus-out restores the placeholder and whether unticking chPwd clears the
    // stored hash.
    hadPassword_ = !e.isNull() && !e.attribute(QStringLiteral("pwd")).isEmpty();
    chPwd->setChecked(hadPassword_);
    if (hadPassword_) {
        // The stored hash is never shown; the placeholder stands for "unchanged".
        txtPwd->setText(Placeholder());
        txtPwd2->setText(Placeholder());
    }
    chPwdEth->setChecked(VarToBoolDef(Attr(e, "pwdeth"), false));
    chPwdSet->setChecked(VarToBoolDef(Attr(e, "pwdrst"), false));
    chRepeat->setChecked(VarToBoolDef(Attr(e, "repeat"), true));
    chReconnect->setChecked(VarToBoolDef(Attr(e, "reconnect"), true));
    const QVariant assoc = Attr(e, "assoc");
    chAssoc->setChecked(VarToBoolDef(assoc, AssociationNow()));
    // Snapshot that BitBtn1Click compares against to find what the user changed.
    loadedEth_ = chPwdEth->isChecked();
    loadedSet_ = chPwdSet->isChecked();
    loadedRepeat_ = chRepeat->isChecked();
    loadedReconnect_ = chReconnect->isChecked();
    loadedAssoc_ = chAssoc->isChecked();
}

void TfGlobalSet::chPwdClick() {
    const bool on = chPwd->isChecked();
    for (QWidget* w :
         {static_cast<QWidget*>(txtPwd), static_cast<QWidget*>(txtPwd2), static_cast<QWidget*>(lblPwd),
          static_cast<QWidget*>(lblPwd2), static_cast<QWidget*>(gbPwdPro)})
        w->setEnabled(on);
}

void TfGlobalSet::PwdChange(QLineEdit* edit) {
    QPalette pal = edit->palette();
    // The placeholder is painted in the Button colour and any other text in Base, so the user sees
    // whether the stored password is kept.
    pal.setColor(QPalette::Base,
                 palette().color(edit->text() == Placeholder() ? QPalette::Button : QPalette::Base));
    edit->setPalette(pal);
}

bool TfGlobalSet::eventFilter(QObject* watched, QEvent* event) {
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit && (edit == txtPwd || edit == txtPwd2)) {
        // Focus-in clears the placeholder so typing starts empty; leaving an edit empty restores
        // it only if a password was stored, meaning "keep the old one".
        if (event->type() == QEvent::FocusIn && edit->text() == Placeholder())
            edit->clear();
        else if (event->type() == QEvent::FocusOut && edit->text().isEmpty() && hadPassword_)
            edit->setText(Placeholder());
    }
    // Events are only observed, never consumed.
    return QDialog::eventFilter(watched, event);
}

void TfGlobalSet::BitBtn1Click() {
    TDM* dm = DM();
    if (!dm || !dm->SettingsActive) {
        // Nothing to store into: the dialog just closes.
        reject();
        return;
    }
    // Two placeholders compare equal and pass; a placeholder in one edit and new text in the other
    // fails.
    if (chPwd->isChecked() && txtPwd->text() != txtPwd2->text()) {
        MsgBox(QStringLiteral("Hesla se neshodují."), mbOk | mbIconError, {}, this);
        return;
    }
    // Only what the user changed is stored: another copy of the program may
    // have stored the rest since this one read the file.
    const auto store = [](const char* name, const QString& value) {
        SettingsElement(QStringLiteral("global"), true).setAttribute(QString::fromLatin1(name), value);
    };
    if (chPwd->isChecked()) {
        // The placeholder means unchanged, so no hash is written.
        if (txtPwd->text() != Placeholder()) store("pwd", PasswordHash(txtPwd->text()));
    } else if (hadPassword_) {
        // Unticked with a stored password: the empty "pwd" turns the lock off for
        // ApplyGlobalSettings.
        store("pwd", QString());
    }
    const struct {
        const char* name;
        QCheckBox* box;
        bool loaded;
    } checks[] = {{"pwdeth", chPwdEth, loadedEth_},
                  {"pwdrst", chPwdSet, loadedSet_},
                  {"repeat", chRepeat, loadedRepeat_},
                  {"reconnect", chReconnect, loadedReconnect_},
                  {"assoc", chAssoc, loadedAssoc_}};
    // For example, "repeat" loaded true and unticked now writes "False"; a box left as loaded
    // writes nothing.
    for (const auto& c : checks)
        if (c.box->isChecked() != c.loaded) store(c.name, BoolText(c.box->isChecked()));
    // Ticked just now: the user wants this program for .rdk files, also over
    // another default application.
    if (chAssoc->isChecked() && !loadedAssoc_)
        RegisterFileType(QString::fromLatin1(kProfileExtension), QString::fromLatin1(kProfileClassName),
                         FileOpenCommand());
    // Updates the in-memory settings so the new lock applies before the dialog closes.
    ApplyGlobalSettings();
    // Written now, not only at the end: a copy started from this one reads the lock at once.
    dm->Save();
    accept();
}
