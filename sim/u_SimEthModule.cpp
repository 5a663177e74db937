#include "u_SimEthModule.h"

#include "u_SimClock.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The four bytes of a dotted IPv4 address, first octet first; empty when it is none.
QByteArray AddressBytes(const QString& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1) return {};
    return QByteArray(reinterpret_cast<const char*>(&a.s_addr), 4);
}

bool IsAny(const QByteArray& ip) {
    return ip == QByteArray(4, '\0');
}

} // namespace

TSimEthModule::TSimEthModule(TSimModule& module, const TSimEndpoint& cfg, const TSimEthOptions& options)
    : module_(module), cfgRequested_(cfg), options_(options) {}

TSimEthModule::~TSimEthModule() {
    Stop();
}

void TSimEthModule::Report(const QString& line) {
    if (reporter_) reporter_(line);
}

int TSimEthModule::BindConfig(const QString& host, QString& why) const {
    TSimEndpoint e = cfgRequested_;
    e.host = host;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cfg_.port != 0) e.port = cfg_.port; // moving keeps the port
    }
    return e.Bind(SOCK_DGRAM, why);
}

bool TSimEthModule::Start(QString* error) {
    if (thread_.joinable()) return true;
    QString why;
    const QByteArray cfgIp = AddressBytes(cfgRequested_.host);
    if (cfgIp.isEmpty()) why = QStringLiteral("not an IPv4 address: %1").arg(cfgRequested_.host);
    QByteArray unitIp = cfgIp;
    if (why.isEmpty() && !options_.unitIp.isEmpty()) {
        unitIp = AddressBytes(options_.unitIp);
        if (unitIp.isEmpty()) why = QStringLiteral("not an IPv4 address: %1").arg(options_.unitIp);
    }
    if (why.isEmpty() && !wake_.IsValid()) why = QStringLiteral("cannot create a pipe");
    if (why.isEmpty()) fd_ = BindConfig(cfgRequested_.host, why);
    if (fd_ < 0) {
        if (error) *error = why;
        return false;
    }
    wildcard_ = IsAny(cfgIp);
    {
        std::lock_guard<std::mutex> g(lock_);
        cfg_ = TSimEndpoint::OfSocket(fd_);
        records_ = std::make_unique<TSimEthRecords>(options_, unitIp, uint16_t(options_.unitPort));
        restarting_ = false;
    }
    Report(QStringLiteral("listening cfg ") + ConfigEndpoint().ToString());
    StartData(true);
    {
        std::lock_guard<std::mutex> g(lock_);
        // The module's own data port when none was asked for.
        if (options_.unitPort == 0 && data_.port != 0) {
            QByteArray r0 = records_->Record(0);
            r0[3] = char(0xC0);
            r0[24] = char(data_.port & 0xFF);
            r0[25] = char(data_.port >> 8);
            records_->Handle(r0);
        }
        appliedIp_ = records_->UnitIP();
        appliedPort_ = records_->UnitPort();
        appliedMode_ = records_->Mode();
    }
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void TSimEthModule::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        wake_.Signal();
        thread_.join();
    }
    StopData();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

TSimEndpoint TSimEthModule::ConfigEndpoint() const {
    std::lock_guard<std::mutex> g(lock_);
    return cfg_;
}

TSimEndpoint TSimEthModule::DataEndpoint() const {
    std::lock_guard<std::mutex> g(lock_);
    return data_;
}

bool TSimEthModule::DataIsUdp() const {
    std::lock_guard<std::mutex> g(lock_);
    return dataUdp_;
}

bool TSimEthModule::Restarting() const {
    std::lock_guard<std::mutex> g(lock_);
    return restarting_;
}

TSimEthRecords TSimEthModule::Records() const {
    std::lock_guard<std::mutex> g(lock_);
    return *records_;
}

