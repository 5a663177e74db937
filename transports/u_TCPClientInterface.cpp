#include "u_TCPClientInterface.h"

#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_HostLookup.h"
#include "u_TransportDialogs.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kOpenLimitMs = 1500;

} // namespace

TTCPClientInterface::TTCPClientInterface(const QString& host, uint16_t port) : host_(host), port_(port) {}

TTCPClientInterface::~TTCPClientInterface() {
    if (connected_) ::shutdown(fd_, SHUT_RDWR);
    DropSocket();
}

QString TTCPClientInterface::GetName() {
    return QStringLiteral("TCPC ") + host_ + QLatin1Char(':') + QString::number(port_);
}

QString TTCPClientInterface::GetParams() {
    return QStringLiteral("Host=") + host_ + QStringLiteral(";Port=") + QString::number(port_);
}

void TTCPClientInterface::SetHost(const QString& host) {
    if (connected_ || fd_ >= 0)
        throw ERalvoError(QStringLiteral("Can't change host while the socket is open."));
    host_ = host;
    DoParamsChanged();
}

void TTCPClientInterface::SetPort(uint32_t port) {
    if (connected_ || fd_ >= 0)
        throw ERalvoError(QStringLiteral("Can't change port while the socket is open."));
    port_ = uint16_t(port & 0xFFFF);
    DoParamsChanged();
}

void TTCPClientInterface::SetParams(const QString& text) {
    const TNameValueLines lines(text);
    const bool wasActive = GetActive();
    SetActive(false);
    QString v;
    if (lines.Find(QStringLiteral("host"), v)) host_ = v;
    if (lines.Find(QStringLiteral("port"), v)) port_ = uint16_t(ConvertDecimal(v) & 0xFFFF);
    SetActive(wasActive);
    DoParamsChanged();
}

bool TTCPClientInterface::Setup() {
    QString host = host_;
    uint16_t port = port_;
    const auto edit = TransportDialogs().editTcp;
    if (!edit || !edit(QStringLiteral("Nastavení TCP"), host, port)) return false;
    // Like SetHost/SetPort, refused with an error while connected.
    if (connected_ || fd_ >= 0)
        throw ERalvoError(QStringLiteral("Can't change host while the socket is open."));
    host_ = host;
    port_ = port;
    DoParamsChanged();
    return true;
}

void TTCPClientInterface::SetEnabled(bool enabled) {
    TSockClientCoreInterface::SetEnabled(enabled);
    if (!enabled) Close();
}

int TTCPClientInterface::GetLocalPort() {
    if (fd_ < 0) return -1;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

void TTCPClientInterface::DropSocket() {
    readNotifier_.reset();
    writeNotifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
    pendingConnect_ = false;
}

void TTCPClientInterface::StartConnect(uint32_t address) {
    DropSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = address;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)); // frames are tiny request/answer pairs
    const int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno != EINPROGRESS) {
        DropSocket();
        return;
    }
    pendingConnect_ = true;
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { OnWritable(); });
    if (rc == 0) OnWritable();
}

void TTCPClientInterface::OnWritable() {
    if (!pendingConnect_) return;
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        connecting_ = false; // error event: silenced, Open sees the failure
        DropSocket();
        return;
    }
    pendingConnect_ = false;
    writeNotifier_.reset();
    readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
    OnConnected();
}

void TTCPClientInterface::OnConnected() {
    connected_ = true;
    connecting_ = false;
    DoOpened();
}

void TTCPClientInterface::OnDisconnected() {
    connecting_ = false;
    DropSocket();
    DoClosed();
}

bool TTCPClientInterface::PeerClosed() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void TTCPClientInterface::OnReadable() {
    if (fd_ < 0) return;
    if (InCount() == 0) {
        if (PeerClosed()) OnDisconnected();
        return;
    }
    // Level-triggered: stay quiet until someone reads, or an unread byte
    // would wake the event loop again and again.
    if (readNotifier_) readNotifier_->setEnabled(false);
    DoDataReceived();
}

bool TTCPClientInterface::Open() {
    if (connected_) return true;
    if (connecting_) return false;
    connecting_ = true;
    bool result = false;
    try {
        const int64_t start = TickCountMs();
        // The name is looked up on a thread of its own, so that a name server
        // that does not answer cannot hold this thread past the open's bound.
        THostLookup lookup(host_, resolver_);
        THostLookup::TState name = THostLookup::Pending;
        while (connecting_ && TickCountMs() - start < kOpenLimitMs) {
            name = lookup.Wait(int(std::clamp<int64_t>(kOpenLimitMs - (TickCountMs() - start), 0, 10)));
            if (name != THostLookup::Pending) break;
            QCoreApplication::processEvents();
        }
        // A name that cannot be resolved is the error event: nothing to report.
        if (name == THostLookup::Resolved && connecting_) StartConnect(lookup.Address());
        // Until connected, the error event (which drops the socket) or the bound.
        while (fd_ >= 0 && connecting_ && !connected_ && TickCountMs() - start < kOpenLimitMs) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
            QCoreApplication::processEvents();
        }
        result = connected_;
    } catch (...) {
        result = false;
    }
    if (!result && !connected_) DropSocket();
    connecting_ = false;
    return result;
}

bool TTCPClientInterface::Close() {
    std::lock_guard g(lock_);
    connecting_ = false; // an Open waiting further up the stack gives up
    if (fd_ >= 0) {
        const bool was = connected_;
        DropSocket();
        if (was) DoClosed();
    }
    return !connected_;
}

int TTCPClientInterface::Write(const QByteArray& data) {
    LogSent(data);
    std::lock_guard g(lock_);
    if (connected_) {
        qsizetype sent = 0;
        int rounds = 0;
        while (sent < data.size() && rounds++ < 100) {
            const ssize_t n = ::send(fd_, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 20);
            } else {
                break; // errors are silenced; a lost peer shows up as closed
            }
        }
    }
    return int(data.size());
}

int TTCPClientInterface::InCount() {
    if (fd_ < 0) return 0;
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return n;
}

void TTCPClientInterface::Read(QByteArray& data) {
    data.clear();
    std::lock_guard g(lock_);
    if (fd_ >= 0) {
        // Everything waiting, taken without asking for the count first: one
        // system call in the common case of a small answer.
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got <= 0) break;
            data.append(chunk, got);
            if (size_t(got) < sizeof chunk) break;
        }
    }
    if (readNotifier_) readNotifier_->setEnabled(true);
    LogReceived(data);
}

bool TTCPClientInterface::WaitForData(int timeoutMs) {
    if (fd_ < 0 || !connected_) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, std::max(timeoutMs, 0)) <= 0) return false;
    // Plain readability means bytes; only a hang-up needs a closer look.
    if (!(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return (p.revents & POLLIN) != 0;
    if (InCount() > 0) return true;
    // Readable without bytes: the peer has gone. Wake the owner's event loop
    // to report it; the waiting loop sees an inactive link.
    if (PeerClosed()) {
        readNotifier_.reset();
        connected_ = false;
        // Queued on this (the owner's) thread: its event dispatcher lives here.
        if (QObject* home = QAbstractEventDispatcher::instance())
            QMetaObject::invokeMethod(
                home,
                [this, self = ICommunicationInterfacePtr(this)] {
                    if (fd_ >= 0) OnDisconnected();
                },
                Qt::QueuedConnection);
    }
    return false;
}
