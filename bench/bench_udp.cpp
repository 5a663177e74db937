// Round trips of a ReadInputs exchange (request 0x31 and its answer) over
// loopback UDP: through the UDP client transport, and with a plain blocking
// socket doing the same byte exchange, against the same peer thread. The
// whole process is pinned to CPU 0, so both ends share one processor.

#include "u_SimModule.h"
#include "u_UDPClientInterface.h"
#include "uiTesselStack.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBatch = 1000;
constexpr int kBatches = 100;

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// All threads of the process: client, transport threads and the peer.
double ProcessCpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Context switches of all threads of the process, voluntary and not.
long Switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Answers every datagram with the module's answer to the request.
class Peer {
public:
    explicit Peer(QByteArray answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    void Run() {
        char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            ::sendto(fd_, answer_.constData(), size_t(answer_.size()), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
        }
    }

    QByteArray answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Figures {
    double seconds = 0, cpu = 0;
    long rounds = 0, failures = 0, switches = 0;
};

// One client kind: sets up once, then runs batches of exchanges.
class PlainClient {
public:
    explicit PlainClient(uint16_t port) : buf_(65536) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~PlainClient() { ::close(fd_); }
    bool Exchange(const QByteArray& request, qsizetype answerSize) {
        ::send(fd_, request.constData(), size_t(request.size()), 0);
        qsizetype got = 0;
        while (got < answerSize) {
            const ssize_t n = ::recv(fd_, buf_.data() + got, buf_.size() - size_t(got), 0);
            if (n <= 0) break;
            got += n;
        }
        return got == answerSize;
    }

private:
    int fd_ = -1;
    std::vector<char> buf_;
};

class TransportClient {
public:
    explicit TransportClient(uint16_t port)
        : udp_(New<TUDPClientInterface>(QStringLiteral("127.0.0.1"), port)) {
        udp_->Open();
    }
    ~TransportClient() {
        udp_->Close();
        QCoreApplication::sendPostedEvents();
    }
    bool Exchange(const QByteArray& request, qsizetype answerSize) {
        udp_->Write(request);
        answer_.clear();
        while (answer_.size() < answerSize && udp_->WaitForData(1000)) {
            udp_->Read(chunk_);
            answer_ += chunk_;
        }
        // The notifications of this exchange, as the event loop would deliver them.
        QCoreApplication::sendPostedEvents();
        return answer_.size() == answerSize;
    }

private:
    TIntfPtr<TUDPClientInterface> udp_;
    QByteArray answer_, chunk_;
};

template <class Client>
void RunBatch(Client& client, const QByteArray& request, qsizetype answerSize, int rounds, Figures& f) {
    const long s0 = Switches();
    const double t0 = Now(), c0 = ProcessCpu();
    for (int i = 0; i < rounds; ++i)
        if (!client.Exchange(request, answerSize)) ++f.failures;
    f.seconds += Now() - t0;
    f.cpu += ProcessCpu() - c0;
    f.switches += Switches() - s0;
    f.rounds += rounds;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-22s %10.0f round trips/s   %7.2f us CPU/round trip   %5.2f context switches/round trip   "
                "%ld failed\n",
                name, f.rounds / f.seconds, f.cpu / double(f.rounds) * 1e6,
                double(f.switches) / double(f.rounds), f.failures);
}

} // namespace

int main(int argc, char** argv) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity");
    QCoreApplication app(argc, argv);

    TSimModule module;
    const QByteArray request = BuildFrame(module.Options().address, 1, 0x31, {});
    const QByteArray answer = module.HandleFrame(request);
    if (answer.isEmpty()) {
        std::printf("the simulated module gave no answer\n");
        return 1;
    }
    Peer peer(answer);
    PlainClient plain(peer.Port());
    TransportClient transport(peer.Port());
    // Short alternating batches, so that both clients meet the same load of
    // the machine.
    // An argument "plain" or "transport" runs only that client, for profiling one of them.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool runPlain = only != QLatin1String("transport"), runTransport = only != QLatin1String("plain");
    Figures warm, p, t;
    if (runPlain) RunBatch(plain, request, answer.size(), kBatch, warm);
    if (runTransport) RunBatch(transport, request, answer.size(), kBatch, warm);
    for (int b = 0; b < kBatches; ++b) {
        if (runPlain) RunBatch(plain, request, answer.size(), kBatch, p);
        if (runTransport) RunBatch(transport, request, answer.size(), kBatch, t);
    }
    std::printf("ReadInputs over loopback UDP: %d-byte request, %d-byte answer, %d round trips each, CPU 0\n",
                int(request.size()), int(answer.size()), kBatch * kBatches);
    if (runPlain) Print("plain blocking socket", p);
    if (runTransport) Print("UDP client transport", t);
    if (runPlain && runTransport)
        std::printf("transport / plain rate: %.2f\n", (t.rounds / t.seconds) / (p.rounds / p.seconds));
    return 0;
}