void TSimEthModule::StartData(bool initial) {
    QByteArray ip;
    uint16_t port = 0;
    uint8_t mode = 0;
    QString cfgHost;
    QString ipText;
    {
        std::lock_guard<std::mutex> g(lock_);
        ip = records_->UnitIP();
        ipText = records_->UnitIPText();
        port = records_->UnitPort();
        mode = records_->Mode();
        cfgHost = cfg_.host;
        data_ = {};
        data_.port = 0;
    }
    if (mode != 0 && mode != 2) return; // TCP client and WEB serve nothing here
    if (port == 0 && !initial) return;  // a module cannot listen on port 0
    // The module's own address when this host has it, else where the configuration listens.
    QStringList hosts;
    if (!IsAny(ip)) hosts << ipText;
    if (!hosts.contains(cfgHost)) hosts << cfgHost;
    QString why;
    for (const QString& host : hosts) {
        TSimEndpoint e;
        e.host = host;
        e.port = port;
        if (mode == 0) {
            auto s = std::make_unique<TSimTcpServer>(module_, e);
            if (!s->Start(&why)) continue;
            std::lock_guard<std::mutex> g(lock_);
            data_ = s->Endpoint();
            dataUdp_ = false;
            tcp_ = std::move(s);
        } else {
            auto s = std::make_unique<TSimUdpServer>(module_, e);
            if (!s->Start(&why)) continue;
            std::lock_guard<std::mutex> g(lock_);
            data_ = s->Endpoint();
            dataUdp_ = true;
            udp_ = std::move(s);
        }
        Report(QStringLiteral("listening %1 %2").arg(mode == 0 ? "tcp" : "udp", DataEndpoint().ToString()));
        return;
    }
    Report(QStringLiteral("cannot open the data channel: %1").arg(why));
}

void TSimEthModule::StopData() {
    // Stopped outside the lock: a server's thread may be reporting meanwhile.
    std::unique_ptr<TSimTcpServer> tcp;
    std::unique_ptr<TSimUdpServer> udp;
    {
        std::lock_guard<std::mutex> g(lock_);
        tcp = std::move(tcp_);
        udp = std::move(udp_);
        data_ = {};
        data_.port = 0;
    }
    tcp.reset();
    udp.reset();
}

void TSimEthModule::Apply() {
    QByteArray ip;
    uint16_t port = 0;
    uint8_t mode = 0;
    QString ipText;
    {
        std::lock_guard<std::mutex> g(lock_);
        ip = records_->UnitIP();
        port = records_->UnitPort();
        mode = records_->Mode();
        ipText = records_->UnitIPText();
    }
    if (ip == appliedIp_ && port == appliedPort_ && mode == appliedMode_) return;
    if (ip != appliedIp_ && !wildcard_ && !IsAny(ip)) {
        QString why;
        const int fd = BindConfig(ipText, why);
        if (fd >= 0) {
            // The answer to the set that got us here still leaves from the old address.
            retired_ = fd_;
            fd_ = fd;
            {
                std::lock_guard<std::mutex> g(lock_);
                cfg_ = TSimEndpoint::OfSocket(fd_);
            }
            Report(QStringLiteral("listening cfg ") + ConfigEndpoint().ToString());
        } else {
            Report(QStringLiteral("cannot take the address %1 (%2); configuration stays at %3")
                       .arg(ipText, why, ConfigEndpoint().ToString()));
        }
    }
    StopData();
    if (mode != appliedMode_) {
        std::lock_guard<std::mutex> g(lock_);
        restarting_ = true;
        restartUntil_ = SimNowMs() + options_.restartMs;
    }
    appliedIp_ = ip;
    appliedPort_ = port;
    appliedMode_ = mode;
    if (Restarting())
        Report(QStringLiteral("restarting"));
    else
        StartData();
}

void TSimEthModule::Receive() {
    static thread_local char buf[65536];
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const ssize_t n =
            recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &length);
        if (n < 0) return;
        if (Restarting()) continue; // off the network meanwhile
        bool batchEnd = false;
        QByteArray answer;
        {
            std::lock_guard<std::mutex> g(lock_);
            answer = records_->Handle(QByteArray(buf, n), &batchEnd);
        }
        const int replyFd = fd_;
        if (batchEnd) Apply();
        if (!answer.isEmpty())
            sendto(replyFd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&peer), length);
        if (retired_ >= 0) {
            close(retired_);
            retired_ = -1;
            return; // the rest waits on the new socket
        }
    }
}

void TSimEthModule::Run() {
    while (!stop_) {
        int timeout = -1;
        if (Restarting()) {
            const int64_t left = restartUntil_ - SimNowMs();
            if (left <= 0) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    restarting_ = false;
                }
                StartData();
                continue;
            }
            timeout = int(left);
        }
        pollfd fds[2] = {{wake_.ReadFd(), POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(fds, 2, SimPollTimeout({timeout})) < 0 && errno != EINTR) break;
        if (stop_) break;
        if (fds[0].revents) wake_.Drain();
        if (fds[1].revents & (POLLIN | POLLERR)) Receive();
    }
}
