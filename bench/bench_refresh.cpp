// One polling round of the device session for a 32-input/32-output module over
// loopback TCP into a shown panel list: wall time and the CPU time this thread
// spends (the simulated module runs on its own thread). Prints figures only.
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_RPanelListHost.h"
#include "u_SimModule.h"
#include "u_SimTcpServer.h"

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <time.h>
#include <vector>

namespace {
// CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so the simulated module's thread stays
// out of the CPU figure; the result is in milliseconds.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
// Steady-clock milliseconds; only differences between two calls are meaningful.
double WallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Registered before Load, whose connection string names the TCP provider.
    RegisterTransportProviders();

    TSimOptions o;
    o.typeText = QStringLiteral("RALVO ETH 32/32; v0102.03.04; f97; t1");
    o.toggleInputsMs = 5; // something changes between rounds
    TSimModule sim(o);
    TSimTcpServer server(sim, TSimEndpoint{});
    // Without a listening server there is nothing to poll, so the benchmark exits with status 1.
    if (!server.Start()) return 1;

    QWidget window;
    window.resize(1600, 900);
    auto* container = new QWidget(&window);
    container->resize(1600, 900);
    TRPanelList list(container);
    TRalvoAgreg session;
    TRPanelListHost host(session, list, &window);
    window.show();
    list.SetArea(1600, 900);
    session.Load(QStringLiteral("provider=TCP;port=%1").arg(server.Endpoint().port), 49);
    QApplication::processEvents();

    // The first argument sets the number of rounds; the default is 500.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    std::vector<double> cpu, wall;
    int failed = 0;
    // Taken after Load, so the per-round average excludes the requests made while connecting.
    const int requestsBefore = sim.RequestCount();
    for (int i = 0; i < rounds; ++i) {
        const double c0 = ThreadCpuMs(), w0 = WallMs();
        // A Refresh that returns false counts as one failed round; its time is still recorded.
        failed += !session.Refresh();
        QApplication::processEvents(); // the repaints the round caused
        cpu.push_back(ThreadCpuMs() - c0);
        wall.push_back(WallMs() - w0);
    }
    // Sorted so that percentiles can be read by index: with 500 rounds the median is index 250 and
    // the 90% figure is index 450.
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    std::printf("Refresh of a 32/32 module over loopback TCP, %d rounds (outputs, inputs, counters, counter modes,\n"
                "temperature: 5 transactions), with the repaints it causes\n",
                rounds);
    std::printf("  CPU time of the program's thread: median %.3f ms, 90%% %.3f ms, worst %.3f ms (goal <= 2 ms)\n",
                cpu[cpu.size() / 2], cpu[cpu.size() * 9 / 10], cpu.back());
    std::printf("  wall time: median %.3f ms; %.1f requests per round; %d rounds failed\n", wall[wall.size() / 2],
                double(sim.RequestCount() - requestsBefore) / rounds, failed);
    // Ends the session while the server and the list it feeds still exist.
    session.TearDown();
    return 0;
}
