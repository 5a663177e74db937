// Serial link figures over a pseudo-terminal: round trips of the input-state
// request (instruction 0x31) through the serial transport, the Tessel stack and
// the device model, beside a plain blocking client doing the same exchange, and
// the CPU an open but idle link costs. The simulated module runs in a child
// process so that each side's CPU time is its own. Everything is pinned to CPU 0.
//
// The three ways take turns for a few rounds and each shows its best round, so
// that other load on the machine disturbs the comparison less. CPU times and
// context switches are this process's (getrusage RUSAGE_SELF: the caller and the
// engine's threads; ru_nvcsw + ru_nivcsw), the module's are counted apart.
//
// Pseudo-terminals on some virtual machines run in one of two modes for a whole
// run (about 10 or about 50 us per plain round trip); the output names the mode
// from the plain client's figure, so that runs are compared within one mode.
//
//   bench_serial [round trips per round] [rounds]      (default 3000, 5)

#include "u_RalvoDevice.h"
#include "u_SerialPortInterface.h"
#include "u_SimModule.h"
#include "u_TesselStack.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr uint32_t kRate = 115200;

double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Context switches of this process's threads, voluntary and not.
long Switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PinToCpu0() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// The simulated module on the master side, until the parent closes the control pipe.
[[noreturn]] void ServeModule(int master, int control) {
    TSimModule module;
    TSimFrameSplitter splitter;
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{control, POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (p[1].revents & (POLLHUP | POLLERR)) {
            poll(p, 1, 20); // nobody on the line right now
            continue;
        }
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) continue;
        for (const QByteArray& frame : splitter.Push(QByteArray(buf, n))) {
            const QByteArray answer = module.HandleFrame(frame);
            qsizetype done = 0;
            while (done < answer.size()) {
                const ssize_t w = write(master, answer.constData() + done, size_t(answer.size() - done));
                if (w > 0)
                    done += w;
                else if (!(w < 0 && (errno == EINTR || errno == EAGAIN)))
                    break;
            }
        }
    }
    _exit(0);
}

struct Result {
    int done = 0;
    double wall = 0, cpu = 0;
    long switches = 0; // context switches of this process (the module's not counted)
};

void Print(const char* what, int total, const Result& r) {
    std::printf("%-44s %5d/%d ok  %8.0f round trips/s  %7.1f us wall  %6.1f us CPU  %5.2f context switches "
                "per round trip\n",
                what, r.done, total, r.done / r.wall, r.wall / r.done * 1e6, r.cpu / r.done * 1e6,
                double(r.switches) / r.done);
}

Result ThroughTransport(const QString& path, int count, QByteArray& request, QByteArray& answer) {
    Result r;
    auto port = New<TSerialPortInterface>(path);
    port->SetBaudRate(kRate);
    if (!port->Open()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return r;
    }
    auto stack = New<TTesselStack>();
    stack->SetCommInterface(ICommunicationInterfacePtr(port.get()));
    auto ralvo = New<TRalvo>(TSimOptions{}.address);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    TRalvoInfo info;
    if (!ralvo->GetInfo(info)) std::fprintf(stderr, "module not identified\n");
    // The frames of one exchange, for the wire-time figure and the plain client.
    request = BuildFrame(TSimOptions{}.address, 1, 0x31, {});
    TRalvoIOArray states;
    QCoreApplication::processEvents();

    const long switches0 = Switches();
    const double cpu0 = CpuSeconds(RUSAGE_SELF), t0 = Seconds();
    for (int i = 0; i < count; ++i) {
        if (ralvo->ReadInputs(states, true)) ++r.done;
        QCoreApplication::processEvents(); // the user-interface thread between two polls
    }
    r.wall = Seconds() - t0;
    r.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    r.switches = Switches() - switches0;
    answer = BuildFrame(TSimOptions{}.address, 1, 0, QByteArray((states.size() + 7) / 8, '\0'));

    stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    stack->SetCommInterface(nullptr);
    return r;
}

// The transport alone, the way a transaction drives it: Read what is left,
// Write the request, then WaitForData and Read until the whole answer is in.
Result TransportOnly(const QString& path, int count) {
    Result r;
    auto port = New<TSerialPortInterface>(path);
    port->SetBaudRate(kRate);
    if (!port->Open()) return r;
    QByteArray chunk, buffer;
    const long switches0 = Switches();
    const double cpu0 = CpuSeconds(RUSAGE_SELF), t0 = Seconds();
    for (int i = 0; i < count; ++i) {
        const QByteArray request = BuildFrame(TSimOptions{}.address, uint8_t(i), 0x31, {});
        port->Lock();
        port->Read(chunk);
        port->Write(request);
        QByteArray frame;
        const int64_t deadline = TickCountMs() + 1000;
        while (frame.isEmpty() && TickCountMs() < deadline) {
            if (!port->WaitForData(int(deadline - TickCountMs()))) continue;
            port->Read(chunk);
            buffer += chunk;
            frame = ExtractFrame(buffer, true);
        }
        port->Unlock();
        if (!frame.isEmpty() && ValidateFrame(frame) == 0 && uint8_t(frame[5]) == uint8_t(i)) ++r.done;
    }
    r.wall = Seconds() - t0;
    r.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    r.switches = Switches() - switches0;
    return r;
}

