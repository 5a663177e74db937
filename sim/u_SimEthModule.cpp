/*
 * Runs a simulated Ethernet module on its own thread, with a UDP configuration socket, an optional
 * packet socket on a named interface, and a data channel served by a TCP or UDP server around the
 * shared TSimModule. Start validates the addresses, binds, builds the records, opens the data
 * channel and launches Run, which polls the wake pipe and both sockets. Each datagram goes through
 * Take to the records under lock_. When a set batch ends, Apply compares the records with the
 * applied values and moves the configuration socket, gives the address to the interface, and
 * reopens the data channel or schedules a restart. lock_ guards only what accessors read from
 * other threads.
 */
#include "u_SimEthModule.h"

#include "u_SimClock.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The four bytes of a dotted IPv4 address, first octet first; empty when it is none.
QByteArray AddressBytes(const QString& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1) return {};
    return QByteArray(reinterpret_cast<const char*>(&a.s_addr), 4);
}

// True only for four zero bytes; an empty array does not count as any.
bool IsAny(const QByteArray& ip) {
    return ip == QByteArray(4, '\0');
}

// Whether this host has the IPv4 address (network order).
bool IsLocalAddress(uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address;
    freeifaddrs(list);
    return found;
}

// The first IPv4 address of an interface (4 bytes, first octet first); empty when it has none.
QByteArray InterfaceAddress(const QString& iface) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    QByteArray found;
    for (ifaddrs* i = list; i && found.isEmpty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && iface == QString::fromLocal8Bit(i->ifa_name))
            found = QByteArray(reinterpret_cast<const char*>(
                                   &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                               4);
    freeifaddrs(list);
    return found;
}

// A packet socket taking the IPv4 packets of one interface; -1 (why filled) on failure.
int OpenPacketSocket(const QString& iface, int& index, QByteArray& mac, QString& why) {
    const QByteArray name = iface.toLocal8Bit();
    index = int(if_nametoindex(name.constData()));
    // The length check keeps the copy into ifr_name below inside IFNAMSIZ, with room for the zero
    // that ifreq's zero-initialisation supplies.
    if (index == 0 || name.size() >= IFNAMSIZ) {
        why = QStringLiteral("no interface %1").arg(iface);
        return -1;
    }
    // SOCK_DGRAM on AF_PACKET strips the link header, so a received buffer starts at the IPv4
    // header; ETH_P_IP limits it to IPv4.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
        why = QStringLiteral("cannot open a packet socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return -1;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = index;
    ifreq r{};
    memcpy(r.ifr_name, name.constData(), size_t(name.size()));
    // Binding to the index confines the socket to that interface; SIOCGIFHWADDR then reads its
    // MAC, which is used when no MAC was given.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ioctl(fd, SIOCGIFHWADDR, &r) != 0) {
        why = QStringLiteral("cannot use %1: %2").arg(iface, QString::fromLocal8Bit(strerror(errno)));
        close(fd);
        return -1;
    }
    mac = QByteArray(r.ifr_hwaddr.sa_data, 6);
    return fd;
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
    // Starts from the requested endpoint, so the first bind uses the requested port, which may be
    // 0.
    TSimEndpoint e = cfgRequested_;
    e.host = host;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cfg_.port != 0) e.port = cfg_.port; // moving keeps the port
    }
    return e.Bind(SOCK_DGRAM, why);
}

