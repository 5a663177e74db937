/*
 * Runs the window for one connected module: its header buttons, left column, information bar and
 * scrolled grid of input and output panels. Every exchange with the module goes through a
 * TRalvoLink, which runs jobs on its own thread: ConnectModule loads the module, then timRefresh
 * posts polling rounds. Each round comes back to RoundDone as a TRound, and a round that read
 * everything is emitted as Polled, which feeds the trend store, the open chart and the change log.
 * link_, roundInFlight_, errorKind_ and busy_/closeAsked_ are shared by polling, reconnection, the
 * error indicator and closing. OpenDeviceWindow keeps at most one such window, in g_deviceWindow.
 */
#include "ufRalvo.h"

#include "BubleMsg.h"
#include "uFlatButton.h"
#include "u_ChangeLog.h"
#include "u_CommFactory.h"
#include "u_DataManager.h"
#include "u_DeskMain.h"
#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_Pictures.h"
#include "u_RPanelList.h"
#include "u_RPanelListHost.h"
#include "u_RalvoAgreg.h"
#include "u_RalvoLink.h"
#include "u_ReconnectSchedule.h"
#include "u_SessionAccess.h"
#include "u_SockClientCoreInterface.h"
#include "u_TrendStore.h"
#include "u_UiHelpers.h"
#include "ufEtherSetup.h"
#include "ufGlobalSet.h"
#include "ufRInfo.h"
#include "ufSelectNew.h"
#include "ufSetup.h"
#include "ufTrends.h"
#include "ufTrafficMonitor.h"
#include "ufrmRPanelBase.h"
#include "ufrmTlac.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTimer>
#include <QtMath>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {
// The window's colours: background, heading and information bars, two text shades, and the
// captions above the input and output groups.
const QColor kBack(0, 74, 0);
const QColor kBar(25, 103, 21);
const QColor kLightText(209, 223, 209);
const QColor kPaleText(193, 223, 193);
const QColor kInputCapt(115, 170, 253);
const QColor kOutputCapt(128, 255, 128);

// The window's starting size; the constructor centres a window of this size in the primary
// screen's available area.
constexpr int kDesignWidth = 764;
constexpr int kDesignHeight = 668;
// The header and the information bar stack from the top, so the left column and the panel area
// start at 62 + 22 = 84.
constexpr int kHeaderHeight = 62;
constexpr int kInfoBarHeight = 22;
// The left column's width; the panel area starts at x = 145 and takes the rest of the width.
constexpr int kLeftWidth = 145;
// The header's square buttons; LayoutControls places them 4 px apart.
constexpr int kButtonSize = 34;
// The grid's place in the scrolled widget, below the input and output captions at y = 4.
constexpr int kPanelsTop = 23;
// 1,000,000,000 ms is about 11.6 days as a timer interval, so in practice only HideError removes
// such an indicator.
constexpr int kPeriodicMs = 1000000000; // periodic errors stay until their condition ends

const QString kPeriodicCaption = QStringLiteral("Chyba při periodické aktualizaci");
const QString kLinkLost = QStringLiteral("Spojení se zařízením bylo přerušeno.");
const QString kNoAnswer = QStringLiteral("Zařízení neodpovídá.");
const QString kCannotRead = QStringLiteral("Nelze načíst data ze zařízení.");

// The window OpenDeviceWindow reuses. The QPointer turns null when the window is deleted, and
// closeEvent and the destructor clear it sooner, so a closing window is not reused.
QPointer<TfRalvoB> g_deviceWindow;

// A plain QWidget paints its palette's Window colour only with automatic background filling on.
void Paint(QWidget* w, const QColor& back) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, back);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// The colour goes into the palette's WindowText role rather than a style sheet; without the
// optional arguments the font is 8-point Verdana, not bold.
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QColor& color,
                  const QString& family = QStringLiteral("Verdana"), int points = 8, bool bold = false) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f(family);
    f.setPointSize(points);
    f.setBold(bold);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

// A heading of the left column: light text on a bar.
QLabel* MakeHeading(QWidget* parent, const QString& name, const QString& text) {
    // The two leading spaces keep the text off the bar's left edge. The width of 135 is kLeftWidth
    // less a 5 px margin on each side.
    QLabel* l =
        MakeLabel(parent, name, QStringLiteral("  ") + text, kLightText, QStringLiteral("Verdana"), 8, true);
    Paint(l, kBar);
    l->resize(kLeftWidth - 10, 20);
    return l;
}

// The hint is set only when one is given; otherwise the button keeps its own.
TfrmTlac* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QString& hint = {}) {
    auto* t = new TfrmTlac(parent);
    t->setObjectName(name);
    t->SetCaption(caption);
    if (!hint.isEmpty()) t->SetHint(hint);
    return t;
}

// The pictures MakeGlyph can draw for the header buttons.
enum class TGlyph { Reconnect, Refresh, CrossRoad, Settings, Save, Monitor };

// The square buttons' pictures, drawn in the buttons' text colour.
QIcon MakeGlyph(TGlyph kind) {
    // Drawn at twice the size with a device pixel ratio of 2: the picture is 24×24 logical units
    // and stays sharp on high-density screens.
    const int s = 24;
    QPixmap pm(s * 2, s * 2);
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kLightText, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Two 6-unit strokes leave tip at ±2.6 rad (about 149°) from angleDeg. With y pointing down,
    // the head then points along angleDeg; for example, -135 points up and to the left.
    auto arrowHead = [&](QPointF tip, double angleDeg) {
        const double a = qDegreesToRadians(angleDeg);
        const QPointF d1(std::cos(a + 2.6) * 6, std::sin(a + 2.6) * 6);
        const QPointF d2(std::cos(a - 2.6) * 6, std::sin(a - 2.6) * 6);
        QPainterPath head;
        head.moveTo(tip + d1);
        head.lineTo(tip);
        head.lineTo(tip + d2);
        p.drawPath(head);
    };
    switch (kind) {
    // A 270° arc that starts at 60° and runs counter-clockwise to 330° (Qt counts sixteenths of a
    // degree). The head sits at the arc's end, at -30° on the radius-8 circle: (18.9, 16).
    case TGlyph::Refresh: {
        const QRectF r(4, 4, 16, 16);
        p.drawArc(r, 60 * 16, 270 * 16);
        arrowHead(
            QPointF(12 + 8 * std::cos(qDegreesToRadians(-30.0)), 12 - 8 * std::sin(qDegreesToRadians(-30.0))),
            -60);
        break;
    }
    case TGlyph::Reconnect: {
        // Two halves of a plug meeting.
        p.drawLine(QPointF(3, 12), QPointF(8, 12));
        p.drawRoundedRect(QRectF(8, 7, 4, 10), 1, 1);
        p.drawLine(QPointF(16, 12), QPointF(21, 12));
        p.drawRoundedRect(QRectF(13.5, 8, 2.5, 8), 1, 1);
        p.drawLine(QPointF(12, 9.5), QPointF(13.5, 9.5));
        p.drawLine(QPointF(12, 14.5), QPointF(13.5, 14.5));
        break;
    }
    // A stem from the bottom to the centre that forks into two arrows, toward the top left and the
    // top right.
    case TGlyph::CrossRoad: {
        p.drawLine(QPointF(12, 21), QPointF(12, 12));
        p.drawLine(QPointF(12, 12), QPointF(5, 5));
        p.drawLine(QPointF(12, 12), QPointF(19, 5));
        arrowHead(QPointF(5, 5), -135);
        arrowHead(QPointF(19, 5), -45);
        break;
    }
    // Eight teeth are drawn as rectangles rotated 45° apart about the centre. The body is then
    // filled as a disc minus a 2.6-radius hole, so the centre stays open.
    case TGlyph::Settings: {
        p.setPen(Qt::NoPen);
        p.setBrush(kLightText);
        QPainterPath gear;
        gear.addEllipse(QPointF(12, 12), 6.5, 6.5);
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(12, 12);
            p.rotate(i * 45);
            p.drawRect(QRectF(-1.8, -10, 3.6, 5));
            p.restore();
        }
        QPainterPath hole;
        hole.addEllipse(QPointF(12, 12), 2.6, 2.6);
        p.drawPath(gear.subtracted(hole));
        break;
    }
    // A disk outline with a clipped top-right corner, a shutter at the top and a label at the
    // bottom.
    case TGlyph::Save: {
        QPainterPath disk;
        disk.moveTo(4, 4);
        disk.lineTo(17, 4);
        disk.lineTo(20, 7);
        disk.lineTo(20, 20);
        disk.lineTo(4, 20);
        disk.closeSubpath();
        p.drawPath(disk);
        p.drawRect(QRectF(8, 4, 7, 5));
        p.drawRect(QRectF(7, 13, 10, 7));
        break;
    }
    case TGlyph::Monitor: {
        // A screen with a pulse train on it.
        p.drawRoundedRect(QRectF(3, 4, 18, 13), 2, 2);
        p.drawLine(QPointF(9, 21), QPointF(15, 21));
        p.drawLine(QPointF(12, 17), QPointF(12, 21));
        QPainterPath wave;
        wave.moveTo(5.5, 13);
        // Each step runs across to x and then flips between y = 13 and y = 8, which makes a square
        // wave. It goes up at 8, down at 11, up at 14 and down at 17, then ends at 18.5.
        for (double x : {8.0, 11.0, 14.0, 17.0}) {
            wave.lineTo(x, wave.currentPosition().y());
            wave.lineTo(x, wave.currentPosition().y() > 10 ? 8 : 13);
        }
        wave.lineTo(18.5, wave.currentPosition().y());
        p.drawPath(wave);
        break;
    }
    }
    // Painting must end before the pixmap is handed to QIcon.
    p.end();
    return QIcon(pm);
}

// The indicator's pictures: a red sign for errors, a blue one for information.
QPixmap MakeSign(bool error) {
    // A 32-unit sign at a device pixel ratio of 2: a disc inset 2 units with a white rim, holding
    // a bold 20 px "!" or "i".
    const int s = 32;
    QPixmap pm(s * 2, s * 2);
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(error ? QColor(205, 30, 30) : QColor(40, 90, 200));
    p.drawEllipse(QRectF(2, 2, s - 4, s - 4));
    QFont f(QStringLiteral("Verdana"));
    f.setPixelSize(20);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, error ? QStringLiteral("!") : QStringLiteral("i"));
    p.end();
    return pm;
}