Result PlainClient(const QString& path, int count) {
    Result r;
    const int fd = open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return r;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    QByteArray buffer;
    char buf[512];
    const long switches0 = Switches();
    const double cpu0 = CpuSeconds(RUSAGE_SELF), t0 = Seconds();
    for (int i = 0; i < count; ++i) {
        const QByteArray request = BuildFrame(TSimOptions{}.address, uint8_t(i), 0x31, {});
        if (write(fd, request.constData(), size_t(request.size())) != request.size()) break;
        QByteArray frame;
        while (frame.isEmpty()) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            buffer.append(buf, n);
            frame = ExtractFrame(buffer, true);
        }
        if (!frame.isEmpty() && ValidateFrame(frame) == 0 && uint8_t(frame[5]) == uint8_t(i)) ++r.done;
    }
    r.wall = Seconds() - t0;
    r.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    r.switches = Switches() - switches0;
    close(fd);
    return r;
}

void IdleLink(const QString& path, int seconds) {
    auto port = New<TSerialPortInterface>(path);
    port->SetBaudRate(kRate);
    if (!port->Open()) return;
    QEventLoop loop;
    const double cpu0 = CpuSeconds(RUSAGE_SELF), t0 = Seconds();
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = Seconds() - t0, cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    std::printf("open idle link, event loop running:          %.2f ms CPU in %.1f s = %.3f %% of one core "
                "(goal < 0.5 %%)\n",
                cpu * 1e3, wall, cpu / wall * 100);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    PinToCpu0();

    int master = -1, slave = -1;
    char name[PATH_MAX] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    int control[2];
    if (pipe(control) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(control[1]);
        close(slave);
        ServeModule(master, control[0]);
    }
    close(control[0]);
    close(master);
    const QString path = QString::fromLocal8Bit(name);

    QCoreApplication app(argc, argv);
    std::printf("serial link over a pseudo-terminal (%s), line set to %u bit/s, all threads and the module "
                "on CPU 0\n",
                name, kRate);

    QByteArray request, answer;
    Result viaTransport, alone, plain;
    auto keepBest = [](Result& best, const Result& r) {
        if (best.done == 0 || (r.done > 0 && r.wall / r.done < best.wall / best.done)) best = r;
    };
    for (int round = 0; round < rounds; ++round) {
        keepBest(viaTransport, ThroughTransport(path, count, request, answer));
        keepBest(alone, TransportOnly(path, count));
        keepBest(plain, PlainClient(path, count));
    }
    const int bits = int(request.size() + answer.size()) * 10;
    const double wire = bits / double(kRate);
    std::printf(
        "frames: request %lld bytes, answer %lld bytes; on a real line at %u bit/s one round trip takes at "
        "least %.3f ms = at most %.0f round trips/s (a pseudo-terminal does not pace bytes)\n",
        static_cast<long long>(request.size()), static_cast<long long>(answer.size()), kRate, wire * 1e3,
        1 / wire);
    std::printf("best of %d rounds:\n", rounds);
    Print("transport + stack + TRalvo::ReadInputs:", count, viaTransport);
    Print("transport alone (Write, WaitForData, Read):", count, alone);
    Print("plain client, blocking read/write:", count, plain);
    if (viaTransport.done > 0 && alone.done > 0 && plain.done > 0) {
        const double plainUs = plain.wall / plain.done * 1e6, plainCpu = plain.cpu / plain.done;
        std::printf("pseudo-terminal mode of this run: %s (plain client %.1f us per round trip)\n",
                    plainUs < 30 ? "fast" : "slow", plainUs);
        std::printf(
            "same run, against the plain client: transport + stack rate %.2fx, CPU %.1fx; transport alone "
            "rate %.2fx, CPU %.1fx\n",
            (viaTransport.done / viaTransport.wall) / (plain.done / plain.wall),
            viaTransport.cpu / viaTransport.done / plainCpu,
            (alone.done / alone.wall) / (plain.done / plain.wall), alone.cpu / alone.done / plainCpu);
    }
    IdleLink(path, 5);

    close(control[1]); // the module stops
    close(slave);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("module process CPU for all of the above: %.1f ms\n", CpuSeconds(RUSAGE_CHILDREN) * 1e3);
    return 0;
}