bool TSimEthModule::Start(QString* error) {
    // A second Start while the thread runs does nothing and reports success.
    if (thread_.joinable()) return true;
    QString why;
    const QByteArray cfgIp = AddressBytes(cfgRequested_.host);
    // Each later check runs only while why is empty, so the first failure is the one reported.
    if (cfgIp.isEmpty()) why = QStringLiteral("not an IPv4 address: %1").arg(cfgRequested_.host);
    QByteArray unitIp = cfgIp;
    // Without an explicit unit IP, the module's own address is the configuration address.
    if (why.isEmpty() && !options_.unitIp.isEmpty()) {
        unitIp = AddressBytes(options_.unitIp);
        if (unitIp.isEmpty()) why = QStringLiteral("not an IPv4 address: %1").arg(options_.unitIp);
    }
    if (why.isEmpty() && !wake_.IsValid()) why = QStringLiteral("cannot create a pipe");
    if (why.isEmpty() && !options_.iface.isEmpty()) {
        QByteArray mac;
        packetFd_ = OpenPacketSocket(options_.iface, ifIndex_, mac, why);
        if (options_.mac.isEmpty()) options_.mac = mac;
        // On a wildcard address the module's own address is its interface's.
        if (options_.unitIp.isEmpty() && IsAny(unitIp)) {
            const QByteArray own = InterfaceAddress(options_.iface);
            if (!own.isEmpty()) unitIp = own;
        }
    }
    if (why.isEmpty()) fd_ = BindConfig(cfgRequested_.host, why);
    // fd_ is still -1 after any earlier failure, so this one check covers them all and closes a
    // packet socket opened before the failure.
    if (fd_ < 0) {
        if (packetFd_ >= 0) close(packetFd_);
        packetFd_ = -1;
        if (error) *error = why;
        return false;
    }
    wildcard_ = IsAny(cfgIp);
    // IP_PKTINFO lets Receive see each datagram's local and destination address, so a wildcard
    // socket can answer from the right source.
    if (wildcard_) {
        const int one = 1;
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Read back from the socket, so a requested port 0 becomes the port really bound.
        cfg_ = TSimEndpoint::OfSocket(fd_);
        records_ = std::make_unique<TSimEthRecords>(options_, unitIp, uint16_t(options_.unitPort));
        restarting_ = false;
    }
    Report(QStringLiteral("listening cfg ") + ConfigEndpoint().ToString());
    // initial lets a unit port of 0 open the data channel on an ephemeral port.
    StartData(true);
    {
        std::lock_guard<std::mutex> g(lock_);
        // The module's own data port when none was asked for.
        if (options_.unitPort == 0 && data_.port != 0) {
            // Written through Handle as a write of record 0 (code 0xC0), low byte first: port
            // 40000 (0x9C40) puts 0x40 at 24 and 0x9C at 25. No batchEnd pointer is passed, so
            // Apply is not triggered.
            QByteArray r0 = records_->Record(0);
            r0[3] = char(0xC0);
            r0[24] = char(data_.port & 0xFF);
            r0[25] = char(data_.port >> 8);
            records_->Handle(r0);
        }
        // These are the baseline Apply compares against, so a batch that changes nothing reopens
        // nothing.
        appliedIp_ = records_->UnitIP();
        appliedPort_ = records_->UnitPort();
        appliedMode_ = records_->Mode();
    }
    stop_ = false;
    // Cleared before the thread starts, so Run does not exit at once after an earlier Stop.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void TSimEthModule::Stop() {
    if (thread_.joinable()) {
        // The wake pipe breaks the thread out of poll, so it sees stop_ without waiting for a
        // datagram.
        stop_ = true;
        wake_.Signal();
        thread_.join();
    }
    // The data servers and sockets are released only after the join, so the thread never uses a
    // closed descriptor.
    StopData();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (packetFd_ >= 0) close(packetFd_);
    packetFd_ = -1;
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
        // Cleared first, so DataEndpoint reports port 0 on every early return below.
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
            // A server that cannot start is skipped for the next host; why keeps the last reason
            // for the report below.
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
        // DataEndpoint takes lock_ again, which is possible because the guard above has already
        // left scope.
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
    // Nothing changed since the last batch, so the channels stay as they are.
    if (ip == appliedIp_ && port == appliedPort_ && mode == appliedMode_) return;
    // A wildcard configuration socket already hears every address, and an "any" unit IP names
    // none, so in those cases the socket stays put.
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
    // The address is offered to the interface even when the configuration socket could not move.
    if (ip != appliedIp_) TakeAddress(ip);
    // Any change, including a port change alone, closes the data channel; it reopens below on the
    // new address and port.
    StopData();
    if (mode != appliedMode_) {
        std::lock_guard<std::mutex> g(lock_);
        restarting_ = true;
        // Run waits until restartUntil_ before reopening the data channel, and Take drops every
        // datagram meanwhile.
        restartUntil_ = SimNowMs() + options_.restartMs;
    }
    // Updated even when the move failed, so the same batch is not retried.
    appliedIp_ = ip;
    appliedPort_ = port;
    appliedMode_ = mode;
    if (Restarting())
        Report(QStringLiteral("restarting"));
    else
        StartData();
}