// Seconds as the timed-switch prompt shows them: at most one decimal, none when whole.
QString FormatSeconds(double seconds) {
    // Rounds to tenths, with halves away from zero: 2.25 gives 2.3 and is shown with one decimal
    // in the default locale; 3.04 gives 3.0, which is shown as "3".
    const double tenths = std::round(seconds * 10.0) / 10.0;
    if (tenths == std::floor(tenths)) return QLocale().toString(qlonglong(tenths));
    return QLocale().toString(tenths, 'f', 1);
}

// Splits "a=1; b = 2" into trimmed "name=value" entries; empty entries go.
QStringList ParamLines(const QString& text) {
    // Example: "a=1; b = 2;;" gives ["a=1", "b=2"]. A part without '=' is kept, trimmed. A value
    // cannot itself hold ';', because the split comes first.
    QStringList lines;
    for (const QString& part : text.split(QLatin1Char(';'))) {
        const int eq = part.indexOf(QLatin1Char('='));
        const QString line =
            eq < 0 ? part.trimmed() : part.left(eq).trimmed() + QLatin1Char('=') + part.mid(eq + 1).trimmed();
        if (!line.isEmpty()) lines << line;
    }
    return lines;
}

// The text before the first '=', or the whole line when it has none.
QString LineName(const QString& line) {
    const int eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? line : line.left(eq);
}

// The first line whose name matches, ignoring case, or -1 when none does.
int FindLine(const QStringList& lines, const QString& name) {
    for (int i = 0; i < lines.size(); ++i)
        if (LineName(lines[i]).compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}
} // namespace

// ---- creation

TfRalvoB::TfRalvoB(QWidget* parent) : QWidget(parent, Qt::Window) {
    RegisterFontSubstitutes();
    setObjectName(QStringLiteral("fRalvoB"));
    // Closing deletes the window; g_deviceWindow is a QPointer, so it turns null by itself.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(kAppTitle));
    Paint(this, kBack);
    resize(kDesignWidth, kDesignHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        move(avail.center() - QPoint(kDesignWidth / 2, kDesignHeight / 2));
    }

    // BuildTrafficMonitorControls inserts its action into pmGlobal, so it must come after
    // BuildMenus.
    BuildControls();
    BuildMenus();
    BuildTrafficMonitorControls();

    // The base polling tick. RoundDone may lengthen or shorten it according to how long rounds
    // take.
    timRefresh = new QTimer(this);
    timRefresh->setObjectName(QStringLiteral("timRefresh"));
    timRefresh->setInterval(500);
    connect(timRefresh, &QTimer::timeout, this, &TfRalvoB::timRefreshTimer);
    // A single shot that each new resize restarts: before layoutReady_ is set, the grid is laid
    // out once, 500 ms after the resizes stop.
    timResize = new QTimer(this);
    timResize->setObjectName(QStringLiteral("timResize"));
    timResize->setInterval(500);
    timResize->setSingleShot(true);
    connect(timResize, &QTimer::timeout, this, &TfRalvoB::RearrangePanels);
    // Its ticks first blink the indicator, then hide it once the display time has passed;
    // ShowError sets the interval and restarts it.
    timHideError = new QTimer(this);
    timHideError->setObjectName(QStringLiteral("timHideError"));
    timHideError->setInterval(5000);
    connect(timHideError, &QTimer::timeout, this, &TfRalvoB::timHideErrorTimer);
    timHideError->start();
    // Writes the change log's waiting rows once a second; StartChangeLog starts it and
    // StopChangeLog stops it.
    timChangeLog = new QTimer(this);
    timChangeLog->setObjectName(QStringLiteral("timChangeLog"));
    timChangeLog->setInterval(1000);
    connect(timChangeLog, &QTimer::timeout, this, &TfRalvoB::timChangeLogTimer);
    // Shared with the chart window, which reads the same samples.
    trendStore_ = std::make_shared<TTrendStore>();
    // Only a round that read every part emits Polled, so trends and the change log receive only
    // complete values.
    connect(this, &TfRalvoB::Polled, this, &TfRalvoB::FollowValues);
    // The schedule calls ReconnectAttempt with the attempt's number, and ReconnectDone reports
    // each result back to it.
    reconnect_ = new TReconnectSchedule(this, [this](int n) { ReconnectAttempt(n); });

    // The list lays out panels in pnlPanels, which BuildControls has already made.
    panelList_ = std::make_unique<TRPanelList>(pnlPanels);
    panelList_->SetShowNumbers(true);
    panelList_->SetHolder(imgHolder);
    // Gestures on the panels (output number, action, parameter) come to PanelGesture.
    host_ = std::make_unique<TRPanelListHost>(
        *panelList_, this,
        [this](int output, uint8_t action, uint8_t param) { PanelGesture(output, action, param); });
    panelList_->SetInputCaption(lblInputCapt);
    panelList_->SetOutputCaption(lblOutputCapt);
    // Matches kPanelsTop, where BuildControls put pnlPanels.
    panelList_->SetTopOffset(pnlPanels->y());
    mTrafficLog->setChecked(g_TrafficLog);
    lblVersion->setText(QStringLiteral("ver. ") + AppVersionText());
    LayoutControls();
}

// The link is closed even when the window is deleted without a close event.
TfRalvoB::~TfRalvoB() {
    if (g_deviceWindow == this) g_deviceWindow = nullptr;
    if (link_) link_->Close();
}

