// ralvo-sim: a simulated Ralvo module on TCP, UDP and pseudo-terminals, and
// optionally an Ethernet module answering the configuration protocol.
#include "u_SimCommandLine.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

// Runs the simulator from start to shutdown. It parses the arguments, starts every channel on one
// shared module and prints the ready lines. It then blocks until a stop signal arrives and stops
// the channels again.
int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    TSimCommandLine cmd;
    QString error;
    // A parse error exits with status 2 and the usage text on stderr. --help alone exits with 0
    // and the usage text on stdout.
    if (!TSimCommandLine::Parse(args, cmd, error)) {
        fprintf(stderr, "ralvo-sim: %s\n%s", qPrintable(error), qPrintable(TSimCommandLine::Usage()));
        return 2;
    }
    if (cmd.help) {
        fputs(qPrintable(TSimCommandLine::Usage()), stdout);
        return 0;
    }

    // Block the stop signals before any thread starts, so that only sigwait() below sees them.
    // A shell starting us in the background ignores SIGINT; an ignored signal never reaches sigwait().
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    TSimModule module(cmd.options);
    module.SetSilent(cmd.silent);
    std::vector<std::unique_ptr<TSimTcpServer>> tcp;
    std::vector<std::unique_ptr<TSimUdpServer>> udp;
    std::vector<std::unique_ptr<TSimPty>> ptys;
    QStringList lines;
    // Channels start in a fixed order: TCP, then UDP, then pseudo-terminals, then the Ethernet
    // module. The first failed Start leaves text in error, and the later loops test error, so
    // nothing after the failure is started.
    for (const TSimEndpoint& e : cmd.tcp) {
        tcp.push_back(std::make_unique<TSimTcpServer>(module, e));
        if (!tcp.back()->Start(&error)) break;
        lines << QStringLiteral("listening tcp ") + tcp.back()->Endpoint().ToString();
    }
    for (const TSimEndpoint& e : cmd.udp) {
        if (!error.isEmpty()) break;
        udp.push_back(std::make_unique<TSimUdpServer>(module, e));
        if (!udp.back()->Start(&error)) break;
        lines << QStringLiteral("listening udp ") + udp.back()->Endpoint().ToString();
    }
    for (int i = 0; i < cmd.ptys && error.isEmpty(); ++i) {
        ptys.push_back(std::make_unique<TSimPty>(module));
        ptys.back()->SetLineRate(cmd.ptyBaud);
        ptys.back()->SetPaced(cmd.ptyPaced);
        if (!ptys.back()->Start(&error)) break;
        lines << QStringLiteral("listening pty ") + ptys.back()->SlavePath();
    }
    // The Ethernet module reports channel changes from its thread; they follow the ready lines.
    std::mutex outputLock;
    bool ready = false;
    std::unique_ptr<TSimEthModule> eth;
    if (cmd.ethernet && error.isEmpty()) {
        eth = std::make_unique<TSimEthModule>(module, cmd.cfg, cmd.eth);
        eth->SetReporter([&](const QString& line) {
            std::lock_guard<std::mutex> g(outputLock);
            if (!ready) {
                lines << line;
                return;
            }
            printf("%s\n", qPrintable(line));
            fflush(stdout);
        });
        eth->Start(&error);
    }
    // If any channel failed, only the error is printed and the exit status is 1. No listening line
    // is printed.
    if (!error.isEmpty()) {
        fprintf(stderr, "ralvo-sim: %s\n", qPrintable(error));
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(outputLock);
        for (const QString& line : lines)
            printf("%s\n", qPrintable(line));
        fflush(stdout);
        ready = true;
    }

    int signalNumber = 0;
    // All threads inherit the blocked mask, so sigwait() in the main thread consumes the first
    // SIGINT or SIGTERM.
    sigwait(&stopSignals, &signalNumber);
    if (eth) eth->Stop();
    for (auto& c : tcp)
        c->Stop();
    for (auto& c : udp)
        c->Stop();
    for (auto& c : ptys)
        c->Stop();
    return 0;
}
