#pragma once
// Shared pieces of the UDP tests: a plain loopback UDP peer and a bounded,
// blocking event pump.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A datagram socket on 127.0.0.1 with a port chosen by the system.
class TestUdpPeer {
public:
    TestUdpPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TestUdpPeer() { Close(); }
    TestUdpPeer(const TestUdpPeer&) = delete;
    TestUdpPeer& operator=(const TestUdpPeer&) = delete;

    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void SendTo(uint16_t port, const QByteArray& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Answers the sender of the last received datagram.
    void Reply(const QByteArray& data) { SendTo(lastFrom_, data); }

    // One datagram, or nothing after timeoutMs.
    std::optional<QByteArray> Receive(int timeoutMs = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        lastFrom_ = ntohs(from.sin_port);
        return QByteArray(buf, int(n));
    }
    uint16_t LastSenderPort() const { return lastFrom_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t lastFrom_ = 0;
};

// A loopback port where nothing listens (taken and given back at once).
inline uint16_t ClosedUdpPort() {
    TestUdpPeer p;
    return p.Port();
}

// Runs the event loop until pred holds or ms passed; blocks between events.
template <class P> bool PumpUntil(P pred, int ms = 2000) {
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(int(std::min<qint64>(20, std::max<qint64>(1, deadline.remainingTime()))));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Delivers what is already posted, without waiting.
inline void PumpPosted() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