void TfRalvoB::BuildControls() {
    pnlForm = new QWidget(this);
    pnlForm->setObjectName(QStringLiteral("pnlForm"));
    Paint(pnlForm, kBack);

    imgLogo = new QLabel(pnlForm);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    const QPixmap logo = RalvoLogo();
    // Scaled into 60×50 with its aspect ratio kept; without a logo, the label stays empty.
    if (!logo.isNull())
        imgLogo->setPixmap(logo.scaled(60, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    imgLogo->setGeometry(8, 6, 60, 50);
    imgLogo->setAlignment(Qt::AlignCenter);
    lblTitle = MakeLabel(pnlForm, QStringLiteral("lblTitle"), QStringLiteral("R  a  l  v  o"), kLightText,
                         QStringLiteral("Trebuchet MS"), 18, true);
    lblTitle->move(78, 2);
    lblTitle->adjustSize();
    lblSubtitle = MakeLabel(pnlForm, QStringLiteral("lblSubtitle"),
                            QStringLiteral("Nastavovací a ovládací software"), kPaleText);
    lblSubtitle->move(80, 34);
    lblSubtitle->adjustSize();
    lblVersion =
        MakeLabel(pnlForm, QStringLiteral("lblVersion"), QString(), kPaleText, QStringLiteral("Verdana"), 7);
    lblVersion->setGeometry(80, 47, 200, 13);

    // Hidden until a round finds the transport closed or raising.
    tlReconn = MakeButton(pnlForm, QStringLiteral("tlReconn"), {}, QStringLiteral("Zkusit obnovit spojení"));
    tlReconn->SetGlyph(MakeGlyph(TGlyph::Reconnect));
    tlReconn->hide();
    tlRefr = MakeButton(pnlForm, QStringLiteral("tlRefr"), {}, QStringLiteral("Aktualizovat stav Ralva"));
    tlRefr->SetGlyph(MakeGlyph(TGlyph::Refresh));
    cmdCrossRoad =
        MakeButton(pnlForm, QStringLiteral("cmdCrossRoad"), {}, QStringLiteral("Připojit / ukončit"));
    cmdCrossRoad->SetGlyph(MakeGlyph(TGlyph::CrossRoad));
    cmdGlobalSet =
        MakeButton(pnlForm, QStringLiteral("cmdGlobalSet"), {}, QStringLiteral("Obecné nastavení"));
    cmdGlobalSet->SetGlyph(MakeGlyph(TGlyph::Settings));
    cmdSave = MakeButton(pnlForm, QStringLiteral("cmdSave"), {}, QStringLiteral("Profil"));
    cmdSave->SetGlyph(MakeGlyph(TGlyph::Save));
    // Shown by ProfileChanged only when the window has a profile (Kind other than 0).
    cmdSave->hide();
    // cmdMonitor gets the same size and icon size in BuildTrafficMonitorControls.
    for (TfrmTlac* t : {tlReconn, tlRefr, cmdCrossRoad, cmdGlobalSet, cmdSave}) {
        t->resize(kButtonSize, kButtonSize);
        t->Button->setIconSize(QSize(24, 24));
    }

    pnlInfoBar = new QWidget(pnlForm);
    pnlInfoBar->setObjectName(QStringLiteral("pnlInfoBar"));
    Paint(pnlInfoBar, kBar);
    lblInfo = MakeLabel(pnlInfoBar, QStringLiteral("lblInfo"), QString(), kLightText,
                        QStringLiteral("Verdana"), 8, true);
    lblIntfInfo = MakeLabel(pnlInfoBar, QStringLiteral("lblIntfInfo"), QString(), kLightText);
    lblIntfInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    pnlLeft = new QWidget(pnlForm);
    pnlLeft->setObjectName(QStringLiteral("pnlLeft"));
    Paint(pnlLeft, kBack);
    // Shown by ConnectModule only for modules with the thermometer feature; RoundDone hides it
    // again if the feature goes.
    pnlTemp = new QWidget(pnlLeft);
    pnlTemp->setObjectName(QStringLiteral("pnlTemp"));
    pnlTemp->setGeometry(0, 6, kLeftWidth, 64);
    lblTempCapt = MakeHeading(pnlTemp, QStringLiteral("lblTempCapt"), QStringLiteral("Teploměr"));
    lblTempCapt->move(5, 0);
    // Shows "!" until the first polled round writes a temperature.
    pnlTemperature = MakeLabel(pnlTemp, QStringLiteral("pnlTemperature"), QStringLiteral("!"), kLightText,
                               QStringLiteral("Verdana"), 12, true);
    pnlTemperature->setAlignment(Qt::AlignCenter);
    pnlTemperature->setFrameShape(QFrame::Box);
    pnlTemperature->setStyleSheet(
        QStringLiteral("QLabel#pnlTemperature { border: 1px solid rgb(96,159,85); }"));
    // Centred in the column: (145 − 105) / 2 = 20.
    pnlTemperature->setGeometry((kLeftWidth - 105) / 2, 28, 105, 28);
    pnlTemp->hide();

    lblSetupCapt = MakeHeading(pnlLeft, QStringLiteral("lblSetupCapt"), QStringLiteral("Nastavení"));
    lblSetupCapt->move(5, 80);
    tlSetup = MakeButton(pnlLeft, QStringLiteral("tlSetup"), QStringLiteral("Nastavení Ralva"));
    tlSetup->setGeometry(5, 106, kLeftWidth - 10, 36);
    // Shown by SetEthernetConfig only when Ethernet configuration records come with the
    // connection.
    tlEthSetup = MakeButton(pnlLeft, QStringLiteral("tlEthSetup"), QStringLiteral("Nastavení ethernetu"));
    tlEthSetup->setGeometry(5, 146, kLeftWidth - 10, 36);
    tlEthSetup->hide();
    // Its geometry is set in LayoutControls, because it stays anchored to the column's bottom.
    tlClose = MakeButton(pnlLeft, QStringLiteral("tlClose"), QStringLiteral("Konec"));

    // The indicator has both signs at the same place; ShowError shows one of them, and
    // timHideErrorTimer blinks it.
    pnlError = new QWidget(pnlLeft);
    pnlError->setObjectName(QStringLiteral("pnlError"));
    pnlError->resize(41, 41);
    pnlError->setCursor(Qt::PointingHandCursor);
    imgError1 = new QLabel(pnlError);
    imgError1->setObjectName(QStringLiteral("imgError1"));
    imgError1->setPixmap(MakeSign(true));
    imgError1->setGeometry(4, 4, 33, 33);
    imgError1->setAlignment(Qt::AlignCenter);
    imgError2 = new QLabel(pnlError);
    imgError2->setObjectName(QStringLiteral("imgError2"));
    imgError2->setPixmap(MakeSign(false));
    imgError2->setGeometry(4, 4, 33, 33);
    imgError2->setAlignment(Qt::AlignCenter);
    imgError2->hide();
    pnlError->hide();
    // Clicks land on whichever child label is under the cursor, so the panel and both signs are
    // filtered; eventFilter opens the bubble.
    for (QWidget* w : {pnlError, static_cast<QWidget*>(imgError1), static_cast<QWidget*>(imgError2)})
        w->installEventFilter(this);

    sbPanels = new QScrollArea(pnlForm);
    sbPanels->setObjectName(QStringLiteral("sbPanels"));
    sbPanels->setFrameShape(QFrame::NoFrame);
    Paint(sbPanels, kBack);
    Paint(sbPanels->viewport(), kBack);
    // Painting the whole area at once keeps a rearranged grid from flickering.
    sbPanels->viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Made without a parent; setWidget below gives it the scroll area's viewport as parent.
    pnlScroll = new QWidget;
    pnlScroll->setObjectName(QStringLiteral("pnlScroll"));
    Paint(pnlScroll, kBack);
    lblInputCapt = MakeLabel(pnlScroll, QStringLiteral("lblInputCapt"), QStringLiteral("Vstupy"), kInputCapt,
                             QStringLiteral("Verdana"), 9, true);
    lblInputCapt->move(5, 4);
    lblInputCapt->adjustSize();
    lblInputCapt->hide();
    lblOutputCapt = MakeLabel(pnlScroll, QStringLiteral("lblOutputCapt"), QStringLiteral("Výstupy"),
                              kOutputCapt, QStringLiteral("Verdana"), 9, true);
    lblOutputCapt->move(5, 4);
    lblOutputCapt->adjustSize();
    lblOutputCapt->hide();
    pnlPanels = new QWidget(pnlScroll);
    pnlPanels->setObjectName(QStringLiteral("pnlPanels"));
    pnlPanels->move(0, kPanelsTop);
    // A 25×25 label handed to the panel list through SetHolder.
    imgHolder = new QLabel(pnlScroll);
    imgHolder->setObjectName(QStringLiteral("imgHolder"));
    imgHolder->resize(25, 25);
    sbPanels->setWidget(pnlScroll);
    // The scroll area's resizes start a new layout, and the viewport's resizes show scroll bars
    // coming or going; eventFilter handles both.
    sbPanels->installEventFilter(this);
    sbPanels->viewport()->installEventFilter(this);

    connect(tlReconn, &TfrmTlac::Click, this, &TfRalvoB::tlReconnClick);
    connect(tlRefr, &TfrmTlac::Click, this, &TfRalvoB::tlRefrClick);
    connect(tlSetup, &TfrmTlac::Click, this, &TfRalvoB::tlSetupClick);
    connect(tlEthSetup, &TfrmTlac::Click, this, &TfRalvoB::tlEthSetupClick);
    connect(cmdGlobalSet, &TfrmTlac::Click, this, &TfRalvoB::cmdGlobalSetClick);
    // Goes through closeEvent, which may postpone the close while the window is busy.
    connect(tlClose, &TfrmTlac::Click, this, &QWidget::close);
    // Both menus open just below their buttons' bottom-left corners.
    connect(cmdSave, &TfrmTlac::Click, this,
            [this] { pmSave->popup(cmdSave->mapToGlobal(QPoint(0, cmdSave->height()))); });
    connect(cmdCrossRoad, &TfrmTlac::Click, this,
            [this] { pmCrossRoad->popup(cmdCrossRoad->mapToGlobal(QPoint(0, cmdCrossRoad->height()))); });
}

void TfRalvoB::BuildMenus() {
    pmSave = new QMenu(this);
    pmSave->setObjectName(QStringLiteral("pmSave"));
    mSaveChanges =
        pmSave->addAction(QStringLiteral("Uložit změny v profilu"), this, &TfRalvoB::SaveChangesClick);
    mSaveAs = pmSave->addAction(QStringLiteral("Uložit jako ..."), this, &TfRalvoB::SaveAsClick);
    mAddFavourite =
        pmSave->addAction(QStringLiteral("Přidat do oblíbených"), this, &TfRalvoB::AddFavouriteClick);
    mAddFavourite->setCheckable(true);
    pmSave->addSeparator();
    mProfileProps =
        pmSave->addAction(QStringLiteral("Vlastnosti profilu"), this, &TfRalvoB::ProfilePropsClick);
    // The items' states are set each time the menu opens, from the profile as it is then.
    connect(pmSave, &QMenu::aboutToShow, this, &TfRalvoB::UpdateSaveMenu);

    pmGlobal = new QMenu(this);
    pmGlobal->setObjectName(QStringLiteral("pmGlobal"));
    mGlobalSettings =
        pmGlobal->addAction(QStringLiteral("Obecné nastavení ..."), this, &TfRalvoB::cmdGlobalSetClick);
    mTrafficLog = pmGlobal->addAction(QStringLiteral("Zasílat do tessel terminálu"));
    mTrafficLog->setCheckable(true);
    // The flag is global. An open link also gets it on its transport, set on the link thread,
    // because the transport belongs to that thread.
    connect(mTrafficLog, &QAction::triggered, this, [this](bool on) {
        g_TrafficLog = on;
        if (link_)
            link_->Post([on](TRalvoAgreg& s) {
                if (const ICommunicationInterfacePtr intf = s.Transport()) intf->SetLogFlag(on);
            });
    });
    // Re-read on opening, so the check mark shows the global flag as it is at that moment.
    connect(pmGlobal, &QMenu::aboutToShow, this, [this] { mTrafficLog->setChecked(g_TrafficLog); });
    pmGlobal->addSeparator();
    mTrends = pmGlobal->addAction(QStringLiteral("&Graf"), this, &TfRalvoB::TrendsClick);
    mChangeLog = pmGlobal->addAction(QStringLiteral("Zaznamenávat změny do souboru…"), this,
                                     &TfRalvoB::ChangeLogClick);
    mChangeLog->setCheckable(true);
    mChangeLogDaily = pmGlobal->addAction(QStringLiteral("Každý den nový soubor"));
    mChangeLogDaily->setCheckable(true);
    // Applies to a log that is already open; StartChangeLog uses the item's state for a new one.
    connect(mChangeLogDaily, &QAction::toggled, this, [this](bool on) {
        if (changeLog_) changeLog_->SetDaily(on);
    });
    // The same menu also opens from the settings button.
    cmdGlobalSet->SetPopupMenu(pmGlobal);

    pmCrossRoad = new QMenu(this);
    pmCrossRoad->setObjectName(QStringLiteral("pmCrossRoad"));
    mConnectOther = pmCrossRoad->addAction(QStringLiteral("Připojit jiné Ralvo (toto zavřít)"), this,
                                           &TfRalvoB::ConnectOtherClick);
    mConnectAnother = pmCrossRoad->addAction(QStringLiteral("Připojit další Ralvo (toto nechat)"), this,
                                             &TfRalvoB::ConnectAnotherClick);
    pmCrossRoad->addSeparator();
    mQuit = pmCrossRoad->addAction(QStringLiteral("Konec"), this, &TfRalvoB::QuitClick);

    // SessionPanelAction makes exactly one of the two items visible, according to the gesture.
    pmOutputTimed = new QMenu(this);
    pmOutputTimed->setObjectName(QStringLiteral("pmOutputTimed"));
    mTimedOn = pmOutputTimed->addAction(QStringLiteral("Časované sepnutí výstupu ..."), this,
                                        [this] { TimedSwitch(true); });
    mTimedOff = pmOutputTimed->addAction(QStringLiteral("Časované rozepnutí výstupu ..."), this,
                                         [this] { TimedSwitch(false); });
}

// Fixed places for the header and the left column; the information bar and
// the panel area stretch with the window.
void TfRalvoB::LayoutControls() {
    const int w = pnlForm->width(), h = pnlForm->height();
    // Example at a width of 764 with cmdSave and tlReconn hidden: cmdSave at 722 (no step),
    // cmdGlobalSet at 722, cmdCrossRoad at 684, tlRefr at 646, tlReconn at 608 (no step),
    // cmdMonitor at 608.
    int x = w - 8 - kButtonSize;
    // Right to left; a hidden button leaves its place to the others.
    for (TfrmTlac* t : {cmdSave, cmdGlobalSet, cmdCrossRoad, tlRefr, tlReconn, cmdMonitor}) {
        t->move(x, 14);
        if (!t->isHidden()) x -= kButtonSize + 4;
    }
    pnlInfoBar->setGeometry(0, kHeaderHeight, w, kInfoBarHeight);
    // Two thirds for the module's identification and one third for the profile name; std::max
    // keeps widths from going negative in a tiny window.
    lblInfo->setGeometry(8, 0, std::max(0, w * 2 / 3 - 8), kInfoBarHeight);
    lblIntfInfo->setGeometry(w * 2 / 3, 0, std::max(0, w / 3 - 8), kInfoBarHeight);
    const int top = kHeaderHeight + kInfoBarHeight;
    pnlLeft->setGeometry(0, top, kLeftWidth, std::max(0, h - top));
    // Close sits 42 px from the column's bottom, and the indicator 47 px above it.
    tlClose->setGeometry(5, pnlLeft->height() - 42, kLeftWidth - 10, 36);
    pnlError->move(6, pnlLeft->height() - 42 - 47);
    sbPanels->setGeometry(kLeftWidth, top, std::max(0, w - kLeftWidth), std::max(0, h - top));
}

void TfRalvoB::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    firstResize_ = true;
    // pnlForm always fills the window; everything else is placed inside it.
    pnlForm->setGeometry(rect());
    LayoutControls();
}

void TfRalvoB::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Tells the main window that a device window is on screen.
    if (IDeskMain* main = DeskMain()) main->DeviceWindowShown();
    UpdateRefreshButton();
    // The panel area's size is known only now.
    QTimer::singleShot(0, this, &TfRalvoB::RearrangePanels);
}

