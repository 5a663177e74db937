/*
 * Runs the simulated module on a TCP port from a single worker thread. Start binds through the
 * endpoint, keeps the address actually bound, and launches Run. Each pass of Run ticks the module,
 * copies the worker tap's automatic messages to every client, moves due delayed answers to the
 * client they were made for, flushes output and closes clients marked dead, then polls the wake
 * pipe, the listener and every client. Clients live in a map keyed by an id that only grows, so an
 * answer delayed for a closed client finds nothing. clientCount_ mirrors the map's size for other
 * threads.
 */
#include "u_SimTcpServer.h"

#include "u_SimClock.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

TSimTcpServer::TSimTcpServer(TSimModule& module, const TSimEndpoint& endpoint)
    : module_(module), endpoint_(endpoint), worker_(module) {}

TSimTcpServer::~TSimTcpServer() {
    Stop();
}

// A second Start while running succeeds without doing anything. A failed wake pipe leaves
// listenFd_ at -1, so the check below reports its own reason.
bool TSimTcpServer::Start(QString* error) {
    if (worker_.Running()) return true;
    QString why;
    if (!worker_.Wake().IsValid())
        why = QStringLiteral("cannot create a pipe");
    else
        listenFd_ = endpoint_.Bind(SOCK_STREAM, why);
    if (listenFd_ < 0) {
        if (error) *error = why;
        return false;
    }
    // Keeps the bound socket's own address, so Endpoint() reports the real port.
    endpoint_ = TSimEndpoint::OfSocket(listenFd_);
    worker_.Launch([this] { Run(); });
    return true;
}

// Halt comes first because clients_ and delayed_ belong to the worker thread and may be cleared
// only once it has ended.
void TSimTcpServer::Stop() {
    if (!worker_.Running()) return;
    worker_.Halt();
    for (auto& [id, c] : clients_)
        close(c.fd);
    clients_.clear();
    clientCount_ = 0;
    delayed_.Clear();
    close(listenFd_);
    listenFd_ = -1;
}

TSimEndpoint TSimTcpServer::Endpoint() const {
    return endpoint_;
}

int TSimTcpServer::ClientCount() const {
    return clientCount_;
}

// The limit counts only unsent bytes, out.size() - outPos. For example, with 1,048,000 bytes
// pending, 1,000 more would pass 1,048,576, so the client is marked dead and nothing is appended.
// Run closes it on its next pass.
void TSimTcpServer::Queue(TClient& c, const QByteArray& bytes) {
    if (c.dead) return;
    if (c.out.size() - c.outPos + bytes.size() > kMaxOutput) {
        c.dead = true;
        return;
    }
    c.out.append(bytes);
}

// Sends from outPos until everything is sent or the socket is full. EAGAIN just stops the loop;
// any other error marks the client dead.
void TSimTcpServer::Flush(TClient& c) {
    while (!c.dead && c.outPos < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.constData() + c.outPos, size_t(c.out.size() - c.outPos),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outPos += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            break;
        }
    }
    // A fully sent buffer is cleared. Once more than half has been sent, the sent prefix is cut
    // off. For example, out 1000 with outPos 600 becomes 400 bytes with outPos 0, so the buffer
    // stops growing without copying on every send.
    if (c.outPos == c.out.size()) {
        c.out.clear();
        c.outPos = 0;
    } else if (c.outPos > c.out.size() / 2) {
        c.out.remove(0, c.outPos);
        c.outPos = 0;
    }
}

// Takes at most 1024 waiting connections per call, so the loop still gets to the clients. Running
// out of descriptors or memory pauses listening for 100 ms, and Run leaves the listener out of
// poll until then.
void TSimTcpServer::Accept(int64_t now) {
    for (int i = 0; i < 1024; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = now + 100;
            return;
        }
        // lastActive changes only when a client's data is read, so the client evicted is the one
        // that sent nothing for the longest time.
        if (int(clients_.size()) >= kMaxClients) {
            // Clients that went away unnoticed must not lock newcomers out.
            auto idle = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
                return a.second.lastActive < b.second.lastActive;
            });
            close(idle->second.fd);
            clients_.erase(idle);
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // nextId_ never repeats, so an answer delayed for an evicted client cannot reach the
        // newcomer.
        TClient& c = clients_[nextId_++];
        c.fd = fd;
        c.lastActive = now;
        clientCount_ = int(clients_.size());
    }
}

void TSimTcpServer::Read(uint64_t id, TClient& c, int64_t now) {
    char buf[16384];
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer closed. That, or any hard error, marks the client dead for Run to close.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.dead = true;
        return;
    }
    if (n < 0) return;
    c.lastActive = now;
    const int latency = module_.LatencyMs();
    // The splitter belongs to the client, so a frame split across reads is completed here. Delayed
    // answers carry the client's id.
    for (const QByteArray& frame : c.splitter.Push(QByteArray(buf, n))) {
        const QByteArray answer = module_.HandleFrame(frame);
        if (answer.isEmpty()) continue;
        if (latency > 0)
            delayed_.Push(now + latency, id, answer);
        else
            Queue(c, answer);
    }
}

void TSimTcpServer::Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!worker_.Stopping()) {
        module_.Tick();
        int64_t now = SimNowMs();
        if (const QByteArray autos = worker_.Tap().Take(); !autos.isEmpty())
            for (auto& [id, c] : clients_)
                Queue(c, autos);
        while (delayed_.HasDue(now)) {
            const auto item = delayed_.Pop();
            if (auto it = clients_.find(item.target); it != clients_.end()) Queue(it->second, item.bytes);
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            Flush(it->second);
            if (it->second.dead) {
                close(it->second.fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        clientCount_ = int(clients_.size());

        fds.clear();
        ids.clear();
        fds.push_back({worker_.Wake().ReadFd(), POLLIN, 0});
        // During an accept pause the listener gets fd -1, which poll ignores. The remaining pause
        // time bounds the timeout.
        const bool listening = now >= acceptPausedUntil_;
        fds.push_back({listening ? listenFd_ : -1, POLLIN, 0});
        for (auto& [id, c] : clients_) {
            // POLLOUT is asked for only while unsent bytes wait, since otherwise poll would return
            // at once on every pass.
            fds.push_back({c.fd, short(POLLIN | (c.out.size() > c.outPos ? POLLOUT : 0)), 0});
            ids.push_back(id);
        }
        const int timeout = SimPollTimeout({module_.MsUntilNextEvent(), delayed_.MsUntilDue(now),
                                            listening ? -1 : int(acceptPausedUntil_ - now)});
        if (poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR) break;
        if (worker_.Stopping()) break;
        now = SimNowMs();
        if (fds[0].revents) worker_.Wake().Drain();
        if (fds[1].revents & POLLIN) Accept(now);
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Accept may have evicted a client after the poll set was built, so each one is looked
            // up again by id.
            auto it = clients_.find(ids[i - 2]);
            if (it == clients_.end()) continue;
            TClient& c = it->second;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(it->first, c, now);
            if (fds[i].revents & POLLOUT) Flush(c);
        }
    }
}
