// How long the user-interface thread stops answering while the device window
// polls a module, and while the Ethernet setup and the IP wizard talk to an
// Ethernet module. A 1 ms timer on that thread measures it: whenever the thread
// is busy elsewhere, its next tick comes late. Each case prints one line: the
// longest stall, stalls over 16 ms (a frame at 60 Hz) per second, and the share
// of the time lost in them. The window and dialogs are driven as a user drives
// them (open, let the timer poll, click, close), against the simulated module on
// loopback and a paced pseudo-terminal. Prints figures only.
#include "BubleMsg.h"
#include "uFlatButton.h"
#include "u_CommFactory.h"
#include "u_CommInterface.h"
#include "u_DataManager.h"
#include "u_DataPacket.h"
#include "u_DeskMain.h"
#include "u_EthDefinition.h"
#include "u_Providers.h"
#include "u_RalvoLink.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"
#include "ufEtherSetup.h"
#include "ufGlobalSet.h"
#include "ufRalvo.h"
#include "uf_DataSender.h"
#include "uf_IPSet.h"
#include "uf_SetIPWiz.h"
#include "ufrmTlac.h"
#include "ufrm_LMenuH.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr double kStallMs = 16; // one frame at 60 Hz

// Ticks of a 1 ms timer on the calling thread; a tick later than its period
// means the thread was busy for that long.
class TStallMeter : public QObject {
public:
    TStallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    }
    void Start() {
        longestMs_ = stalledMs_ = 0;
        stalls_ = 0;
        clock_.start();
        lastNs_ = 0;
        timer_.start();
    }
    void Stop() {
        Tick();
        timer_.stop();
        seconds_ = double(clock_.nsecsElapsed()) / 1e9;
    }
    void Print(const char* name, const QString& note) const {
        std::printf("%-44s %8.0f %10.2f %9.1f   %s\n", name, longestMs_,
                    seconds_ > 0 ? stalls_ / seconds_ : 0.0,
                    seconds_ > 0 ? stalledMs_ / (seconds_ * 10) : 0.0, qPrintable(note));
        std::fflush(stdout);
    }

private:
    void Tick() {
        const qint64 now = clock_.nsecsElapsed();
        const double lateMs = double(now - lastNs_) / 1e6 - timer_.interval();
        lastNs_ = now;
        longestMs_ = std::max(longestMs_, lateMs);
        if (lateMs > kStallMs) {
            ++stalls_;
            stalledMs_ += lateMs;
        }
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 lastNs_ = 0;
    double longestMs_ = 0, stalledMs_ = 0, seconds_ = 0;
    int stalls_ = 0;
};

// The device window asks the main window for little; nobody is behind it here.
struct TNoDeskMain : IDeskMain {
    void DeviceWindowShown() override {}
    void DeviceWindowClosed() override {}
    void SetClosing(bool) override {}
    void SetStartedWithSpec(bool) override {}
    QString CurrentSpec() const override { return {}; }
};

// Runs the event loop for ms milliseconds (longer when the thread is held up).
void Idle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QTest::qWait(int(std::min<qint64>(50, ms - t.elapsed() + 1)));
}

// ---- the device window ------------------------------------------------------

enum class TLink { Tcp, Udp, PacedPty };

struct TWindowCase {
    const char* name;
    TLink link;
    std::function<void(TSimModule&)> fault; // applied once the window polls
    bool big = false;                       // a 32/32 module instead of 8/8
};

// A polling round is a request after a pause of the window's timer (500 ms at
// least); loading is one burst. Waiting for the pause keeps the module's fault
// away from the loading, whether that blocks in OpenDeviceWindow or not.
bool WaitForPolling(const TSimModule& sim, int timeoutMs) {
    QElapsedTimer total, quiet;
    total.start();
    quiet.start();
    int seen = sim.RequestCount();
    while (total.elapsed() < timeoutMs) {
        QTest::qWait(10);
        const int now = sim.RequestCount();
        if (now == seen) continue;
        seen = now;
        if (quiet.elapsed() >= 300) return true;
        quiet.restart();
    }
    return false;
}

