/*
 * Runs the simulated module on a UDP socket from a worker thread. Each datagram is split into
 * frames on its own, and every answer goes to that datagram's sender, either at once or through
 * the delay queue, which stores the sender's address. Automatic messages go to lastSender_, the
 * last peer whose datagram held a frame.
 */
#include "u_SimUdpServer.h"

#include "u_SimClock.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

TSimUdpServer::TSimUdpServer(TSimModule& module, const TSimEndpoint& endpoint)
    : module_(module), endpoint_(endpoint), worker_(module) {}

TSimUdpServer::~TSimUdpServer() {
    Stop();
}

bool TSimUdpServer::Start(QString* error) {
    if (worker_.Running()) return true;
    QString why;
    if (!worker_.Wake().IsValid())
        why = QStringLiteral("cannot create a pipe");
    else
        fd_ = endpoint_.Bind(SOCK_DGRAM, why);
    if (fd_ < 0) {
        if (error) *error = why;
        return false;
    }
    endpoint_ = TSimEndpoint::OfSocket(fd_);
    worker_.Launch([this] { Run(); });
    return true;
}

void TSimUdpServer::Stop() {
    if (!worker_.Running()) return;
    worker_.Halt();
    delayed_.Clear();
    // Cleared so that a restarted server sends no automatic messages to a peer from before.
    lastSender_ = {};
    close(fd_);
    fd_ = -1;
}

TSimEndpoint TSimUdpServer::Endpoint() const {
    return endpoint_;
}

void TSimUdpServer::SendTo(const TPeer& peer, const QByteArray& bytes) {
    // Datagrams may be lost; a full socket buffer just loses this one.
    sendto(fd_, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&peer.address), peer.length);
}

void TSimUdpServer::Receive(int64_t now) {
    // The buffer is static and thread_local to keep 64 KiB off the stack. A larger datagram
    // arrives truncated.
    static thread_local char buf[65536];
    const int latency = module_.LatencyMs();
    // Reads at most 64 datagrams per call, so a flood cannot keep Run from ticking the module. Any
    // error, including EAGAIN, ends the call.
    for (int i = 0; i < 64; ++i) {
        TPeer peer;
        peer.length = sizeof peer.address;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer.address), &peer.length);
        if (n < 0) return;
        TSimFrameSplitter splitter; // nothing carries over from one datagram to the next
        const QList<QByteArray> frames = splitter.Push(QByteArray(buf, n));
        // Only a datagram that held a frame changes where automatic messages go, so noise from
        // another peer does not take them over.
        if (!frames.isEmpty()) lastSender_ = peer;
        for (const QByteArray& frame : frames) {
            const QByteArray answer = module_.HandleFrame(frame);
            if (answer.isEmpty()) continue;
            if (latency > 0)
                delayed_.Push(now + latency, peer, answer);
            else
                SendTo(peer, answer);
        }
    }
}

void TSimUdpServer::Run() {
    while (!worker_.Stopping()) {
        module_.Tick();
        int64_t now = SimNowMs();
        // Before any request has arrived, length is 0 and the automatic bytes are still taken, so
        // they are dropped.
        if (const QByteArray autos = worker_.Tap().Take(); !autos.isEmpty() && lastSender_.length > 0)
            SendTo(lastSender_, autos);
        while (delayed_.HasDue(now)) {
            const auto item = delayed_.Pop();
            SendTo(item.target, item.bytes);
        }
        pollfd fds[2] = {{worker_.Wake().ReadFd(), POLLIN, 0}, {fd_, POLLIN, 0}};
        const int timeout = SimPollTimeout({module_.MsUntilNextEvent(), delayed_.MsUntilDue(now)});
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (worker_.Stopping()) break;
        now = SimNowMs();
        if (fds[0].revents) worker_.Wake().Drain();
        if (fds[1].revents & (POLLIN | POLLERR)) Receive(now); // reading clears a pending error
    }
}
