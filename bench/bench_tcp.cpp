// Round trips of a ReadInputs transaction over loopback TCP against the
// simulated module, beside a plain blocking-socket client doing the same byte
// exchange, everything pinned to CPU 0. Also the CPU cost of waiting 1000 ms
// for a module that stays silent.
#include "u_RalvoDevice.h"
#include "u_SimModule.h"
#include "u_SimTcpServer.h"
#include "u_TCPClientInterface.h"
#include "u_TesselStack.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// RUSAGE_THREAD counts only the calling thread, in seconds with microsecond resolution, so the
// server's and transport's other threads are excluded.
double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Figures {
    double perSecond;
    double cpuUsPerRoundTrip;
};

// The 200 warm-up calls are untimed. The rate divides all rounds by the wall time, failed ones
// included: 2000 rounds in 0.25 s give 8000 per second, and 0.05 s of CPU over them gives 25 us
// per round trip.
Figures Measure(int rounds, const std::function<bool()>& once) {
    for (int i = 0; i < 200; ++i) once(); // warm up
    const double c0 = ThreadCpuSeconds(), t0 = Now();
    int ok = 0;
    for (int i = 0; i < rounds; ++i) ok += once();
    const double t = Now() - t0, c = ThreadCpuSeconds() - c0;
    if (ok != rounds) std::printf("  (%d of %d round trips failed)\n", rounds - ok, rounds);
    return {rounds / t, c / rounds * 1e6};
}

// The plain client: one blocking socket, the same request bytes, read until
// the whole answer frame is in.
Figures PlainClient(uint16_t port, int rounds) {
    // A new socket is opened for every batch, so each batch pays for its own connect outside the
    // timed loop.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {0, 0};
    const int one = 1;
    // TCP_NODELAY stops the small request from being held back by Nagle's algorithm, which would
    // add delay to every round trip.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The sequence number changes with every request and wraps after 255.
    uint8_t sig = 0;
    const Figures f = Measure(rounds, [&] {
        const QByteArray req = BuildFrame(49, ++sig, 0x31, {});
        if (::send(fd, req.constData(), size_t(req.size()), 0) != req.size()) return false;
        char buf[256];
        qsizetype have = 0;
        // TCP may deliver the answer in pieces, so the loop receives until FrameSizeAt reports a
        // complete frame; a closed or failed socket ends the round as a failure.
        while (true) {
            const ssize_t n = ::recv(fd, buf + have, sizeof buf - size_t(have), 0);
            if (n <= 0) return false;
            have += n;
            if (FrameSizeAt(buf, have) > 0) return true;
        }
    });
    ::close(fd);
    return f;
}
} // namespace

int main(int argc, char** argv) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set); // threads started from here on inherit it
    QCoreApplication app(argc, argv);
    // The default of 20000 round trips is split into 10 batches of 2000 for each client.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;

    TSimModule sim;
    TSimTcpServer server(sim, TSimEndpoint{});
    if (!server.Start()) return 1;
    const uint16_t port = server.Endpoint().port;

    // The interface is opened before it is given to the stack, and the device is added before
    // Identify so that the identification goes through the stack.
    auto tcp = New<TTCPClientInterface>(QStringLiteral("127.0.0.1"), port);
    if (!tcp->Open()) return 1;
    auto stack = New<TTesselStack>();
    stack->SetCommInterface(ICommunicationInterfacePtr(tcp.get()));
    auto ralvo = New<TRalvo>(49);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    ralvo->Identify();

    // Alternating batches, so that a busy moment of the machine hits both alike.
    const int batches = 10;
    double plainTime = 0, plainCpu = 0, ourTime = 0, ourCpu = 0;
    TRalvoIOArray states;
    for (int b = 0; b < batches; ++b) {
        const Figures p = PlainClient(port, rounds / batches);
        const Figures o = Measure(rounds / batches, [&] { return ralvo->ReadInputs(states, true); });
        // Seconds per round trip are summed rather than rates, so the combined rate below is the
        // harmonic mean. For example, batches at 10000/s and 5000/s combine to 2/(0.0001+0.0002),
        // which is about 6667 per second, not 7500.
        plainTime += 1.0 / p.perSecond;
        plainCpu += p.cpuUsPerRoundTrip;
        ourTime += 1.0 / o.perSecond;
        ourCpu += o.cpuUsPerRoundTrip;
    }
    const Figures plain{batches / plainTime, plainCpu / batches};
    const Figures ours{batches / ourTime, ourCpu / batches};
    std::printf("ReadInputs over loopback TCP, %d round trips each in 10 alternating batches, pinned to CPU 0\n", rounds);
    std::printf("  plain blocking client: %9.0f round trips/s  %6.1f us CPU each (client thread)\n", plain.perSecond,
                plain.cpuUsPerRoundTrip);
    std::printf("  TRalvo over the stack: %9.0f round trips/s  %6.1f us CPU each (client thread)\n", ours.perSecond,
                ours.cpuUsPerRoundTrip);
    std::printf("  ratio: %.2f (goal >= 0.8)\n", ours.perSecond / plain.perSecond);

    // With the module silent, the 1000 ms transaction must run into its timeout, so the CPU figure
    // shows what waiting costs this thread.
    sim.SetSilent(true);
    const double c0 = ThreadCpuSeconds(), t0 = Now();
    QByteArray answer;
    stack->Transaction(49, 1, 1000, answer, {}, 0x31);
    std::printf("1000 ms transaction to a silent module: %.0f ms wall, %.2f ms CPU (goal < 20 ms)\n",
                (Now() - t0) * 1e3, (ThreadCpuSeconds() - c0) * 1e3);

    // The device and the interface are detached from the stack before the objects holding them are
    // destroyed at the end of main.
    stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    stack->SetCommInterface(nullptr);
    tcp->Close();
    return 0;
}
