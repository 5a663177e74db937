#include "u_NetOps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NetOps {

namespace {

// Closes the descriptor it owns on every way out.
struct TFd {
    int fd = -1;
    explicit TFd(int f) : fd(f) {}
    ~TFd() {
        if (fd >= 0) ::close(fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

struct TNeighbourRequest {
    nlmsghdr header;
    ndmsg neighbour;
    char attributes[64];
};

void AddAttribute(nlmsghdr& header, std::size_t capacity, unsigned short type, const void* data,
                  std::size_t length) {
    const std::size_t at = NLMSG_ALIGN(header.nlmsg_len);
    const std::size_t size = RTA_LENGTH(length);
    if (at + RTA_ALIGN(size) > capacity) return; // the callers' buffers are sized for their attributes
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(size);
    std::memcpy(RTA_DATA(attribute), data, length);
    header.nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(size));
}

int NeighbourChange(uint16_t type, uint16_t flags, int ifindex, uint32_t address, const uint8_t* mac) {
    TNeighbourRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    request.header.nlmsg_seq = 1;
    request.neighbour.ndm_family = AF_INET;
    request.neighbour.ndm_ifindex = ifindex;
    request.neighbour.ndm_state = NUD_PERMANENT;
    AddAttribute(request.header, sizeof request, NDA_DST, &address, sizeof address);
    if (mac) AddAttribute(request.header, sizeof request, NDA_LLADDR, mac, 6);
    return NetlinkTalk(&request, request.header.nlmsg_len);
}

// The interface's address to send from: one in the target's subnet, else its first.
uint32_t SourceAddressFor(const char* name, uint32_t target) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    uint32_t first = 0, inSubnet = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::strcmp(a->ifa_name, name) != 0)
            continue;
        const uint32_t own = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        const uint32_t mask =
            a->ifa_netmask ? reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0;
        if (!first) first = own;
        if (!inSubnet && (own & mask) == (target & mask)) inSubnet = own;
    }
    ::freeifaddrs(list);
    return inSubnet ? inSubnet : first;
}

struct TArpPacket {
    arphdr header;
    uint8_t senderMac[6];
    uint8_t senderIp[4];
    uint8_t targetMac[6];
    uint8_t targetIp[4];
} __attribute__((packed));

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
int HexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

} // namespace

bool HasCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if (capability < 0 || capability >= 64) return false;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

int NetlinkTalk(const void* request, std::size_t length,
                const std::function<void(const nlmsghdr*)>& onMessage) {
    TFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.fd < 0) return errno;
    // The kernel answers at once; the limit only keeps a broken answer from holding us.
    timeval limit{3, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;

    std::vector<char> storage(64 * 1024); // operator new aligns it for nlmsghdr
    char* buffer = storage.data();
    for (int reads = 0; reads < 100000; ++reads) {
        const ssize_t got = ::recv(sock.fd, buffer, storage.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        if (got == 0) return EPROTO;
        int left = static_cast<int>(got);
        for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(msg, left);
             msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way carries its error here.
                if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    const int error = *static_cast<const int*>(NLMSG_DATA(msg));
                    if (error < 0) return -error;
                }
                return 0;
            }
            if (msg->nlmsg_type == NLMSG_ERROR) {
                if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error; // 0 is the acknowledgement
            }
            if (msg->nlmsg_type == NLMSG_NOOP) continue;
            if (onMessage) onMessage(msg);
        }
    }
    return EPROTO;
}

int AddPermanentNeighbour(int ifindex, uint32_t address, const uint8_t mac[6]) {
    // Replacing lets an entry that traffic created meanwhile become the permanent one.
    return NeighbourChange(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, ifindex, address, mac);
}

int DeleteNeighbour(int ifindex, uint32_t address) {
    return NeighbourChange(RTM_DELNEIGH, 0, ifindex, address, nullptr);
}