void RunWindowCase(const TWindowCase& c, int seconds, const QString& dataHome) {
    TSimOptions o;
    if (c.big) o.typeText = QStringLiteral("RALVO RS 32/32; v0102.03.04; f97; t1");
    TSimModule sim(o);
    std::unique_ptr<TSimTcpServer> tcp;
    std::unique_ptr<TSimUdpServer> udp;
    std::unique_ptr<TSimPty> pty;
    QString conn;
    switch (c.link) {
    case TLink::Tcp:
        tcp = std::make_unique<TSimTcpServer>(sim, TSimEndpoint{});
        if (tcp->Start())
            conn = QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(tcp->Endpoint().port);
        break;
    case TLink::Udp:
        udp = std::make_unique<TSimUdpServer>(sim, TSimEndpoint{});
        if (udp->Start())
            conn = QStringLiteral("provider=UDP;host=127.0.0.1;port=%1").arg(udp->Endpoint().port);
        break;
    case TLink::PacedPty: {
        pty = std::make_unique<TSimPty>(sim);
        pty->SetPaced(true);
        // COM7 of the port map, as a user's converter is named.
        const QString link = dataHome + QStringLiteral("/RalvoDesk/ports/com7");
        QDir().mkpath(QFileInfo(link).absolutePath());
        QFile::remove(link);
        if (pty->Start() && QFile::link(pty->SlavePath(), link))
            conn = QStringLiteral("provider=COM;comport=COM7;baudrate=9600");
        break;
    }
    }
    if (conn.isEmpty()) {
        std::printf("%-44s the simulated module did not start\n", c.name);
        return;
    }

    QElapsedTimer opening;
    opening.start();
    bool opened = false;
    try {
        opened = OpenDeviceWindow(conn, sim.Address(), nullptr);
    } catch (const std::exception& e) {
        std::printf("%-44s the window did not open: %s\n", c.name, e.what());
        return;
    }
    QPointer<TfRalvoB> w = DeviceWindow();
    if (!opened || !w || !WaitForPolling(sim, 60000)) {
        std::printf("%-44s the window did not open or does not poll\n", c.name);
        if (w) delete w.data();
        return;
    }
    const qint64 openMs = opening.elapsed();

    if (c.fault) c.fault(sim);
    const int before = sim.RequestCount();
    TStallMeter meter;
    meter.Start();
    Idle(seconds * 1000);
    meter.Stop();
    meter.Print(c.name, QStringLiteral("%1 requests; polling %2 ms after opening began")
                            .arg(sim.RequestCount() - before)
                            .arg(openMs));

    if (w) {
        w->close();
        delete w.data();
    }
    TRalvoLink::WaitForClosedLinks();
}

// ---- the Ethernet module -----------------------------------------------------

const QString kModuleMAC = QStringLiteral("02-52-4c-00-00-01");

bool UdpFree(const QString& host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A loopback address of its own (127.0.0.x, all local) whose configuration port is free:
// where the module is looked for after a restart, never a broadcast.
QString FreeLoopback(const QString& besides) {
    for (int i = 0; i < 250; ++i) {
        const QString host = QStringLiteral("127.0.0.%1").arg(2 + (getpid() + i * 7) % 250);
        if (host != besides && UdpFree(host, DefaultConfigPort)) return host;
    }
    return {};
}

// Answers the modal windows that come up while a case runs, as a user would:
// message boxes with Yes or OK (else their escape button, never Retry), notices
// of the exchange window with OK, and the IP wizard page by page (MAC, new
// address, finish). A page is handled once its button can be pressed, and never
// from inside the handling of another. A modal window left as it is for 10 s is
// given up, so that a case ends with a failure instead of hanging.
class TUser : public QObject {
public:
    QString newIP;     // the address the wizard assigns
    QStringList asked; // texts of the message boxes and notices answered

    TUser() {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] { Look(); });
        timer_.start();
        sinceAction_.start();
    }