void TfRalvoB::closeEvent(QCloseEvent* e) {
    // Inside a wait of its own (a dialog, the link) the window must outlive
    // it: it closes as soon as the wait is over.
    if (busy_ > 0) {
        closeAsked_ = true;
        e->ignore();
        return;
    }
    // Polling and reconnection stop before the link goes, so neither posts to a closed link.
    timRefresh->stop();
    reconnect_->Stop();
    // The module is let go on the link thread, after the transaction in flight.
    if (link_) {
        link_->Close();
        link_ = nullptr;
    }
    // A round answered after this finds no link_ and returns early in RoundDone.
    roundInFlight_ = false;
    HideError();
    // From here on nobody reuses this window: the next open makes a new one.
    if (g_deviceWindow == this) g_deviceWindow = nullptr;
    // The main window decides what follows: showing the list again or ending the program.
    if (IDeskMain* main = DeskMain()) main->DeviceWindowClosed();
    e->accept();
}

bool TfRalvoB::eventFilter(QObject* watched, QEvent* event) {
    // A real resize allows kRelayouts further passes. Until layoutReady_ is set, timResize gathers
    // a burst of resizes into one layout.
    if (watched == sbPanels && event->type() == QEvent::Resize) {
        relayoutBudget_ = kRelayouts;
        if (layoutReady_)
            RearrangePanels();
        else
            timResize->start();
    } else if (watched == sbPanels->viewport() && event->type() == QEvent::Resize) {
        // Scroll bars that a layout made come or go resize only the viewport:
        // lay out again for what is visible now. A grid that fits takes the
        // bars away, so this settles; the budget stops any see-saw.
        const QSize area(panelList_->AreaWidth(), panelList_->AreaHeight());
        if (area.width() > 0 && sbPanels->viewport()->size() != area && relayoutBudget_ > 0) {
            --relayoutBudget_;
            layoutReady_ = true;
            QTimer::singleShot(0, this, &TfRalvoB::RearrangePanels);
        }
    } else if ((watched == pnlError || watched == imgError1 || watched == imgError2) &&
               event->type() == QEvent::MouseButtonRelease) {
        ErrorIndicatorClicked();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfRalvoB::RearrangePanels() {
    timResize->stop();
    // The viewport size is taken before SetArea, which may add or remove scroll bars and so change
    // that size.
    const QSize before = sbPanels->viewport()->size();
    panelList_->SetArea(before.width(), before.height());
    // Scroll bars that came or went change the area: from then on the layout
    // follows every resize at once.
    if (sbPanels->viewport()->size() != before) layoutReady_ = true;
}

// ---- connecting and the profile

bool TfRalvoB::ConnectModule(const QString& connString, uint8_t address, const TModuleCheck& check) {
    // Holds back any close asked for while the module is loading; the TBusy destructor carries it
    // out afterwards.
    TBusy busy(this);
    timRefresh->stop();
    // A new connection starts reconnection from its first attempt.
    reconnect_->Reset();
    // A window that shows another module lets it go first.
    if (link_) {
        link_->Close();
        link_ = nullptr;
    }
    roundInFlight_ = false;
    // A link of its own for this module, with panel calls, command errors and the traffic monitor
    // wired to it before anything runs.
    link_ = new TRalvoLink(this);
    link_->SetPanelHost(host_.get());
    link_->SetOnCommError([this] { SessionCommError(); });
    AttachTrafficMonitor();

    // Filled on the link thread and read here only after Await has returned.
    struct TLoaded {
        QString error;
        bool declined = false;
        TRalvoInfo info;
        QString serialNumber;
        uint8_t address = 0;
    };
    TLoaded loaded;
    // Read on this thread, because the panel list belongs to the window; the job only copies the
    // value.
    const bool fahrenheit = panelList_->Fahrenheit();
    // The job and the failure path use this local pointer, not link_, which can change while Await
    // waits.
    TRalvoLink* link = link_;
    const bool ran = link->Await([&, link](TRalvoAgreg& s) {
        link->SetFahrenheit(fahrenheit);
        ICommunicationInterfacePtr intf;
        try {
            // The message is given the factory's own reason on a second line when there is one.
            if (!CreateCommInterface(connString, intf) || !intf) {
                const QString why = LastFactoryError();
                throw ERalvoError(QStringLiteral("Nelze vytvořit komunikační rozhraní.") +
                                  (why.isEmpty() ? QString() : QStringLiteral("\r\n") + why));
            }
            // A check that answers false declines without an error: the interface is closed and
            // ConnectModule returns false.
            if (check && !check(intf, address)) {
                loaded.declined = true;
                if (intf->GetActive()) intf->Close();
                return;
            }
            s.LoadWith(intf, address);
            loaded.info = s.Info();
            loaded.serialNumber = s.SerialNumber();
            // The window keeps the address the device reports, rather than the one asked for.
            if (const IRalvoPtr dev = s.Device()) loaded.address = dev->GetAddress();
        } catch (const ERalvoError& e) {
            loaded.error = e.Message();
        } catch (const std::exception& e) {
            loaded.error = QString::fromLocal8Bit(e.what());
        }
        // On any error, nothing stays open for the link: the session is torn down and the
        // interface closed.
        if (!loaded.error.isEmpty()) {
            s.TearDown();
            if (intf && intf->GetActive()) intf->Close();
        }
    });
    if (!ran || !loaded.error.isEmpty() || loaded.declined) {
        // Only the link made here is let go, and only if it is still the window's link.
        if (link_ == link) {
            link_->Close();
            link_ = nullptr;
        }
        // A job that did not run gets a general message; a declined check returns false; any other
        // failure throws with the job's text.
        if (!ran) throw ERalvoError(QStringLiteral("Nelze navázat spojení se zařízením."));
        if (loaded.declined) return false;
        throw ERalvoError(loaded.error);
    }
    info_ = loaded.info;
    serialNumber_ = loaded.serialNumber;
    address_ = loaded.address;
    QString info = IdentificationText();
    // The information bar shows the type text, followed by " (sn:…)" when a serial number was
    // read.
    if (!serialNumber_.isEmpty()) info += QStringLiteral(" (sn:") + serialNumber_ + QLatin1Char(')');
    lblInfo->setText(info);
    pnlTemp->setVisible(Features() & TRalvoAgreg::ffThermometer);
    // The module's panels need a fresh layout, with a full budget of extra passes; a hidden window
    // waits for showEvent.
    relayoutBudget_ = kRelayouts;
    if (sbPanels->isVisible()) RearrangePanels();
    timRefresh->start();
    // The window opens with the module's present states.
    PostRound(true);
    return true;
}

uint8_t TfRalvoB::Features() const {
    // 0 without a link, so no feature bit tests true.
    return link_ ? link_->Features() : 0;
}

QString TfRalvoB::IdentificationText() const {
    return info_.typeText.trimmed();
}

void TfRalvoB::ProfileChanged() {
    // Kind 0 means the window has no profile: the save button stays hidden and the information bar
    // keeps its text.
    if (profile_.Description.isEmpty()) profile_.Description = IdentificationText();
    const bool hasProfile = profile_.Kind != 0;
    SetWidgetShown(cmdSave, hasProfile);
    if (hasProfile) lblIntfInfo->setText(profile_.Name);
    LayoutControls();
}

void TfRalvoB::BuildProfile(TConnectRec& record) {
    // For another record, the window's profile is copied in, keeping the record's own file name
    // when it has one. For profile_ itself, the record is updated in place.
    if (&record != &profile_) {
        const QString ownFile = record.FileName;
        record = profile_;
        if (!ownFile.isEmpty()) record.FileName = ownFile;
    }
    // The transport's present parameters and the module's address, from the link.
    bool device = false;
    uint8_t address = address_;
    QString params;
    // Kind 2 asks the link, blocking through AwaitLink, for the device's present address and the
    // transport's present parameters.
    if (record.Kind == 2)
        AwaitLink([&](TRalvoAgreg& s) {
            if (const IRalvoPtr dev = s.Device()) {
                device = true;
                address = dev->GetAddress();
            }
            if (const ICommunicationInterfacePtr intf = s.Transport()) params = intf->GetParams();
        });
    if (record.Kind == 2) {
        // Merging by name: "A=1;RAddr=5" with the parameters "A=2;B=3" becomes "A=2;RAddr=5;B=3".
        // Entries the transport reports replace same-named ones, ignoring case, and new ones are
        // appended.
        QStringList lines = ParamLines(record.ConnString);
        if (!params.isEmpty()) {
            for (const QString& setting : ParamLines(params)) {
                const int at = FindLine(lines, LineName(setting));
                if (at >= 0)
                    lines[at] = setting;
                else
                    lines << setting;
            }
        }
        // RAddr follows the module only when it held a specific address: "RAddr=5" with the module
        // at 7 becomes "RAddr=7". A value read as 254 stays, and so does one StrToByteDef cannot
        // parse, because it defaults to 254.
        const int raddr = FindLine(lines, QStringLiteral("RAddr"));
        if (device && raddr >= 0) {
            const QString value = lines[raddr].mid(lines[raddr].indexOf(QLatin1Char('=')) + 1);
            if (StrToByteDef(value, 254) != 254)
                lines[raddr] = LineName(lines[raddr]) + QLatin1Char('=') + QString::number(address);
        }
        record.ConnString = lines.join(QLatin1Char(';'));
        // An address kept beside the string follows the module too.
        if (device && record.Address != 254 && record.Address != 0) record.Address = address;
    }
    // An Ethernet profile follows the address the module's records hold now.
    if (record.Kind == 1 && record.IP != 0 && ethernetConfig_) {
        uint32_t ip = 0;
        // The address text from the module's first setup record; text that does not parse leaves
        // the saved IP unchanged.
        if (ParseIPv4Text(ethernetConfig_->GetValue(QStringLiteral("SetupRecord0.unit_ip")).toString(), ip))
            record.IP = ip;
    }
    // The description always takes the present identification, replacing any earlier one.
    record.Description = IdentificationText();
}

void TfRalvoB::UpdateSaveMenu() {
    const bool hasFile = !profile_.FileName.isEmpty();
    // A file already in the profiles folder shows "Add to favourites" checked and disabled.
    const bool inFavourites = hasFile && IsInProfilesFolder(profile_.FileName);
    mAddFavourite->setEnabled(!inFavourites);
    mAddFavourite->setChecked(inFavourites);
    mProfileProps->setEnabled(hasFile);
    mSaveChanges->setEnabled(hasFile);
}

bool TfRalvoB::WriteProfileOrSay(TConnectRec& record) {
    if (WriteProfileRecord(record)) return true;
    // The message names the file that could not be written.
    MsgBoxError(QStringLiteral("Profil nelze uložit (") + record.FileName + QLatin1Char(')'), {}, this);
    return false;
}

void TfRalvoB::SaveChangesClick() {
    if (profile_.FileName.isEmpty()) return;
    TConnectRec built = profile_;
    BuildProfile(built);
    // The window's profile changes only when the file holds it.
    if (WriteProfileOrSay(built)) profile_ = built;
}

void TfRalvoB::SaveAsClick() {
    TConnectRec copy;
    BuildProfile(copy);
    // Kind 0: the window has no profile to save.
    if (copy.Kind == 0) return;
    if (copy.FileName.isEmpty()) {
        // Never saved: a new profile in the favourites, named as a new connection's.
        QString name;
        // An empty or cancelled name saves nothing.
        if (!TfSelectNew::AskProfileName(this, DefaultProfileName(), name)) return;
        name = name.trimmed();
        if (name.isEmpty()) return; // no file can be named after nothing
        SaveToFavourites(copy, name, ProfileFileName(name) + QStringLiteral(".rdk"));
        return;
    }
    // exec runs a nested event loop in which the window or the dialog can be deleted; both are
    // checked before either is used again.
    QPointer<TfRalvoB> self(this);
    QPointer<QFileDialog> sd = new QFileDialog(this);
    sd->setObjectName(QStringLiteral("SD"));
    // The dialog must outlive exec so its selected files can be read, and it is deleted here
    // instead.
    sd->setAttribute(Qt::WA_DeleteOnClose, false);
    sd->setOption(QFileDialog::DontUseNativeDialog);
    sd->setAcceptMode(QFileDialog::AcceptSave);
    sd->setFileMode(QFileDialog::AnyFile);
    sd->setDefaultSuffix(QStringLiteral("rdk"));
    sd->setNameFilter(QStringLiteral("RalvoDesk (*.rdk)"));
    const QFileInfo current(copy.FileName);
    sd->setDirectory(current.absolutePath());
    sd->selectFile(current.fileName());
    const bool accepted = sd->exec() == QDialog::Accepted;
    if (!self || !sd) return;
    const QStringList chosen = sd->selectedFiles();
    delete sd;
    if (!accepted || chosen.isEmpty()) return;
    copy.FileName = chosen.first();
    // Only the file name is adopted, and only once the file holds the profile; the rest of
    // profile_ stays as it was.
    if (WriteProfileOrSay(copy)) profile_.FileName = copy.FileName;
}

QString TfRalvoB::DefaultProfileName() const {
    // The first ';' section of the identification, or "Ralvo" when there is none, followed by the
    // connection's short description.
    QString device = IdentificationText().section(QLatin1Char(';'), 0, 0).trimmed();
    if (device.isEmpty()) device = QStringLiteral("Ralvo");
    const QString base = (device + QLatin1Char(' ') + DescribeRecord(profile_, false, false)).trimmed();
    const QDir folder(ProfilesFolder());
    if (!folder.exists(ProfileFileName(base) + QStringLiteral(".rdk"))) return base;
    // The first free name: if "X" and "X (1)" are taken, it is "X (2)". If (1) to (9999) are all
    // taken, it returns "(10000)" without checking.
    for (int n = 1; n < 10000; ++n) {
        const QString candidate = base + QStringLiteral(" (%1)").arg(n);
        if (!folder.exists(ProfileFileName(candidate) + QStringLiteral(".rdk"))) return candidate;
    }
    return base + QStringLiteral(" (10000)");
}

bool TfRalvoB::AskText(const QString& caption, const QString& prompt, const QString& initial, QString& text) {
    QPointer<TfRalvoB> self(this);
    QPointer<QInputDialog> dlg = new QInputDialog(this);
    dlg->setInputMode(QInputDialog::TextInput);
    dlg->setWindowTitle(caption);
    dlg->setLabelText(prompt);
    dlg->setTextValue(initial);
    const bool accepted = dlg->exec() == QDialog::Accepted;
    // text is set whenever both objects survive, even after Cancel; callers go by the return
    // value.
    if (!self || !dlg) return false;
    text = dlg->textValue();
    delete dlg;
    return accepted;
}

void TfRalvoB::AddFavouriteClick() {
    QString name, file;
    // A saved profile keeps its file name and its name in the favourites folder; an unsaved one is
    // named by the user.
    if (!profile_.FileName.isEmpty()) {
        file = QFileInfo(profile_.FileName).fileName();
        name = profile_.Name;
    } else {
        if (!AskText(QStringLiteral("Přidat profil"), QStringLiteral("Zadejte název nového profilu"),
                     DefaultProfileName(), name))
            return;
        name = name.trimmed();
        if (name.isEmpty()) return; // no file can be named after nothing
        file = ProfileFileName(name) + QStringLiteral(".rdk");
    }
    SaveToFavourites(profile_, name, file);
}

void TfRalvoB::SaveToFavourites(const TConnectRec& record, const QString& name, const QString& file) {
    const QDir folder(ProfilesFolder());
    // An existing file is replaced only after a Yes.
    if (folder.exists(file) && MsgBox(QStringLiteral("Profil ") + QFileInfo(file).completeBaseName() +
                                          QStringLiteral(" již v oblíbených existuje. Chcete ho přepsat?"),
                                      mbYesNo | mbIconQuestion, {}, this) != QMessageBox::Yes)
        return;
    TConnectRec saved = record;
    saved.FileName = folder.filePath(file);
    saved.Name = name;
    if (!WriteProfileOrSay(saved)) return;
    // From here on the window shows the favourites copy, and cmdSave appears through
    // ProfileChanged.
    profile_ = saved;
    ProfileChanged();
}

void TfRalvoB::ProfilePropsClick() {
    // Filled from the module when the profile has no description.
    if (profile_.Description.isEmpty()) profile_.Description = IdentificationText();
    ShowProfileInfo(profile_.Name, profile_.Description, profile_.FileName,
                    DescribeRecord(profile_, false, true));
}

// ---- polling

TfRalvoB::TBusy::TBusy(TfRalvoB* w) : window_(w) {
    // Nested waits add up; only the last one to end may act on a postponed close.
    ++w->busy_;
}

TfRalvoB::TBusy::~TBusy() {
    // The close is queued with a zero timer, so it runs after the current calls have unwound
    // rather than inside them.
    if (--window_->busy_ == 0 && window_->closeAsked_) {
        window_->closeAsked_ = false;
        QTimer::singleShot(0, window_, &QWidget::close);
    }
}

bool TfRalvoB::AwaitLink(const std::function<void(TRalvoAgreg&)>& job) {
    // False without a link; callers keep their defaults in that case.
    if (!link_) return false;
    // Busy until the link thread has run it: the window (and a dialog of its)
    // paints, but takes no clicks.
    TBusy busy(this);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    // A modal dialog opened from this window (a settings dialog, for example) is disabled too, so
    // neither takes clicks during the wait.
    QPointer<QWidget> dialog(QApplication::activeModalWidget());
    // The earlier state is restored, so a window that was already disabled stays disabled.
    const bool wasEnabled = isEnabled();
    setEnabled(false);
    if (dialog) dialog->setEnabled(false);
    // False when the link is gone or the job did not run.
    const bool ran = link_ && link_->Await(job);
    if (dialog) dialog->setEnabled(true);
    setEnabled(wasEnabled);
    QGuiApplication::restoreOverrideCursor();
    return ran;
}

TSessionAccess TfRalvoB::Access() {
    QPointer<TfRalvoB> self(this);
    // Both functions go through a QPointer: once the window is deleted, work returns false and
    // features read 0.
    return {[self](const TSessionAccess::TWork& work) { return self && self->AwaitLink(work); },
            [self] { return self ? self->Features() : uint8_t(0); }, panelList_.get()};
}

uint8_t TfRalvoB::ModuleAddress() {
    // The cached address is the answer when no device answers, and it is updated with whatever is
    // returned.
    uint8_t address = address_;
    AwaitLink([&](TRalvoAgreg& s) {
        if (const IRalvoPtr dev = s.Device()) address = dev->GetAddress();
    });
    return address_ = address;
}

bool TfRalvoB::LinkActive() {
    bool active = false;
    AwaitLink([&](TRalvoAgreg& s) { active = s.IsConnected(); });
    return active;
}

void TfRalvoB::PauseLink() {
    // The transport is disabled; any exception it raises is swallowed, so pausing does not fail.
    AwaitLink([](TRalvoAgreg& s) {
        if (const ICommunicationInterfacePtr intf = s.Transport()) {
            try {
                intf->SetEnabled(false);
            } catch (...) {
            }
        }
    });
}

bool TfRalvoB::ResumeLinkAt(const QString& host, uint16_t port) {
    bool active = false;
    AwaitLink([&](TRalvoAgreg& s) {
        const ICommunicationInterfacePtr intf = s.Transport();
        if (!intf) return;
        try {
            auto* socket = dynamic_cast<ISockClientInterface*>(intf.get());
            // A socket transport is pointed at the module's new host and port, if given; an empty
            // host keeps the old target.
            if (socket && !host.isEmpty()) {
                socket->SetHost(host);
                socket->SetPort(port);
            }
            intf->SetEnabled(true);
            // Back in service at the module's new address.
            intf->SetActive(true);
            active = intf->GetActive();
        } catch (...) {
        }
    });
    // False when there is no transport, when the transport raises, or when it does not come up.
    return active;
}

int TfRalvoB::NextRefreshInterval(int currentMs, int64_t pollMs) {
    return ::NextRefreshInterval(currentMs, pollMs);
}

// What one polling round found, carried back from the link thread.
struct TfRalvoB::TRound {
    bool active = false; // the transport was open
    bool polled = false; // the module was asked (periodic refresh on)
    bool ok = false;     // every part read
    bool failed = false; // the round raised: the link may need a reconnect
    uint8_t error = 0;   // the device error of the first failed part
    // How long the Refresh call took; RoundDone paces the timer by it.
    int64_t tookMs = 0;
    // Read after every polled round, including one that raised.
    QString temperature;
    uint8_t features = 0;
    QString message;      // a text to show instead of the usual ones
    TModuleValues values; // what a round that read everything found
};

void TfRalvoB::PostRound(bool waited) {
    if (!link_) return;
    // A waited round (the refresh button, or the first round after connecting) reads the module
    // even when periodic refresh is off.
    const bool periodic = waited || GlobalSettings().PeriodicRefresh;
    const bool fahrenheit = panelList_->Fahrenheit();
    TRalvoLink* link = link_;
    // Read on this thread only: the job carries it to the link thread and back.
    auto self = std::make_shared<QPointer<TfRalvoB>>(this);
    auto job = [link, self, periodic, fahrenheit](TRalvoAgreg& s) {
        TRound r;
        r.active = s.IsConnected();
        // An inactive transport, or a round that is not polled, reports only the active flag.
        if (r.active && periodic) {
            r.polled = true;
            link->SetFahrenheit(fahrenheit);
            const auto started = std::chrono::steady_clock::now();
            try {
                // Clicks that came during the round go out between its transactions.
                r.ok = s.Refresh([link] { link->RunWaitingCommands(); });
                r.error = s.RoundError();
                if (r.ok) r.values = s.LastValues();
            } catch (const ERalvoError& e) {
                // A module error carries its own text and does not mark the round failed; any
                // other exception marks it failed, which shows the reconnect button.
                r.message = e.Message();
            } catch (const std::exception&) {
                r.failed = true;
            }
            r.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
            r.temperature = s.TemperatureText();
            r.features = s.Features();
        }
        // The panels' new states first, then what the round means for the window.
        link->FlushPanelCalls();
        // RoundDone runs on the window's thread, and only if the window still exists.
        link->ToCaller([self, r] {
            if (*self) (*self)->RoundDone(r);
        });
    };
    if (waited) {
        // Set before the wait. RefreshNow treats a round as done only when roundsDone_ has grown
        // by the time AwaitLink returns.
        roundInFlight_ = true;
        AwaitLink(job);
    } else if (link_->PostRound(job)) {
        roundInFlight_ = true;
    }
}

bool TfRalvoB::RefreshNow() {
    const int before = roundsDone_;
    PostRound(true);
    // True only when a round finished during the wait, read every part and found the link up.
    return roundsDone_ > before && lastRoundError_ == rrOk && linkOK_;
}

void TfRalvoB::timRefreshTimer() {
    // A suspended window, or one without a link, posts nothing.
    if (suspended_ || !link_) return;
    // A round still out (a slow or silent module) is not doubled.
    if (roundInFlight_) return;
    // refreshDivisor_ is 5 while a settings dialog is open: with the 500 ms base tick, a round
    // then starts every 2.5 s.
    ++tickCount_;
    if (tickCount_ % refreshDivisor_ != 0) return;
    PostRound(false);
}

void TfRalvoB::RoundDone(const TRound& r) {
    // Cleared first, so the next tick may post again whatever this round found.
    roundInFlight_ = false;
    ++roundsDone_;
    if (!link_) return;
    if (!r.active) {
        // errorKind_ 2 means the link is lost. The indicator appears when the link was up before,
        // or when nothing is shown (-1); the message is not repeated for each round.
        if (linkOK_ || errorKind_ < 0) ShowError(kPeriodicCaption, kLinkLost, kPeriodicMs, false);
        linkOK_ = false;
        errorKind_ = 2;
        lastRoundError_ = rrNone;
        SetWidgetShown(tlReconn, true);
        LayoutControls();
        // Automatic reconnection starts only when enabled in the global settings and the window is
        // not suspended.
        if (GlobalSettings().AutoReconnect && !suspended_) reconnect_->Start();
        return;
    }
    if (!linkOK_) {
        // Only the link-lost indicator goes when the link comes back; any other error stays.
        if (errorKind_ == 2) HideError();
        reconnect_->Stop();
        linkOK_ = true;
        SetWidgetShown(tlReconn, false);
        LayoutControls();
    }
    if (!r.polled) return;
    if (!pnlTemp->isHidden()) {
        pnlTemperature->setText(r.temperature);
        // The thermometer panel disappears if the round reports the feature gone.
        if (!(r.features & TRalvoAgreg::ffThermometer)) pnlTemp->hide();
    }
    const int next = NextRefreshInterval(timRefresh->interval(), r.tookMs);
    if (next != timRefresh->interval()) timRefresh->setInterval(next);
    // A module error shows its own text and skips the read-error bookkeeping below.
    if (!r.message.isEmpty()) {
        lastRoundError_ = rrNone;
        ShowError(kPeriodicCaption, r.message, kPeriodicMs, false);
        return;
    }
    if (r.failed) {
        SetWidgetShown(tlReconn, true);
        LayoutControls();
    }
    const bool ok = r.ok && !r.failed;
    // rrOk for a full read, rrNone for a round that raised, otherwise the device's error code from
    // the first failed part.
    lastRoundError_ = ok ? uint8_t(rrOk) : r.failed ? uint8_t(rrNone) : r.error;
    if (!ok) {
        // errorKind_ 1 means a read error. It is shown at the start of a run of failures, or again
        // if the indicator has been hidden meanwhile (-1).
        if (!readErrorShown_ || errorKind_ < 0)
            ShowError(kPeriodicCaption, r.error == rrTimeout ? kNoAnswer : kCannotRead, kPeriodicMs, false);
        readErrorShown_ = true;
        errorKind_ = 1;
    } else if (readErrorShown_) {
        readErrorShown_ = false;
        if (errorKind_ == 1) HideError();
    }
    if (ok) emit Polled(r.values);
}

void TfRalvoB::tlRefrClick() {
    QString message;
    // A link known to be lost is checked once more before the message; only then is a waited round
    // run.
    if (!linkOK_ && !LinkActive()) {
        message = kLinkLost;
    } else if (!RefreshNow()) {
        // In this order: a lost link, no answer (a timeout), a round that raised (a general
        // reading error), any other device error.
        message = !linkOK_                       ? kLinkLost
                  : lastRoundError_ == rrTimeout ? kNoAnswer
                  : lastRoundError_ == rrNone ? QStringLiteral("Chyba při načítání dat ze zařízení.")
                                              : kCannotRead;
    }
    if (!message.isEmpty()) ShowError(QStringLiteral("Chyba při aktualizaci"), message, 5000, false);
}

void TfRalvoB::tlReconnClick() {
    // At once, unless an attempt is under way already.
    if (link_) reconnect_->AttemptNow();
}

// ---- automatic reconnection

void TfRalvoB::ReconnectAttempt(int n) {
    // Without a link there is nothing to reopen; the schedule is told the attempt failed.
    if (!link_) {
        reconnect_->AttemptDone(false);
        return;
    }
    // The attempt's number goes into the link-lost message, as "attempt n".
    if (!linkOK_) SetLinkLostText(QStringLiteral("Obnovuji spojení… (pokus %1)").arg(n));
    // Remembered so that ReconnectDone can ignore an answer from a link the window has since
    // replaced.
    const TRalvoLink* link = link_;
    QPointer<TfRalvoB> self(this);
    link_->Ask<bool>(
        [](TRalvoAgreg& s) {
            const ICommunicationInterfacePtr intf = s.Transport();
            if (!intf) return false;
            try {
                if (intf->GetActive()) intf->SetActive(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                intf->SetActive(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return intf->GetActive();
            } catch (...) {
                return false;
            }
        },
        this,
        [self, link](bool back) {
            if (self) self->ReconnectDone(link, back);
        });
}

void TfRalvoB::ReconnectDone(const TRalvoLink* link, bool back) {
    // An answer of a link the window has let go since means nothing now.
    if (link != link_) return;
    // The schedule decides whether and when the next attempt follows.
    reconnect_->AttemptDone(back);
    if (back) {
        SetWidgetShown(tlReconn, false);
        LayoutControls();
        // The next round shows the module's states again and clears the indicator.
        if (!suspended_ && !roundInFlight_) PostRound(false);
    } else if (!reconnect_->Running() && !linkOK_) {
        SetLinkLostText(kLinkLost);
    }
}

void TfRalvoB::SetLinkLostText(const QString& text) {
    // A new indicator is shown only when the one showing is not already for a lost link; otherwise
    // only the bubble's text changes, with no new blinking.
    if (errorKind_ != 2) {
        ShowError(kPeriodicCaption, text, kPeriodicMs, false);
        errorKind_ = 2;
        return;
    }
    bubbleText_ = text;
    if (TfBubleMsg* bubble = BubleMsg(); bubble && bubble->isVisible()) ShowBubbleNow();
}

void TfRalvoB::UpdateRefreshButton() {
    // The refresh button is shown only when periodic refresh is off.
    SetWidgetShown(tlRefr, !GlobalSettings().PeriodicRefresh);
    LayoutControls();
}

void TfRalvoB::Suspend() {
    // Polling ticks skip a suspended window; reconnection stops and the panels are hidden.
    suspended_ = true;
    reconnect_->Stop();
    sbPanels->hide();
}

void TfRalvoB::Resume() {
    suspended_ = false;
    // The panels come back only when the link answers as active; this asks the link and blocks
    // through AwaitLink.
    SetWidgetShown(sbPanels, link_ && LinkActive());
}

// ---- outputs

void TfRalvoB::SessionCommError() {
    // Shown for 10 s, as an error.
    ShowError(QStringLiteral("Ralvo"), QStringLiteral("Chyba při vykonávání příkazu."), 10000, false);
}

void TfRalvoB::PanelGesture(int outputNumber, uint8_t action, uint8_t param) {
    // The timed-switch menu needs nothing of the module: it shows at once.
    if ((action == 0 || action == 1) && param == 1) {
        SessionPanelAction(outputNumber, action, param);
        return;
    }
    // Every other gesture goes to the module on the link thread, without waiting for it.
    if (link_)
        link_->Post(
            [outputNumber, action, param](TRalvoAgreg& s) { s.PanelAction(outputNumber, action, param); });
}

void TfRalvoB::SessionPanelAction(int outputNumber, uint8_t action, uint8_t param) {
    if ((action != 0 && action != 1) || param != 1) return;
    // Output numbers count from 1 and the list's indexes from 0.
    timedPanel_ = panelList_->Output(outputNumber - 1);
    // Action 0 offers the timed switch-on and action 1 the timed switch-off.
    mTimedOn->setVisible(action == 0);
    mTimedOff->setVisible(action == 1);
    pmOutputTimed->popup(QCursor::pos());
}

void TfRalvoB::TimedSwitch(bool on) {
    const QPointer<TfrmRPanelBase> panel = timedPanel_;
    // The panel must still exist and be an output panel (Kind 1).
    if (!panel || panel->Kind() != 1) return;
    const int number = panel->Index() + 1;
    QString text;
    if (!AskText((on ? QStringLiteral("Časované sepnutí výstupu #")
                     : QStringLiteral("Časované rozepnutí výstupu #")) +
                     QString::number(number),
                 on ? QStringLiteral("Nastavte čas v sekundách, na jaký se má sepnout výstup.")
                    : QStringLiteral("Nastavte čas v sekundách, na jaký se má rozepnout výstup."),
                 FormatSeconds(timedSeconds_), text))
        return;
    double seconds = 0;
    // Text that does not parse, or an infinite or NaN value, sends nothing.
    if (!StrToFloatTolerant(text, seconds) || !std::isfinite(seconds)) return;
    // The module counts half-seconds in one byte.
    long halves = std::lround(std::min(seconds, 1000.0) * 2.0);
    if (halves > 255) halves = 255;
    if (halves < 0) return;
    // The next prompt offers the time actually sent.
    timedSeconds_ = double(halves) / 2.0;
    if (!link_) return;
    QPointer<TfRalvoB> self(this);
    link_->Ask<bool>(
        [number, on, halves](TRalvoAgreg& s) {
            const IRalvoPtr device = s.Device();
            // Without a device the answer counts as success; only a refused SetOutput shows the
            // command error.
            return !device || device->SetOutput(number, on, uint8_t(halves), true);
        },
        this,
        [self](bool ok) {
            if (self && !ok) self->SessionCommError();
        });
}

// ---- settings and leaving

void TfRalvoB::tlSetupClick() {
    // CheckLock decides whether this access is allowed; when it refuses, nothing opens.
    if (!CheckLock(laDeviceSettings, this)) return;
    QPointer<TfRalvoB> self(this);
    TBusy busy(this);
    // Polling slows to every fifth tick while the dialog is open. The normal pace returns only if
    // the window survived the dialog.
    refreshDivisor_ = 5;
    try {
        ShowSettings(Access(), this);
    } catch (const ERalvoError& e) {
        if (self) MsgBoxError(e.Message(), {}, this);
    }
    if (self) refreshDivisor_ = 1;
}

void TfRalvoB::SetEthernetConfig(std::shared_ptr<TDataManager> records) {
    ethernetConfig_ = std::move(records);
    // The Ethernet button is shown exactly when records are held.
    SetWidgetShown(tlEthSetup, ethernetConfig_ != nullptr);
}

void TfRalvoB::tlEthSetupClick() {
    if (!ethernetConfig_) return;
    QPointer<TfRalvoB> self(this);
    refreshDivisor_ = 5;
    // Reset before the dialog; what is found after it decides whether the window offers to close.
    moduleLost_ = false;
    TfEtherSetup::Execute(ethernetConfig_, this, this, true);
    if (!self) return;
    // If the module was lost, or the link no longer answers, the user is asked; any answer but
    // Cancel closes the window.
    if (!(!moduleLost_ && LinkActive()) &&
        MsgBox(QStringLiteral("Ralvo bylo odpojeno. Zavřít?"), mbOkCancel | mbIconWarning, {}, this) !=
            QMessageBox::Cancel) {
        refreshDivisor_ = 1;
        close();
        return;
    }
    refreshDivisor_ = 1;
}

void TfRalvoB::cmdGlobalSetClick() {
    QPointer<TfRalvoB> self(this);
    if (!ShowGlobalSettings(this) || !self) return;
    // Applies the changed settings: the refresh button, and reconnection. Reconnection starts only
    // if the link is lost (errorKind_ 2) and the window is not suspended.
    UpdateRefreshButton();
    if (!GlobalSettings().AutoReconnect)
        reconnect_->Stop();
    else if (!linkOK_ && errorKind_ == 2 && !suspended_)
        reconnect_->Start();
}

void TfRalvoB::ConnectOtherClick() {
    // Both main-window flags are cleared before closing, so the main window does not take this
    // close as the end of the program.
    if (IDeskMain* main = DeskMain()) {
        main->SetStartedWithSpec(false);
        main->SetClosing(false);
    }
    close();
}

void TfRalvoB::ConnectAnotherClick() {
    // This window stays open; another instance is started beside it.
    StartSecondInstance();
}

void TfRalvoB::QuitClick() {
    // The main window is told to end along with this window.
    if (IDeskMain* main = DeskMain()) main->SetClosing(true);
    close();
}

// ---- error indicator

void TfRalvoB::ShowError(const QString& caption, const QString& text, int durationMs, bool info) {
    timHideError->stop();
    HideError();
    errorKind_ = 0;
    // -1 picks the default display time: 8 s for information and 15 s for errors.
    displayMs_ = durationMs == -1 ? (info ? 8000 : 15000) : durationMs;
    // Seven 150 ms ticks blink the sign, about 1.05 s, before it stays for displayMs_. For
    // example, an error with -1 blinks, stays 15 s and is then hidden.
    blinkCount_ = 7;
    timHideError->setInterval(150);
    imgError1->hide();
    imgError2->hide();
    blinkImage_ = info ? imgError2 : imgError1;
    blinkImage_->show();
    pnlError->show();
    pnlError->raise();
    // An empty caption becomes "Ralvo" for information and "Chyba" for errors.
    bubbleCaption_ = caption.isEmpty() ? (info ? QStringLiteral("Ralvo") : QStringLiteral("Chyba")) : caption;
    bubbleText_ = text;
    bubbleError_ = !info;
    // The bubble opens at once only when a bubble window exists; otherwise the indicator alone
    // shows the error.
    if (BubleMsg()) ShowBubbleNow();
    timHideError->start();
}

void TfRalvoB::ShowBubbleNow() {
    TfBubleMsg* bubble = BubleMsg();
    if (!bubble) return;
    // A brown frame for errors and a blue one for information, anchored at the indicator.
    bubble->ShowBubble(bubbleCaption_, bubbleText_, bubbleError_ ? QColor(120, 60, 30) : QColor(60, 90, 120),
                       QColor(Qt::black), QColor(255, 248, 220), bubbleError_, pnlError);
    QPointer<TfRalvoB> self(this);
    bubble->SetBubbleClick([self] {
        if (self) self->BubbleClicked();
    });
}

void TfRalvoB::HideError() {
    // -1 means nothing is shown; the round and reconnection code compares against it.
    errorKind_ = -1;
    pnlError->hide();
    timHideError->stop();
    blinkCount_ = 0;
    if (TfBubleMsg* bubble = BubleMsg(); bubble && bubble->isVisible()) bubble->hide();
}

void TfRalvoB::timHideErrorTimer() {
    if (blinkCount_ >= 1) {
        // Odd counts show the sign and even counts hide it; at 0 it stays visible, and the next
        // tick, after displayMs_, hides everything.
        if (blinkImage_) blinkImage_->setVisible(blinkCount_ % 2 == 1);
        --blinkCount_;
        if (blinkCount_ == 0) {
            if (blinkImage_) blinkImage_->show();
            timHideError->setInterval(displayMs_);
        }
        return;
    }
    HideError();
}

void TfRalvoB::ErrorIndicatorClicked() {
    TfBubleMsg* bubble = BubleMsg();
    // A click reopens a closed bubble; an open one is left as it is.
    if (!bubble || bubble->isVisible()) return;
    ShowBubbleNow();
}

void TfRalvoB::BubbleClicked() {
    // A condition that lasts keeps its indicator; only the bubble goes.
    if (errorKind_ > 0) {
        if (TfBubleMsg* bubble = BubleMsg()) bubble->hide();
    } else {
        HideError();
    }
}

// ---- trends and the change log

QString TfRalvoB::ModuleName() const {
    // The profile's name when there is a profile with a name that is not blank, otherwise the
    // module's identification.
    return profile_.Kind != 0 && !profile_.Name.trimmed().isEmpty() ? profile_.Name.trimmed()
                                                                    : IdentificationText();
}

// number counts from 1. Counters are named after their inputs, the temperature after the
// thermometer's heading, and an unknown point gets an empty name.
QString TfRalvoB::PointName(TChangeKind kind, int number) const {
    const TfrmRPanelBase* panel = nullptr;
    switch (kind) {
    case TChangeKind::Input:
    case TChangeKind::Counter: // each input counts its own pulses
        panel = panelList_->Input(number - 1);
        break;
    case TChangeKind::Output:
        panel = panelList_->Output(number - 1);
        break;
    case TChangeKind::Temperature:
        return lblTempCapt->text().trimmed();
    }
    return panel ? panel->GetCaption() : QString();
}

void TfRalvoB::FollowValues(const TModuleValues& values) {
    // Each sample is stamped with the time it reached this window, in ms since the epoch.
    trendStore_->Add(QDateTime::currentMSecsSinceEpoch(), values);
    if (trends_) trends_->UpdateChart();
    if (changeLog_) changeLog_->Record(values);
}

void TfRalvoB::TrendsClick() {
    // Made once and kept as a child window; later clicks only bring it to the front.
    if (!trends_) {
        trends_ = new TfTrends(trendStore_, this);
        trends_->SetModuleName(ModuleName());
        trends_->SetCounterNames([this](int number) { return PointName(TChangeKind::Counter, number); });
        trends_->UpdateChart();
    }
    trends_->show();
    trends_->raise();
    trends_->activateWindow();
}

bool TfRalvoB::StartChangeLog(const QString& file, bool daily) {
    // Any log already open is closed first.
    StopChangeLog();
    auto log = std::make_unique<TChangeLogFile>(file, daily);
    if (!log->Open()) {
        MsgBoxError(QStringLiteral("Do souboru nelze zapisovat (") + file + QStringLiteral(").\r\n") +
                        log->LastError(),
                    {}, this);
        return false;
    }
    log->Recorder().SetModule(ModuleName());
    log->Recorder().SetNames([this](TChangeKind kind, int number) { return PointName(kind, number); });
    // Only an opened file replaces the log; the menu's check marks then follow it.
    changeLog_ = std::move(log);
    mChangeLog->setChecked(true);
    mChangeLogDaily->setChecked(daily);
    timChangeLog->start();
    return true;
}

void TfRalvoB::StopChangeLog() {
    timChangeLog->stop();
    changeLog_.reset(); // writes what waits
    mChangeLog->setChecked(false);
}

TfTrends* TfRalvoB::Trends() const {
    return trends_;
}

QString TfRalvoB::ChangeLogPath() const {
    return changeLog_ ? changeLog_->Path() : QString();
}

void TfRalvoB::ChangeLogClick() {
    // A second click on the menu item stops the log.
    if (changeLog_) {
        StopChangeLog();
        return;
    }
    // A checkable action checks itself when triggered; it stays unchecked until StartChangeLog has
    // a file open.
    mChangeLog->setChecked(false);
    QPointer<TfRalvoB> self(this);
    QPointer<QFileDialog> sd = new QFileDialog(this);
    sd->setObjectName(QStringLiteral("SD"));
    sd->setAttribute(Qt::WA_DeleteOnClose, false);
    sd->setOption(QFileDialog::DontUseNativeDialog);
    // Changes are added to the end of a file that is there.
    sd->setOption(QFileDialog::DontConfirmOverwrite);
    sd->setWindowTitle(QStringLiteral("Zaznamenávat změny do souboru"));
    sd->setAcceptMode(QFileDialog::AcceptSave);
    sd->setFileMode(QFileDialog::AnyFile);
    sd->setDefaultSuffix(QStringLiteral("csv"));
    sd->setNameFilter(QStringLiteral("CSV (*.csv)"));
    sd->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // Offered in the user's documents folder.
    sd->selectFile(QStringLiteral("změny.csv"));
    const bool accepted = sd->exec() == QDialog::Accepted;
    if (!self || !sd) return;
    const QStringList chosen = sd->selectedFiles();
    delete sd;
    if (accepted && !chosen.isEmpty()) StartChangeLog(chosen.first(), mChangeLogDaily->isChecked());
}

void TfRalvoB::timChangeLogTimer() {
    if (!changeLog_) return;
    // Told once; polling goes on, and the rows wait until the file can be written again.
    if (changeLog_->Flush() == TChangeLogFile::TFlush::Failed)
        ShowError(
            QStringLiteral("Záznam změn"),
            QStringLiteral("Změny nelze zapsat do souboru %1 (%2). Zápis bude pokračovat, jakmile to půjde.")
                .arg(changeLog_->Path(), changeLog_->LastError()),
            -1, false);
}

// ---- the one window

bool OpenDeviceWindow(const QString& connString, uint8_t address, const TConnectRec* profile,
                      std::shared_ptr<TDataManager> ethernetConfig, const TfRalvoB::TModuleCheck& check) {
    // The opening waits for the module while events go on: a second opening
    // meanwhile (a double click in the list) is not started.
    static bool opening = false;
    // The flag is reset by TFinally on every way out, a throw included, along with the busy
    // cursor.
    if (opening) return false;
    opening = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const TFinally openingEnds([] {
        opening = false;
        QGuiApplication::restoreOverrideCursor();
    });
    bool created = false;
    // An existing window is reused, and ConnectModule makes it let go of its present module first.
    if (!g_deviceWindow) {
        g_deviceWindow = new TfRalvoB();
        created = true;
    }
    TfRalvoB* w = g_deviceWindow;
    if (profile) {
        w->Profile() = *profile;
    } else {
        // A connection opened without a profile file ("CONN:"/"ETH:" on the
        // command line, the new-connection dialog) can still be saved as one.
        TConnectRec unsaved;
        const IDeskMain* main = DeskMain();
        // The unsaved record is parsed from the current command-line specification; it is kept
        // only when the specification parsed and names no profile file.
        if (!main || !ParseSpec(main->CurrentSpec(), unsaved) || !unsaved.FileName.isEmpty())
            unsaved = TConnectRec{};
        w->Profile() = unsaved;
    }
    // ConnectModule waits with events running, so the window may be deleted meanwhile; guard tells
    // this.
    QPointer<TfRalvoB> guard(w);
    bool connected = false;
    try {
        connected = w->ConnectModule(connString, address, check);
    } catch (...) {
        // A window that never showed a module is not kept.
        if (created && guard) delete w;
        throw;
    }
    if (!guard) return false;
    if (!connected) {
        // A declined check deletes a window made here; a reused window stays without a link.
        if (created) delete w;
        return false;
    }
    // The Ethernet records and the profile are set before the window shows, so its buttons and
    // captions are right on first paint.
    w->SetEthernetConfig(std::move(ethernetConfig));
    w->ProfileChanged();
    w->show();
    w->raise();
    w->activateWindow();
    return true;
}

TfRalvoB* DeviceWindow() {
    // Null when no device window exists.
    return g_deviceWindow;
}

// ---- traffic monitor

void TfRalvoB::BuildTrafficMonitorControls() {
    // Last in LayoutControls's right-to-left list, so it sits leftmost among the header buttons.
    cmdMonitor = MakeButton(pnlForm, QStringLiteral("cmdMonitor"), {}, QStringLiteral("Monitor komunikace"));
    cmdMonitor->SetGlyph(MakeGlyph(TGlyph::Monitor));
    cmdMonitor->resize(kButtonSize, kButtonSize);
    cmdMonitor->Button->setIconSize(QSize(24, 24));
    connect(cmdMonitor, &TfrmTlac::Click, this, &TfRalvoB::ShowTrafficMonitor);
    mTrafficMonitor = new QAction(QStringLiteral("Monitor komunikace ..."), this);
    mTrafficMonitor->setObjectName(QStringLiteral("mTrafficMonitor"));
    connect(mTrafficMonitor, &QAction::triggered, this, &TfRalvoB::ShowTrafficMonitor);
    // Placed in the global menu just above the traffic-log item; mTrafficLog must therefore
    // already exist.
    pmGlobal->insertAction(mTrafficLog, mTrafficMonitor);
}

void TfRalvoB::ShowTrafficMonitor() {
    if (!monitor_) {
        monitor_ = new TfTrafficMonitor(this);
        // Closing it leaves the stack without an observer: a closed monitor costs nothing.
        monitor_->SetOnClose([this] { DetachTrafficMonitor(); });
        AttachTrafficMonitor();
    }
    monitor_->show();
    monitor_->raise();
    monitor_->activateWindow();
}

TfTrafficMonitor* TfRalvoB::TrafficMonitor() const {
    return monitor_;
}

// The observer is set on the session from the link thread; ConnectModule calls this for each new
// link, so an open monitor follows the module.
void TfRalvoB::AttachTrafficMonitor() {
    if (!link_ || !monitor_) return;
    link_->Post([observer = monitor_->Observer()](TRalvoAgreg& s) { s.SetTrafficObserver(observer); });
}

void TfRalvoB::DetachTrafficMonitor() {
    // Clears the observer, so the session reports no traffic to a closed monitor.
    if (link_) link_->Post([](TRalvoAgreg& s) { s.SetTrafficObserver(nullptr); });
}
