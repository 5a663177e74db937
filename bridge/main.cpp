// ralvo-bridge: Ralvo modules on an MQTT broker.
#include "u_Bridge.h"
#include "u_Providers.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
    const char c = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ralvo-bridge"));
    TBridgeOptions options;
    QString error;
    bool help = false;
    if (!ParseBridgeArgs(app.arguments().mid(1), options, error, help)) {
        std::fprintf(stderr, "ralvo-bridge: %s\n%s", qPrintable(error), qPrintable(BridgeUsage()));
        return 2;
    }
    if (help) {
        std::fputs(qPrintable(BridgeUsage()), stdout);
        return 0;
    }
    // A MODULE argument that names no module is a usage error; a profile in the
    // configuration folder that cannot be read only leaves that module out.
    {
        TBridgeOptions arguments = options;
        arguments.configFolder.clear();
        QStringList errors;
        ReadModules(arguments, errors);
        if (!errors.isEmpty()) {
            std::fprintf(stderr, "ralvo-bridge: %s\n",
                         qPrintable(errors.join(QStringLiteral("\nralvo-bridge: "))));
            return 2;
        }
    }
    RegisterTransportProviders();

    // Signals reach the event loop through a pipe: SIGHUP reads the configuration
    // again, SIGTERM and SIGINT end the bridge.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TBridge bridge(options);
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    bool linksStopped = true;
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char c = 0;
        while (::read(g_signalPipe[0], &c, 1) == 1) {
            if (c == SIGHUP) {
                bridge.Reload();
            } else {
                linksStopped = bridge.Finish();
                QCoreApplication::exit(0);
                return;
            }
        }
    });
    if (!bridge.Start(error)) {
        std::fprintf(stderr, "ralvo-bridge: %s\n", qPrintable(error));
        return 1;
    }
    const int rc = app.exec();
    // A link still in a transaction would only hold up the end: its thread holds no data.
    if (!linksStopped) {
        std::fflush(stderr);
        ::_exit(rc);
    }
    return rc;
}