int ArpRequest(int ifindex, uint32_t target, uint32_t source, uint8_t mac[6], int timeoutMs) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return errno;

    TFd sock(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (sock.fd < 0) return errno;
    ifreq request{};
    std::memcpy(request.ifr_name, name, sizeof name);
    if (::ioctl(sock.fd, SIOCGIFFLAGS, &request) != 0) return errno;
    if (!(request.ifr_flags & IFF_UP)) return ENETDOWN;
    if (::ioctl(sock.fd, SIOCGIFHWADDR, &request) != 0) return errno;
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return EOPNOTSUPP; // no ARP on loopback and the like
    uint8_t own[6];
    std::memcpy(own, request.ifr_hwaddr.sa_data, 6);

    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ARP);
    local.sll_ifindex = ifindex;
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;

    if (!source) source = SourceAddressFor(name, target);
    TArpPacket ask{};
    ask.header.ar_hrd = htons(ARPHRD_ETHER);
    ask.header.ar_pro = htons(ETH_P_IP);
    ask.header.ar_hln = 6;
    ask.header.ar_pln = 4;
    ask.header.ar_op = htons(ARPOP_REQUEST);
    std::memcpy(ask.senderMac, own, 6);
    std::memcpy(ask.senderIp, &source, 4);
    std::memcpy(ask.targetIp, &target, 4);
    sockaddr_ll everyone = local;
    everyone.sll_halen = 6;
    std::memset(everyone.sll_addr, 0xFF, 6);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    auto nextSend = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return EHOSTUNREACH;
        if (now >= nextSend) {
            if (::sendto(sock.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&everyone),
                         sizeof everyone) < 0)
                return errno;
            nextSend = now + std::chrono::milliseconds(500);
        }
        const auto until = std::min(deadline, nextSend);
        const int waitMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd p{sock.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, std::max(waitMs, 0));
        if (ready < 0 && errno != EINTR) return errno;
        if (ready <= 0) continue;
        for (int i = 0; i < 64; ++i) { // drain what is there without blocking
            TArpPacket answer{};
            const ssize_t got = ::recv(sock.fd, &answer, sizeof answer, MSG_DONTWAIT);
            if (got < 0) break;
            if (got < static_cast<ssize_t>(sizeof answer) || answer.header.ar_hrd != htons(ARPHRD_ETHER) ||
                answer.header.ar_pro != htons(ETH_P_IP) || answer.header.ar_hln != 6 ||
                answer.header.ar_pln != 4 || answer.header.ar_op != htons(ARPOP_REPLY) ||
                std::memcmp(answer.senderIp, &target, 4) != 0)
                continue;
            std::memcpy(mac, answer.senderMac, 6);
            return 0;
        }
    }
}

bool ValidInterfaceName(const char* text) {
    if (!text) return false;
    const std::size_t length = std::strlen(text);
    if (length == 0 || length >= IF_NAMESIZE || text[0] == '-') return false;
    if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) return false;
    return std::all_of(text, text + length, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

bool ParseUnicastIPv4(const char* text, uint32_t& address) {
    if (!text) return false;
    uint8_t octets[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return false;
        const char* start = p;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9' && p - start < 4)
            value = value * 10 + unsigned(*p++ - '0');
        const auto digits = p - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && *start == '0')) return false;
        octets[i] = static_cast<uint8_t>(value);
    }
    if (*p != '\0') return false;
    if (octets[0] == 0 || octets[0] == 127 || octets[0] >= 224) return false;
    std::memcpy(&address, octets, 4);
    return true;
}

bool ParseUnicastMAC(const char* text, uint8_t mac[6]) {
    if (!text || std::strlen(text) != 17) return false;
    const char separator = text[2];
    if (separator != ':' && separator != '-') return false;
    uint8_t bytes[6];
    for (int i = 0; i < 6; ++i) {
        const char* pair = text + i * 3;
        if (!IsHex(pair[0]) || !IsHex(pair[1])) return false;
        if (i < 5 && pair[2] != separator) return false;
        bytes[i] = static_cast<uint8_t>(HexValue(pair[0]) * 16 + HexValue(pair[1]));
    }
    if (bytes[0] & 1) return false; // multicast and broadcast
    if (std::all_of(bytes, bytes + 6, [](uint8_t b) { return b == 0; })) return false;
    std::memcpy(mac, bytes, 6);
    return true;
}

std::string MACText(const uint8_t mac[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

} // namespace NetOps
