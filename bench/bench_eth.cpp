// A full read of the setup records from the simulated Ethernet module over
// loopback through the configuration exchange window: wall time and the whole
// process's CPU time per read. The exchange waits in short blocking slices, so
// the CPU used while waiting should stay close to zero.
#include <QApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

#include "u_EthDefinition.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "uf_DataSender.h"

namespace {

// Reads the given clock as seconds in a double. It is called with the monotonic clock for wall
// time and with the process CPU clock for the CPU used by all threads.
double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Voluntary plus involuntary context switches of the whole process so far. Their difference per
// read shows how often the waiting actually blocked.
long Switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

} // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps an existing platform choice. A QApplication is needed because the
    // sender is a widget.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int runs = 10;
    // "--runs" followed by a non-number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (QString::fromLatin1(argv[i]) == QStringLiteral("--runs")) runs = std::max(1, atoi(argv[i + 1]));

    TSimModule module;
    TSimEndpoint cfg;
    cfg.host = QStringLiteral("127.0.0.1");
    TSimEthModule eth(module, cfg, TSimEthOptions{});
    QString why;
    if (!eth.Start(&why)) {
        std::fprintf(stderr, "simulated Ethernet module did not start: %s\n", qPrintable(why));
        return 1;
    }
    const uint16_t port = eth.ConfigEndpoint().port;

    auto manager = CreateDefinitionManager();
    TfDataSender sender(nullptr, port, manager.get());
    // The sender lives on the stack, so it must not delete itself when closed.
    sender.setAttribute(Qt::WA_DeleteOnClose, false);
    sender.TargetIP = QStringLiteral("127.0.0.1");
    sender.Timeout = 2000;

    QString mac;
    // The search result is only printed; the reads below run whether or not it was answered.
    const bool found = sender.SearchByIP(QStringLiteral("127.0.0.1"), {}, mac);
    std::printf("simulated module on 127.0.0.1:%u, SearchByIP %s (MAC %s)\n", unsigned(port),
                found ? "answered" : "got no answer", qPrintable(mac));

    std::printf("%4s %8s %10s %12s %10s %9s\n", "read", "records", "wall ms", "CPU ms", "CPU/wall",
                "switches");
    double wallSum = 0, cpuSum = 0;
    for (int r = 1; r <= runs; ++r) {
        const long sw0 = Switches();
        const double w0 = Seconds(CLOCK_MONOTONIC);
        const double c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        const int read = sender.ReadSetupRecords();
        const double wall = (Seconds(CLOCK_MONOTONIC) - w0) * 1e3;
        const double cpu = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0) * 1e3;
        const long sw = Switches() - sw0;
        wallSum += wall;
        cpuSum += cpu;
        // The count returned by the read is printed against the sender's total; the CPU share
        // works out, for example, as 0.5 ms CPU over 50 ms wall = 1.0 %.
        std::printf("%4d %4d/%-3d %10.2f %12.3f %9.1f%% %9ld\n", r, read, sender.RecordsTotal, wall, cpu,
                    wall > 0 ? 100.0 * cpu / wall : 0.0, sw);
    }
    std::printf("mean over %d reads: %.2f ms wall, %.3f ms CPU (whole process: window, socket and the "
                "simulated module's thread)\n",
                runs, wallSum / runs, cpuSum / runs);
    // The sender's socket is closed before the simulated module stops.
    sender.CloseSocket();
    eth.Stop();
    return 0;
}
