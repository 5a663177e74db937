#include "u_DeskApp.h"

#include "AfDataDispatcher.h"
#include "BubleMsg.h"
#include "u_Helpers.h"
#include "u_Providers.h"
#include "u_RalvoLink.h"
#include "u_TesselStackDevice.h"
#include "u_UiHelpers.h"
#include "ufRMain.h"
#include "ufRalvo.h"
#include "uf_TransportDialogs.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QPointer>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1}; // written by the handler, read on the user-interface thread

extern "C" void QuitSignalHandler(int) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = saved;
}

void SetQuitHandlers(void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Message boxes must not open inside a worker's hand-over or under a lock: the
// text is queued and shown when the user-interface thread is free.
void ShowLater(const QString& text, unsigned flags) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [text, flags] { MsgBox(text, flags); }, Qt::QueuedConnection);
}

} // namespace

namespace {
// Qt's own options (-platform offscreen, -style X, ...) are taken by
// QApplication; they must not be read as a specification.
QStringList WithoutQtOptions(const QStringList& args) {
    static const QStringList withValue = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "display",
                                          "geometry",
                                          "style",
                                          "stylesheet",
                                          "session",
                                          "name",
                                          "title"};
    static const QStringList alone = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString bare = a.startsWith(QLatin1String("--")) ? a.mid(2) : a.mid(1);
        if (a.startsWith(QLatin1Char('-')) && withValue.contains(bare)) {
            ++i; // and its value
            continue;
        }
        if (a.startsWith(QLatin1Char('-')) && alone.contains(bare)) continue;
        out << a;
    }
    return out;
}
} // namespace

TDeskCommandLine ParseDeskCommandLine(const QStringList& rawArgs) {
    const QStringList args = WithoutQtOptions(rawArgs);
    TDeskCommandLine r;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            r.action = TDeskCommandLine::Help;
            return r;
        }
        if (a == QLatin1String("--version") || a == QLatin1String("-V")) {
            r.action = TDeskCommandLine::Version;
            return r;
        }
        if (a == QLatin1String("--screenshot") || a == QLatin1String("--quit-after")) {
            if (i + 1 >= args.size()) {
                r.action = TDeskCommandLine::Error;
                r.error = a + QStringLiteral(" needs a value");
                return r;
            }
            const QString v = args[++i];
            if (a == QLatin1String("--screenshot")) {
                r.screenshot = v;
            } else {
                bool ok = false;
                r.quitAfterMs = v.toInt(&ok);
                if (!ok || r.quitAfterMs < 0) {
                    r.action = TDeskCommandLine::Error;
                    r.error = QStringLiteral("invalid --quit-after: '") + v + QLatin1Char('\'');
                    return r;
                }
            }
            continue;
        }
        if (a.startsWith(QLatin1String("--"))) {
            r.action = TDeskCommandLine::Error;
            r.error = QStringLiteral("unknown option ") + a;
            return r;
        }
        positional << a;
    }
    if (!r.screenshot.isEmpty() && r.quitAfterMs < 0) r.quitAfterMs = 3000;
    if (positional.isEmpty()) return r;
    const QString first = positional.first();
    if (first.compare(QLatin1String("open"), Qt::CaseInsensitive) == 0 && positional.size() > 1)
        r.spec = QStringLiteral("OPEN:") + QFileInfo(positional[1]).absoluteFilePath();
    else if (QFileInfo(first).isFile())
        r.spec = QStringLiteral("OPEN:") + QFileInfo(first).absoluteFilePath();
    else
        r.spec = first;
    return r;
}

QString DeskUsageText() {
    return QStringLiteral("Usage: ralvo-desk [SPEC | open FILE | FILE.rdk]\n"
                          "\n"
                          "Ralvo Desk controls and configures Ralvo digital I/O modules.\n"
                          "Without arguments it starts with the list of saved profiles; with a\n"
                          "connection specification or a profile file it opens the module at once.\n"
                          "\n"
                          "  SPEC         CONN:<connection string>[;RAddr=<address>]\n"
                          "                 e.g. \"CONN:provider=TCP;host=127.0.0.1;port=10001;RAddr=49\"\n"
                          "               OPEN:<profile file>\n"
                          "  open FILE    opens the profile file FILE\n"
                          "  FILE.rdk     opens the profile file\n"
                          "  --help       prints this text\n"
                          "  --version    prints the version\n"
                          "\n"
                          "Profiles: $XDG_DATA_HOME/RalvoDesk/Favorities/*.rdk (default ~/.local/share).\n"
                          "Settings: $XDG_DATA_HOME/RalvoDesk/RConfig.xml.\n");
}