private:
    void Act(const std::function<void()>& step) {
        acting_ = true;
        sinceAction_.restart();
        QMetaObject::invokeMethod(
            this,
            [this, step] {
                step();
                acting_ = false;
                sinceAction_.restart();
            },
            Qt::QueuedConnection);
    }
    static bool Ready(QPushButton* b) { return b->isVisible() && b->isEnabled(); }

    void Look() {
        if (acting_) return;
        QWidget* top = QApplication::activeModalWidget();
        if (top != lastTop_) {
            lastTop_ = top;
            sinceAction_.restart();
        }
        if (auto* box = qobject_cast<QMessageBox*>(top)) {
            if (box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            asked << box->text();
            QAbstractButton* b = box->button(QMessageBox::Yes);
            if (!b) b = box->button(QMessageBox::Ok);
            if (!b) b = box->escapeButton();
            QPointer<QAbstractButton> target(b);
            QPointer<QMessageBox> shown(box);
            Act([target, shown] {
                if (target)
                    target->click();
                else if (shown)
                    shown->reject();
            });
            return;
        }
        if (auto* sender = qobject_cast<TfDataSender*>(top)) {
            if (!sender->cmdOK->isVisible() || sender->property("answered").toBool()) return;
            sender->setProperty("answered", true);
            asked << sender->lblCaption->text();
            QPointer<QPushButton> ok(sender->cmdOK);
            Act([ok] {
                if (ok) ok->click();
            });
            return;
        }
        auto* wiz = qobject_cast<TfSetIPWiz*>(top);
        if (top && sinceAction_.elapsed() > 10000) {
            std::fprintf(stderr, "given up: %s \"%s\"\n", top->metaObject()->className(),
                         qPrintable(top->windowTitle()));
            sinceAction_.restart();
            if (auto* dialog = qobject_cast<QDialog*>(top))
                dialog->done(QDialog::Rejected);
            else
                top->close();
            return;
        }
        if (!wiz) return;
        if (wiz != wiz_) {
            wiz_ = wiz;
            page_ = nullptr;
        }
        QPointer<TfSetIPWiz> w(wiz);
        if (wiz->pnlMAC->isVisible() && page_ != wiz->pnlMAC && Ready(wiz->cmdMAC_Next)) {
            page_ = wiz->pnlMAC;
            Act([w] {
                if (!w) return;
                w->txtMAC->setFocus();
                w->txtMAC->selectAll();
                QTest::keyClicks(w->txtMAC, kModuleMAC);
                QTest::mouseClick(w->cmdMAC_Next, Qt::LeftButton);
            });
        } else if (wiz->pnlIP->isVisible() && page_ != wiz->pnlIP && Ready(wiz->cmdSetIP)) {
            page_ = wiz->pnlIP;
            const QString ip = newIP;
            Act([w, ip] {
                if (!w) return;
                w->IPSet->txtIP->setFocus();
                w->IPSet->txtIP->selectAll();
                QTest::keyClicks(w->IPSet->txtIP, ip);
                QTest::mouseClick(w->cmdSetIP, Qt::LeftButton);
            });
        } else if (wiz->pnlFinish->isVisible() && page_ != wiz->pnlFinish && Ready(wiz->cmdFinish)) {
            page_ = wiz->pnlFinish;
            Act([w] {
                if (w) QTest::mouseClick(w->cmdFinish, Qt::LeftButton);
            });
        }
    }

    QTimer timer_;
    QElapsedTimer sinceAction_; // since the last action or the last change of modal window
    QPointer<QWidget> lastTop_;
    bool acting_ = false;
    QPointer<TfSetIPWiz> wiz_;
    QWidget* page_ = nullptr;
};

// Counts the exchange windows shown, so that the end of an operation is seen
// whether it ran inside the click or goes on after it.
class TSenderWatch : public QObject {
public:
    int shown = 0;
    TSenderWatch() { qApp->installEventFilter(this); }
    ~TSenderWatch() override { qApp->removeEventFilter(this); }
    static bool AnyVisible() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TfDataSender*>(w) && w->isVisible()) return true;
        return false;
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && qobject_cast<TfDataSender*>(o)) ++shown;
        return false;
    }
};