void TSimEthModule::TakeAddress(const QByteArray& ip) {
    uint32_t address = 0;
    memcpy(&address, ip.constData(), 4);
    // Acts only with a packet socket, and only for a nonzero address this host does not already
    // have.
    if (packetFd_ < 0 || address == 0 || IsLocalAddress(address)) return;
    // The address goes on an alias label of the interface, such as eth0:0. A label too long for
    // ifreq is skipped silently.
    const QByteArray label = options_.iface.toLocal8Bit() + ":0";
    ifreq r{};
    if (label.size() >= IFNAMSIZ) return;
    memcpy(r.ifr_name, label.constData(), size_t(label.size()));
    auto* a = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = address;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ioctl(fd, SIOCSIFADDR, &r) == 0;
    // INADDR_NONE is all ones, so the netmask becomes 255.255.255.255.
    a->sin_addr.s_addr = INADDR_NONE; // a host address: no route beyond it
    ok = ok && ioctl(fd, SIOCSIFNETMASK, &r) == 0;
    // errno is read before close can change it. When fd is negative, it holds the failure of
    // socket.
    const QString why = QString::fromLocal8Bit(strerror(errno));
    if (fd >= 0) close(fd);
    if (!ok)
        Report(
            QStringLiteral("cannot give %1 to %2: %3").arg(QString::fromLatin1(label), options_.iface, why));
}