QString DeskVersionText() {
    return QStringLiteral("ralvo-desk ") + AppVersionText() + QLatin1Char('\n');
}

void InstallDeskErrorHooks() {
    // The signature table's lock is held while the notice is raised.
    SetSigOverloadNotifier([] { ShowLater(QStringLiteral("SIG stack overload"), mbIconWarning); });
    AfSafeSync().SetErrorHandler([](const QString& message) { ShowLater(message, mbIconError); });
}

TQuitSignals::TQuitSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (g_signalPipe[0] >= 0) return; // one instance per process
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TQuitSignals::Activated);
    SetQuitHandlers(QuitSignalHandler);
}

TQuitSignals::~TQuitSignals() {
    if (!notifier_) return;
    SetQuitHandlers(SIG_DFL);
    delete notifier_;
    notifier_ = nullptr;
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void TQuitSignals::Activated() {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
    // A second signal while the program winds down ends it at once.
    SetQuitHandlers(SIG_DFL);
    if (onSignal_) onSignal_();
}

int RunDesk(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Answered before any window system is needed.
    const TDeskCommandLine cl = ParseDeskCommandLine(args);
    switch (cl.action) {
    case TDeskCommandLine::Help:
        std::fputs(DeskUsageText().toLocal8Bit().constData(), stdout);
        return 0;
    case TDeskCommandLine::Version:
        std::fputs(DeskVersionText().toLocal8Bit().constData(), stdout);
        return 0;
    case TDeskCommandLine::Error:
        std::fprintf(stderr, "ralvo-desk: %s\n\n%s", cl.error.toLocal8Bit().constData(),
                     DeskUsageText().toLocal8Bit().constData());
        return 2;
    case TDeskCommandLine::Run:
        break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kAppTitle));
    QApplication::setApplicationVersion(AppVersionText());
    // The main window decides when the program ends (a hidden main window and a
    // closed device window may be the last windows without it being the end).
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's own texts (file dialogs, edit menus, dialog buttons) in Czech, like
    // the rest of the program, where the translation is installed.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Czech, QLocale::CzechRepublic), QStringLiteral("qtbase"),
                     QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    RegisterFontSubstitutes();
    RegisterTransportProviders();
    InstallTransportDialogs();
    InstallDeskErrorHooks();

    int rc = 0;
    {
        // Signals are caught from here on; one that comes before the main window
        // exists ends the message loop as soon as it starts.
        TfRalvoBMain* mainWindow = nullptr;
        TQuitSignals quitSignals([&mainWindow] {
            if (mainWindow)
                mainWindow->CloseProgram();
            else
                QCoreApplication::exit(0);
        });
        TfRalvoBMain main;
        mainWindow = &main;
        QObject::connect(&main, &TfRalvoBMain::ProgramEnded, &app, [] { QCoreApplication::exit(0); });
        CreateBubleMsg();

        bool run = true;
        if (!cl.spec.isEmpty()) {
            if (!main.HandleCommandLine(cl.spec)) {
                rc = 1;
                run = false;
            }
        } else {
            main.show();
        }
        if (run && cl.quitAfterMs >= 0) {
            QTimer::singleShot(cl.quitAfterMs, &main, [&main, file = cl.screenshot] {
                if (!file.isEmpty()) {
                    QWidget* front = DeviceWindow();
                    if (!front || !front->isVisible()) front = &main;
                    if (front->grab().save(file))
                        std::printf("%s\n", QFileInfo(file).absoluteFilePath().toLocal8Bit().constData());
                    else
                        std::fprintf(stderr, "ralvo-desk: cannot save %s\n", file.toLocal8Bit().constData());
                    std::fflush(stdout);
                }
                main.CloseProgram();
            });
        }
        if (run) rc = app.exec();
        mainWindow = nullptr;
        // The device window belongs to the application: tear its link down
        // before the settings are written with the main window. A closed one
        // is waiting for its deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete DeviceWindow();
        // Each link lets its module go on its own thread; the program ends after them.
        TRalvoLink::WaitForClosedLinks(5000);
        DestroyBubleMsg();
    }
    return rc;
}