// Clicks a button of the setup dialog and waits (at most 30 s) until the
// exchange it starts has ended and `done` holds.
bool ClickAndWait(TfrmTlac* button, const std::function<bool()>& done) {
    TSenderWatch watch;
    QTest::mouseClick(button->Button, Qt::LeftButton);
    return QTest::qWaitFor([&] { return watch.shown > 0 && !TSenderWatch::AnyVisible() && done(); }, 30000);
}

enum class TEthCase { Read, Write, AssignIP };

void RunEthernetCase(const char* name, TEthCase what, int seconds) {
    const QString host = FreeLoopback({});
    const QString other = FreeLoopback(host);
    if (host.isEmpty() || other.isEmpty()) {
        std::printf("%-44s no free loopback address for the configuration port\n", name);
        return;
    }
    TSimModule module;
    TSimEthOptions options;
    options.restartMs = 300;
    TSimEthModule eth(module, TSimEndpoint{host, DefaultConfigPort}, options);
    QString error;
    if (!eth.Start(&error)) {
        std::printf("%-44s the simulated Ethernet module did not start: %s\n", name, qPrintable(error));
        return;
    }
    SetEthConfigPort(DefaultConfigPort);
    SetEthBroadcastAddress(host);
    TUser user;

    QPointer<TfEtherSetup> dialog;
    if (what != TEthCase::AssignIP) {
        std::shared_ptr<TDataManager> records(CreateDefaultManager());
        records->SetDeviceIP(host);
        records->SetDeviceMAC(kModuleMAC);
        for (int i = 0; i < records->PacketCount(); ++i)
            if (records->Packet(i)->Kind() == pkSetup) records->Packet(i)->SetLoaded(true);
        if (!TfEtherSetup::Execute(records, nullptr, nullptr, false) || !(dialog = TfEtherSetup::Current())) {
            std::printf("%-44s the setup dialog did not open\n", name);
            return;
        }
        // The first read is the dialog's own business; the case measures the ones the user asks for.
        if (!ClickAndWait(dialog->tlLoad, [&] { return dialog && dialog->Loaded(); })) {
            std::printf("%-44s the module's records could not be read\n", name);
            delete dialog.data();
            return;
        }
    }

    TStallMeter meter;
    QElapsedTimer clock;
    int runs = 0, failed = 0;
    meter.Start();
    clock.start();
    for (; runs < 100 && clock.elapsed() < seconds * 1000; ++runs) {
        bool ok = false;
        switch (what) {
        case TEthCase::Read:
            ok = dialog && ClickAndWait(dialog->tlLoad, [&] { return dialog && dialog->Loaded(); });
            break;
        case TEthCase::Write: {
            if (!dialog) break;
            // The name, on the general page; the module keeps it in record 5.
            const QString newName = QStringLiteral("Stall%1").arg(runs % 2);
            QTest::mouseClick(dialog->lmMode->Tlac, Qt::LeftButton, {},
                              QPoint(10, dialog->lmMode->Tlac->height() / 2));
            dialog->txtName->setFocus();
            dialog->txtName->selectAll();
            QTest::keyClicks(dialog->txtName, newName);
            ok = ClickAndWait(dialog->tlSave, [&] {
                return dialog && dialog->Loaded() && eth.Records().Record(5).contains(newName.toLatin1());
            });
            break;
        }
        case TEthCase::AssignIP: {
            // Back and forth between two addresses; the search goes where the module is.
            const QString from = eth.ConfigEndpoint().host;
            user.newIP = from == host ? other : host;
            SetEthBroadcastAddress(from);
            std::unique_ptr<TDataManager> manager = CreateDefinitionManager();
            TMACBytes mac{};
            uint32_t gateway = 0, mask = 0, ip = 0;
            const int result = TfSetIPWiz::Execute(manager.get(), mac, false, gateway, mask, ip, nullptr);
            ok = result == TfSetIPWiz::wrAssigned && eth.Records().UnitIPText() == user.newIP;
            // The module takes the address after its restart.
            ok = QTest::qWaitFor([&] { return eth.ConfigEndpoint().host == user.newIP; }, 5000) && ok;
            break;
        }
        }
        failed += !ok;
        Idle(300); // the user looks at the result
    }
    meter.Stop();
    static const char* const kWhat[] = {"reads", "writes", "assignments"};
    QString note = QStringLiteral("%1 %2").arg(runs).arg(QString::fromLatin1(kWhat[int(what)]));
    if (failed) note += QStringLiteral(", %1 failed").arg(failed);
    if (!user.asked.isEmpty())
        note += QStringLiteral("; answered: ") + user.asked.join(QStringLiteral(" | "));
    meter.Print(name, note.replace(QLatin1String("\r\n"), QLatin1String(" ")));

    if (dialog) {
        dialog->close();
        delete dialog.data();
    }
    SetEthBroadcastAddress(QStringLiteral("255.255.255.255"));
}

