// What an open traffic monitor costs: a module's link polled at 20 frames per
// second (ReadInputs every 100 ms: a request and its answer) against the
// simulated module on loopback TCP, first with no monitor (the baseline),
// then with the monitor window open and its observer on the link's stack.
// Prints the process's CPU in both phases (user + system time over wall time,
// getrusage RUSAGE_SELF: the window, the link thread and the in-process
// module alike), the difference, the resident memory the monitor added
// (VmRSS from /proc/self/status) and, apart, the memory of a full ring of
// 100 000 lines. Nothing is asserted.
//
//   bench_monitor [--seconds S] [--hidden]
//     --seconds S   the phase with the monitor (default 60; 600 for ten minutes)
//     --hidden      the monitor's observer on the stack, its window not shown:
//                   what the decoding and the hand-over cost without the painting
#include "u_Providers.h"
#include "u_RalvoLink.h"
#include "u_SimModule.h"
#include "u_SimTcpServer.h"
#include "ufTrafficMonitor.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Resident memory in MB.
double RssMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

struct TPhase {
    double cpuPercent = 0;
    double seconds = 0;
};

// Runs the event loop for seconds, returns the process's CPU share meanwhile.
TPhase Run(double seconds) {
    const double c0 = CpuSeconds(), t0 = WallSeconds();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    TPhase p;
    p.seconds = WallSeconds() - t0;
    p.cpuPercent = 100.0 * (CpuSeconds() - c0) / p.seconds;
    return p;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    double seconds = 60;
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, QByteArray(argv[++i]).toDouble());
        } else if (QByteArray(argv[i]) == "--hidden") {
            hidden = true;
        } else {
            std::fprintf(stderr, "usage: bench_monitor [--seconds S] [--hidden]\n");
            return 2;
        }
    }
    RegisterTransportProviders();
    TSimModule sim{TSimOptions{}};
    TSimTcpServer server(sim, TSimEndpoint{});
    if (!server.Start()) {
        std::fprintf(stderr, "the simulated module did not start\n");
        return 1;
    }
    const QString conn = QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(server.Endpoint().port);

    auto* link = new TRalvoLink;
    bool open = false;
    link->Await([&](TRalvoAgreg& s) {
        try {
            s.Open(conn, 49);
            open = s.Connect();
        } catch (...) {
        }
    });
    if (!open) {
        std::fprintf(stderr, "the link did not open\n");
        return 1;
    }
    std::atomic<int> reads{0};
    QTimer poll;
    poll.setInterval(100); // a request and its answer: 20 frames per second
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // As the device window polls: a round waiting behind a slow one is not doubled.
        link->PostRound([&reads](TRalvoAgreg& s) {
            TRalvoIOArray states;
            if (s.Device() && s.Device()->ReadInputs(states, true)) ++reads;
        });
    });
    poll.start();

    const double baselineSeconds = std::min(seconds, 60.0);
    std::printf("polling at 20 frames/s: %.0f s without a monitor, then %.0f s with it open\n",
                baselineSeconds, seconds);
    Run(std::min(2.0, seconds)); // settle
    const TPhase baseline = Run(baselineSeconds);
    const int readsBefore = reads.load();

    auto* monitor = new TfTrafficMonitor;
    if (!hidden) monitor->show();
    const double rss0 = RssMb();
    link->Post([observer = monitor->Observer()](TRalvoAgreg& s) { s.SetTrafficObserver(observer); });
    const TPhase watched = Run(seconds);
    monitor->FlushNow();
    const double rss1 = RssMb();
    const int rows = monitor->Model().rowCount();

    std::printf("baseline:      %.3f %% of one core (%d reads in %.1f s)\n", baseline.cpuPercent, readsBefore,
                baseline.seconds);
    std::printf("monitor open:  %.3f %% of one core (%d lines in %.1f s)\n", watched.cpuPercent, rows,
                watched.seconds);
    std::printf("added by the monitor: %.3f %% of one core (goal < 1 %%)\n",
                watched.cpuPercent - baseline.cpuPercent);
    std::printf("resident memory: %.1f MB before the lines, %.1f MB after; growth %.2f MB (goal < 20 MB)\n",
                rss0, rss1, rss1 - rss0);

    poll.stop();
    link->Post([](TRalvoAgreg& s) { s.SetTrafficObserver(nullptr); });
    link->Close();
    TRalvoLink::WaitForClosedLinks();
    delete monitor;

    // A full ring: 100 000 lines of a typical frame (the bound of the memory).
    const double rss2 = RssMb();
    {
        TTrafficModel model(0, 0);
        std::vector<TTrafficLine> lines(TTrafficModel::kCapacity);
        for (size_t i = 0; i < lines.size(); ++i) {
            lines[i].tickUs = int64_t(i);
            lines[i].kind = i % 2 ? TTrafficKind::Answer : TTrafficKind::Request;
            lines[i].bytes =
                BuildFrame(49, uint8_t(i), i % 2 ? 0 : 0x31, i % 2 ? QByteArray(1, '\x05') : QByteArray());
        }
        model.Append(std::move(lines));
        std::printf("a full ring of %zu lines: %.1f MB more resident memory\n", model.LineCount(),
                    RssMb() - rss2);
    }
    return 0;
}