void TSimEthModule::Take(const QByteArray& datagram, int replyFd, const sockaddr* peer, socklen_t peerLength,
                         uint32_t source) {
    if (Restarting()) return; // off the network meanwhile
    bool batchEnd = false;
    QByteArray answer;
    {
        std::lock_guard<std::mutex> g(lock_);
        answer = records_->Handle(datagram, &batchEnd);
    }
    // Apply runs before the answer is sent. If it moves the configuration socket, the answer still
    // leaves through replyFd, the old descriptor now held in retired_.
    if (batchEnd) Apply();
    if (answer.isEmpty()) return;
    iovec io{const_cast<char*>(answer.constData()), size_t(answer.size())};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(peer);
    m.msg_namelen = peerLength;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // A nonzero source fixes the answer's source address through ipi_spec_dst; with 0 the kernel
    // chooses it.
    if (source != 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = source;
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    sendmsg(replyFd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void TSimEthModule::Receive() {
    // One 64 KiB buffer per thread holds any UDP payload without putting that much on the stack.
    static thread_local char buf[65536];
    // At most 64 datagrams per wakeup, so the packet socket and the wake pipe get their turn in
    // Run.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer{};
        iovec io{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr m{};
        m.msg_name = &peer;
        m.msg_namelen = sizeof peer;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
        if (n < 0) return;
        // On a wildcard address the answer leaves from the address the datagram
        // reached; a broadcast is answered from the module's own address once it
        // holds one, as a module's stack does.
        uint32_t source = 0;
        // Only a wildcard socket has IP_PKTINFO on, so for any other socket no control message
        // arrives and source stays 0.
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            source = info.ipi_spec_dst.s_addr;
            uint32_t unit = 0;
            if (appliedIp_.size() == 4) memcpy(&unit, appliedIp_.constData(), 4);
            if (info.ipi_addr.s_addr == INADDR_BROADCAST && unit != 0 && IsLocalAddress(unit)) source = unit;
        }
        Take(QByteArray(buf, n), fd_, reinterpret_cast<const sockaddr*>(&peer), m.msg_namelen, source);
        // Apply moved the socket during Take. The old socket is closed only now, after the answer
        // has left through it.
        if (retired_ >= 0) {
            close(retired_);
            retired_ = -1;
            return; // the rest waits on the new socket
        }
    }
}

void TSimEthModule::ReceivePackets() {
    static thread_local uint8_t buf[65536];
    for (int i = 0; i < 64; ++i) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(packetFd_, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return;
        if (from.sll_pkttype != PACKET_HOST || size_t(n) < sizeof(iphdr)) continue; // not sent to our MAC
        iphdr ip;
        memcpy(&ip, buf, sizeof ip);
        // With ihl 5 the header is 20 bytes. total is the smaller of the bytes read and tot_len,
        // so trailing padding is ignored.
        const size_t headerLength = size_t(ip.ihl) * 4;
        const size_t total = std::min<size_t>(size_t(n), ntohs(ip.tot_len));
        // 0x3FFF covers the more-fragments flag and the fragment offset, so every fragment is
        // dropped and only whole UDP datagrams are answered.
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || headerLength < sizeof ip ||
            total < headerLength + sizeof(udphdr) || (ntohs(ip.frag_off) & 0x3FFF) != 0)
            continue;
        udphdr udp;
        memcpy(&udp, buf + headerLength, sizeof udp);
        const size_t udpLength = ntohs(udp.len);
        // Only the configuration port passes, and udp.len must fit the packet: with ihl 5, tot_len
        // 60 and udp.len 40, 20 + 40 ≤ 60 and the payload is 32 bytes.
        if (ntohs(udp.dest) != ConfigEndpoint().port || udpLength < sizeof udp ||
            headerLength + udpLength > total)
            continue;
        // An address this host has reaches the configuration socket by itself.
        if (IsLocalAddress(ip.daddr)) continue;
        // Answered from the address it was sent to, as the module's own stack would.
        const int reply = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (reply < 0) continue;
        const int one = 1;
        // IP_TRANSPARENT lets the bind below take an address this host does not have; SO_REUSEADDR
        // lets it share the configuration port.
        setsockopt(reply, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
        setsockopt(reply, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ip.daddr;
        local.sin_port = udp.dest;
        if (bind(reply, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            // If that port cannot be taken, the reply leaves from the same address on an ephemeral
            // port.
            local.sin_port = 0;
            bind(reply, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = ip.saddr;
        peer.sin_port = udp.source;
        const QByteArray payload(reinterpret_cast<const char*>(buf + headerLength + sizeof udp),
                                 qsizetype(udpLength - sizeof udp));
        // No source is passed, because the reply socket's bound address already sets it.
        Take(payload, reply, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        close(reply);
        // The answer went out on the reply socket, so a configuration socket that Apply just
        // replaced can be closed at once.
        if (retired_ >= 0) {
            close(retired_);
            retired_ = -1;
        }
    }
}

void TSimEthModule::Run() {
    while (!stop_) {
        int timeout = -1;
        if (Restarting()) {
            const int64_t left = restartUntil_ - SimNowMs();
            if (left <= 0) {
                // Back on the network only once the data channel is up again, so
                // that whoever sees the restart end finds the channel in its new mode.
                StartData();
                {
                    std::lock_guard<std::mutex> g(lock_);
                    restarting_ = false;
                }
                continue;
            }
            timeout = int(left);
        }
        pollfd fds[3] = {{wake_.ReadFd(), POLLIN, 0}, {fd_, POLLIN, 0}, {packetFd_, POLLIN, 0}};
        // The packet socket is polled only when open. An interrupted poll loops; any other poll
        // error ends the thread.
        if (poll(fds, packetFd_ >= 0 ? 3 : 2, SimPollTimeout({timeout})) < 0 && errno != EINTR) break;
        if (stop_) break;
        if (fds[0].revents) wake_.Drain();
        if (fds[1].revents & (POLLIN | POLLERR)) Receive();
        if (packetFd_ >= 0 && (fds[2].revents & (POLLIN | POLLERR))) ReceivePackets();
    }
}