// The off-screen platform says so for every raise() and mask; nothing to see there.
void QuietPlatform(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QLatin1String("This plugin does not support"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    qInstallMessageHandler(QuietPlatform);
    // Settings, port map and profiles of this run only.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    const QString dataHome = home.path() + QStringLiteral("/data");
    QDir().mkpath(dataHome);
    QDir().mkpath(home.path() + QStringLiteral("/config"));
    qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());

    QApplication app(argc, argv);
    int seconds = 5;
    QStringList only;
    for (int i = 1; i + 1 < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QStringLiteral("--seconds"))
            seconds = std::clamp(atoi(argv[++i]), 1, 120);
        else if (arg == QStringLiteral("--only"))
            only << QString::fromLocal8Bit(argv[++i]);
    }
    auto wanted = [&](const char* name) {
        if (only.isEmpty()) return true;
        for (const QString& o : only)
            if (QString::fromLatin1(name).contains(o, Qt::CaseInsensitive)) return true;
        return false;
    };

    RegisterTransportProviders();
    CreateBubleMsg();
    TNoDeskMain desk;
    SetDeskMain(&desk);
    GlobalSettings() = TGlobalSettings{};
    GlobalSettings().PeriodicRefresh = true;

    std::printf("Stalls of the user-interface thread: lateness of a 1 ms timer on it, %d s a case\n"
                "(answer time-out %d ms; a stall is a tick more than %.0f ms late)\n\n",
                seconds, int(g_DefaultAnswerTimeout), kStallMs);
    std::printf("%-44s %8s %10s %9s   %s\n", "case", "longest", "stalls>16", "stalled", "");
    std::printf("%-44s %8s %10s %9s   %s\n", "", "ms", "per s", "%", "");

    auto latency = [](int ms) { return [ms](TSimModule& m) { m.SetLatency(ms); }; };
    const TWindowCase windowCases[] = {
        {"device window, TCP, answers at once", TLink::Tcp, latency(0)},
        {"device window, TCP, answers after 20 ms", TLink::Tcp, latency(20)},
        {"device window, TCP, answers after 80 ms", TLink::Tcp, latency(80)},
        {"device window, TCP, answers after 300 ms", TLink::Tcp, latency(300)},
        {"device window, TCP, silent module", TLink::Tcp, [](TSimModule& m) { m.SetSilent(true); }},
        {"device window, UDP, 30 % of requests lost", TLink::Udp, [](TSimModule& m) { m.SetDropRate(0.3); }},
        {"device window, 32/32, paced line 9600 bit/s", TLink::PacedPty, {}, true},
    };
    for (const TWindowCase& c : windowCases)
        if (wanted(c.name)) RunWindowCase(c, seconds, dataHome);
    if (wanted("Ethernet setup, reading the records"))
        RunEthernetCase("Ethernet setup, reading the records", TEthCase::Read, seconds);
    if (wanted("Ethernet setup, writing the records"))
        RunEthernetCase("Ethernet setup, writing the records", TEthCase::Write, seconds);
    if (wanted("IP wizard, assigning an address"))
        RunEthernetCase("IP wizard, assigning an address", TEthCase::AssignIP, seconds);
    SetDeskMain(nullptr);
    return 0;
}
