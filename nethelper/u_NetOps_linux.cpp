/*
 * Carries out the neighbour-table, capability and ARP work of the helper on Linux, talking to the
 * kernel through rtnetlink, raw capability syscalls and a packet socket. Each change is one
 * request message: a netlink header, a fixed body and attributes, sent by NetlinkTalk on a socket
 * of its own, with every answer message passed to a callback that reads the attributes through
 * ForAttributes. AddOwnNeighbour first reads the host's addresses and routes (ReadAddressView) and
 * the neighbour table (ReadNeighbourEntries), then applies the pure rules CheckEntryAddress and
 * CheckEntryRoom, and only then creates the entry exclusively. Deleting, whether on request or
 * through RemoveStaleOwnNeighbours, only touches entries that IsOwnEntry recognises by
 * kNeighbourProtocol. The argument parsers at the end need no kernel at all.
 */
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
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NetOps {

namespace {

// Closes the descriptor it owns on every way out.
struct TFd {
    // -1 means nothing to close; the constructor takes a failed socket() result as it is, so
    // callers test fd before they use it.
    int fd = -1;
    explicit TFd(int f) : fd(f) {}
    ~TFd() {
        if (fd >= 0) ::close(fd);
    }
    // Copies are deleted so that two owners can never close the same descriptor.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

// One request buffer: the header must come first, because AddAttribute writes at offsets from it
// up to sizeof request. The 64 bytes hold the largest request, 28 bytes of attributes: NDA_DST
// takes 8, NDA_LLADDR RTA_LENGTH(6)=10 padded to 12, and NDA_PROTOCOL 5 padded to 8.
struct TNeighbourRequest {
    nlmsghdr header;
    ndmsg neighbour;
    char attributes[64];
};

// Appends one attribute at the aligned end of the message and grows nlmsg_len by its padded size,
// so the next attribute also starts aligned; capacity counts bytes from the header on.
void AddAttribute(nlmsghdr& header, std::size_t capacity, unsigned short type, const void* data,
                  std::size_t length) {
    const std::size_t at = NLMSG_ALIGN(header.nlmsg_len);
    const std::size_t size = RTA_LENGTH(length);
    if (at + RTA_ALIGN(size) > capacity) return; // the callers' buffers are sized for their attributes
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + at);
    attribute->rta_type = type;
    // rta_len keeps the unpadded size and the padding is counted only in nlmsg_len: a 6-byte MAC
    // gets rta_len 10 while the message grows by 12.
    attribute->rta_len = static_cast<unsigned short>(size);
    std::memcpy(RTA_DATA(attribute), data, length);
    header.nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(size));
}

// Builds and sends one IPv4 NUD_PERMANENT entry request. With NLM_F_ACK the kernel answers with
// NLMSG_ERROR, so the result is 0 or the kernel's errno. Without a MAC only the destination goes
// out, which is the form used for deletes.
int NeighbourChange(uint16_t type, uint16_t flags, int ifindex, uint32_t address, const uint8_t* mac) {
    TNeighbourRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    // NetlinkTalk opens a fresh socket for each request and does not compare sequence numbers, so
    // a constant is enough.
    request.header.nlmsg_seq = 1;
    request.neighbour.ndm_family = AF_INET;
    request.neighbour.ndm_ifindex = ifindex;
    // Together with the protocol mark below, this permanent state is what IsOwnEntry later
    // requires.
    request.neighbour.ndm_state = NUD_PERMANENT;
    AddAttribute(request.header, sizeof request, NDA_DST, &address, sizeof address);
    if (mac) {
        AddAttribute(request.header, sizeof request, NDA_LLADDR, mac, 6);
        // The mark that IsOwnEntry, DeleteOwnNeighbour and RemoveStaleOwnNeighbours look for; an
        // entry added without it is never treated as ours.
        AddAttribute(request.header, sizeof request, NDA_PROTOCOL, &kNeighbourProtocol, 1);
    }
    return NetlinkTalk(&request, request.header.nlmsg_len);
}

// The kernel finds the entry to delete by interface and destination alone, so no MAC or mark is
// sent.
int DeleteEntry(int ifindex, uint32_t address) {
    return NeighbourChange(RTM_DELNEIGH, 0, ifindex, address, nullptr);
}

// Asks for a dump of the type; body is its fixed header, whose family says what is dumped.
template <typename THeader>
int Dump(uint16_t type, const THeader& body, const std::function<void(const nlmsghdr*)>& onMessage) {
    // Header and body laid out back to back; nlmsg_len covers only the two, so any trailing struct
    // padding is not sent.
    struct {
        nlmsghdr header;
        THeader body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(THeader));
    request.header.nlmsg_type = type;
    // A dump ends with NLMSG_DONE rather than an acknowledgement, and NetlinkTalk takes that as
    // success.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body = body;
    return NetlinkTalk(&request, request.header.nlmsg_len, onMessage);
}

// Calls onAttribute for every attribute that follows a fixed header of the given size.
void ForAttributes(const nlmsghdr* msg, std::size_t headerSize,
                   const std::function<void(const rtattr*)>& onAttribute) {
    // A message shorter than its fixed header has no attributes, and the check keeps the
    // subtraction below from wrapping.
    if (msg->nlmsg_len < NLMSG_LENGTH(headerSize)) return;
    // left counts the attribute bytes. RTA_OK stops at an attribute that claims more than is left
    // or less than its own header. Example: nlmsg_len 60 with a 12-byte ndmsg gives
    // NLMSG_LENGTH(12)=28, so left is 32.
    int left = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(headerSize));
    for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(msg)) +
                                                   NLMSG_ALIGN(headerSize));
         RTA_OK(a, left); a = RTA_NEXT(a, left))
        onAttribute(a);
}

// Only a 4-byte payload counts as IPv4; on false the address is left unchanged.
bool IPv4Of(const rtattr* attribute, uint32_t& address) {
    if (RTA_PAYLOAD(attribute) != 4) return false;
    std::memcpy(&address, RTA_DATA(attribute), 4);
    return true;
}

// A gateway given as RTA_GATEWAY, or as RTA_VIA when it is an IPv4 one.
void NoteGateway(const rtattr* attribute, std::vector<uint32_t>& gateways) {
    uint32_t address = 0;
    if (attribute->rta_type == RTA_GATEWAY && IPv4Of(attribute, address)) gateways.push_back(address);
    // The RTA_VIA payload is a family field followed by the address, so the size admits only a
    // 4-byte address, and the family then confirms it is IPv4.
    if (attribute->rta_type == RTA_VIA && RTA_PAYLOAD(attribute) == sizeof(rtvia) + 4) {
        const auto* via = static_cast<const rtvia*>(RTA_DATA(attribute));
        if (via->rtvia_family == AF_INET) {
            std::memcpy(&address, via->rtvia_addr, 4);
            gateways.push_back(address);
        }
    }
}

// Gives the mask in network byte order: prefix 24 shifts to 0xFFFFFF00, stored by htonl as
// 255.255.255.0. Prefixes 0 and 32 are handled apart because shifting a 32-bit value by 32 is
// undefined, and values outside 0..32 are clamped.
uint32_t Mask(int prefix) {
    return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : htonl(0xFFFFFFFFu << (32 - prefix));
}

// NLMSG_OK without its comparison of the unsigned message length with a signed one.
bool MessageFits(const nlmsghdr* msg, int left) {
    // Requires the message header and the whole message to lie within the bytes left. A length of
    // at least the header size also makes NLMSG_NEXT always move forward.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && msg->nlmsg_len >= sizeof(nlmsghdr) &&
           msg->nlmsg_len <= static_cast<unsigned>(left);
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// error carries RefusalErrno, so callers that test only error see a failure, while refusal keeps
// the reason for Report.
TOutcome Refused(TRefusal refusal) {
    return {RefusalErrno(refusal), refusal};
}

// An interface that is gone is reported as the kernel would; one that is there
// must be an Ethernet one.
TOutcome CheckEthernet(int ifindex) {
    char name[IF_NAMESIZE] = {};
    // The kernel reports an unknown index as ENXIO here; it becomes ENODEV, the value main reports
    // for a name it cannot find. The refusal stays None, so the helper prints an error line, not a
    // refusal.
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return {errno == ENXIO ? ENODEV : errno};
    return IsEthernet(ifindex) ? TOutcome{} : Refused(TRefusal::NotEthernet);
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
    // 0 when getifaddrs failed or the interface has no IPv4 address; ArpRequest then sends from
    // 0.0.0.0.
    return inSubnet ? inSubnet : first;
}

// Packed so that the layout is exactly the 28-byte ARP body for Ethernet and IPv4: the 8-byte
// arphdr, then 6+4+6+4 address bytes with no padding.
struct TArpPacket {
    arphdr header;
    uint8_t senderMac[6];
    uint8_t senderIp[4];
    uint8_t targetMac[6];
    uint8_t targetIp[4];
} __attribute__((packed));

// The cast to unsigned char is needed because isxdigit is undefined for negative char values.
bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
// Only called after IsHex; OR-ing 0x20 lowercases a letter, so 'B' (0x42) becomes 'b' and gives
// 11.
int HexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

} // namespace

// The version 3 header makes capget fill two 32-bit words, and pid 0 names the calling thread.
// Example: capability 13 is bit 13 of data[0]; capability 40 is bit 8 of data[1]. Numbers outside
// 0..63 give false.
bool HasCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if (capability < 0 || capability >= 64) return false;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// A socket of its own per call, closed by TFd on every return. Multipart dumps are read datagram
// by datagram until NLMSG_DONE or an NLMSG_ERROR ends the loop.
int NetlinkTalk(const void* request, std::size_t length,
                const std::function<void(const nlmsghdr*)>& onMessage) {
    TFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.fd < 0) return errno;
    // The kernel answers at once; the limit only keeps a broken answer from holding us.
    timeval limit{3, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // An all-zero address with nl_pid 0 addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;

    std::vector<char> storage(64 * 1024); // operator new aligns it for nlmsghdr
    char* buffer = storage.data();
    // Bounds the number of reads so that a stream of answers without an end still returns, as
    // EPROTO.
    for (int reads = 0; reads < 100000; ++reads) {
        const ssize_t got = ::recv(sock.fd, buffer, storage.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // An expired SO_RCVTIMEO shows up as EAGAIN and is reported as ETIMEDOUT.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        if (got == 0) return EPROTO;
        int left = static_cast<int>(got);
        for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer); MessageFits(msg, left);
             msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way carries its error here.
                if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    const int error = *static_cast<const int*>(NLMSG_DATA(msg));
                    // The kernel stores a negative errno; it is returned as the positive value the
                    // callers expect.
                    if (error < 0) return -error;
                }
                return 0;
            }
            if (msg->nlmsg_type == NLMSG_ERROR) {
                // An error message too short for nlmsgerr cannot be read, so it counts as a
                // protocol error.
                if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error; // 0 is the acknowledgement
            }
            if (msg->nlmsg_type == NLMSG_NOOP) continue;
            // Every other message goes to the callback, which filters the types it wants.
            if (onMessage) onMessage(msg);
        }
    }
    return EPROTO;
}

// The words of the helper's answer line. RefusalOfWord maps them back by calling this function, so
// the two cannot drift apart.
const char* RefusalWord(TRefusal refusal) {
    switch (refusal) {
    case TRefusal::None:
        return "";
    case TRefusal::SpecialAddress:
        return "special-address";
    case TRefusal::OwnAddress:
        return "own-address";
    case TRefusal::OffSubnet:
        return "off-subnet";
    case TRefusal::SubnetAddress:
        return "subnet-address";
    case TRefusal::Gateway:
        return "gateway";
    case TRefusal::NotEthernet:
        return "not-ethernet";
    case TRefusal::EntryExists:
        return "exists";
    case TRefusal::OwnEntryLimit:
        return "limit";
    case TRefusal::NotOurs:
        return "not-ours";
    }
    return "";
}

const char* RefusalText(TRefusal refusal) {
    switch (refusal) {
    case TRefusal::None:
        return "";
    case TRefusal::SpecialAddress:
        return "a multicast, loopback, broadcast or reserved address gets no entry";
    case TRefusal::OwnAddress:
        return "the address is one of this host's own addresses";
    case TRefusal::OffSubnet:
        return "the address is not on a subnet of the interface";
    case TRefusal::SubnetAddress:
        return "the address is the network or broadcast address of a subnet of the interface";
    case TRefusal::Gateway:
        return "the address is a gateway or next hop of a route";
    case TRefusal::NotEthernet:
        return "not an Ethernet interface";
    case TRefusal::EntryExists:
        return "an entry for the address exists already and is not replaced";
    case TRefusal::OwnEntryLimit:
        return "the interface holds as many entries of this helper as it allows";
    case TRefusal::NotOurs:
        return "not an entry of this helper: it is left as it is";
    }
    return "";
}

TRefusal RefusalOfWord(const std::string& word) {
    // None is left out of the list, so both the empty word and any unknown word give None.
    for (const TRefusal r : {TRefusal::SpecialAddress, TRefusal::OwnAddress, TRefusal::OffSubnet,
                             TRefusal::SubnetAddress, TRefusal::Gateway, TRefusal::NotEthernet,
                             TRefusal::EntryExists, TRefusal::OwnEntryLimit, TRefusal::NotOurs})
        if (word == RefusalWord(r)) return r;
    return TRefusal::None;
}

// The five address refusals (special, own, off-subnet, subnet address, gateway) all fall to the
// default EADDRNOTAVAIL; only the word tells them apart.
int RefusalErrno(TRefusal refusal) {
    switch (refusal) {
    case TRefusal::None:
        return 0;
    case TRefusal::NotEthernet:
        return EOPNOTSUPP;
    case TRefusal::EntryExists:
        return EEXIST;
    case TRefusal::OwnEntryLimit:
        return EBUSY;
    case TRefusal::NotOurs:
        return EPERM;
    default:
        return EADDRNOTAVAIL;
    }
}

// Everything else stays zero in capset, so permitted and effective hold only the one bit and
// inheritable is empty. A capability dropped from the permitted set cannot be taken back by the
// process.
int KeepOnlyCapability(int capability) {
    if (capability < 0 || capability >= 64) return EINVAL;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0); // kernels without ambient sets have none
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Example: capability 13 sets 1u << 13 in data[0]; capability 33 would set 1u << 1 in data[1].
    data[capability / 32].permitted = data[capability / 32].effective = 1u << (capability % 32);
    return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

int DumpNeighbours(const std::function<void(const nlmsghdr*)>& onMessage) {
    ndmsg body{};
    // The family limits the dump to IPv4 entries.
    body.ndm_family = AF_INET;
    return Dump(RTM_GETNEIGH, body, onMessage);
}

// The list is cleared first; if the dump fails part way, it holds what arrived before the failure,
// and callers then return the error. Entries without an IPv4 NDA_DST are not kept.
int ReadNeighbourEntries(std::vector<TNeighbour>& entries) {
    entries.clear();
    return DumpNeighbours([&](const nlmsghdr* msg) {
        if (msg->nlmsg_type != RTM_NEWNEIGH || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
        const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(msg));
        if (neighbour->ndm_family != AF_INET) return;
        TNeighbour entry;
        entry.ifindex = neighbour->ndm_ifindex;
        entry.state = neighbour->ndm_state;
        bool hasAddress = false;
        ForAttributes(msg, sizeof(ndmsg), [&](const rtattr* a) {
            const auto length = RTA_PAYLOAD(a);
            if (a->rta_type == NDA_DST) hasAddress = IPv4Of(a, entry.address);
            if (a->rta_type == NDA_LLADDR && length == 6) {
                std::memcpy(entry.mac, RTA_DATA(a), 6);
                entry.hasMac = true;
            }
            if (a->rta_type == NDA_PROTOCOL && length == 1)
                entry.protocol = *static_cast<const uint8_t*>(RTA_DATA(a));
            // ndm_updated moves only when the entry changes its state or address; traffic
            // through a permanent entry refreshes ndm_used and ndm_confirmed instead.
            if (a->rta_type == NDA_CACHEINFO && length >= sizeof(nda_cacheinfo)) {
                // Clock ticks since the last state or address change; IsStaleOwnEntry compares
                // them with kStaleEntrySeconds times sysconf(_SC_CLK_TCK).
                entry.updatedTicks = static_cast<const nda_cacheinfo*>(RTA_DATA(a))->ndm_updated;
                entry.hasAge = true;
            }
        });
        if (hasAddress) entries.push_back(entry);
    });
}

// Three dumps in order: addresses (own, and the subnets of ifindex), routes (gateways, including
// multipath hops) and next-hop objects. The first failure returns at once and leaves the view
// partly filled.
int ReadAddressView(int ifindex, TAddressView& view) {
    // Reset so that repeated calls do not add to an earlier view.
    view = {};
    ifaddrmsg address{};
    address.ifa_family = AF_INET;
    int error = Dump(RTM_GETADDR, address, [&](const nlmsghdr* msg) {
        if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* header = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
        if (header->ifa_family != AF_INET) return;
        uint32_t local = 0, peer = 0;
        bool hasLocal = false, hasPeer = false;
        ForAttributes(msg, sizeof(ifaddrmsg), [&](const rtattr* a) {
            if (a->rta_type == IFA_LOCAL) hasLocal = IPv4Of(a, local);
            if (a->rta_type == IFA_ADDRESS) hasPeer = IPv4Of(a, peer);
        });
        if (!hasLocal && !hasPeer) return;
        // On a point-to-point address IFA_ADDRESS holds the peer, so IFA_LOCAL is preferred
        // whenever it is present.
        const uint32_t own = hasLocal ? local : peer;
        view.own.push_back(own);
        // The subnet keeps the host's own address with its prefix; the rules mask it when they use
        // it.
        if (int(header->ifa_index) == ifindex) view.subnets.push_back({own, header->ifa_prefixlen});
    });
    if (error) return error;

    rtmsg route{};
    route.rtm_family = AF_INET;
    error = Dump(RTM_GETROUTE, route, [&](const nlmsghdr* msg) {
        if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        if (static_cast<const rtmsg*>(NLMSG_DATA(msg))->rtm_family != AF_INET) return;
        ForAttributes(msg, sizeof(rtmsg), [&](const rtattr* a) {
            NoteGateway(a, view.gateways);
            if (a->rta_type != RTA_MULTIPATH) return;
            // The RTA_MULTIPATH payload is a run of rtnexthop records, each followed by attributes
            // of its own. left shrinks by each record's padded length.
            int left = static_cast<int>(RTA_PAYLOAD(a));
            for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a)); RTNH_OK(hop, left);
                 left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop)) {
                // Attribute bytes of this hop: its length minus the padded rtnexthop header.
                int inner = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
                for (auto* b = RTNH_DATA(hop); RTA_OK(b, inner); b = RTA_NEXT(b, inner))
                    NoteGateway(b, view.gateways);
            }
        });
    });
    if (error) return error;

    // Routes may name a shared next-hop object instead of a gateway of their own.
    nhmsg hop{};
    // AF_UNSPEC asks for every next-hop object; the callback keeps only the IPv4 ones.
    hop.nh_family = AF_UNSPEC;
    error = Dump(RTM_GETNEXTHOP, hop, [&](const nlmsghdr* msg) {
        if (msg->nlmsg_type != RTM_NEWNEXTHOP || msg->nlmsg_len < NLMSG_LENGTH(sizeof(nhmsg))) return;
        if (static_cast<const nhmsg*>(NLMSG_DATA(msg))->nh_family != AF_INET) return;
        ForAttributes(msg, sizeof(nhmsg), [&](const rtattr* a) {
            uint32_t address = 0;
            if (a->rta_type == NHA_GATEWAY && IPv4Of(a, address)) view.gateways.push_back(address);
        });
    });
    // A kernel without next-hop objects has none to name.
    return error == EOPNOTSUPP || error == EINVAL || error == EAFNOSUPPORT ? 0 : error;
}

bool OnSubnet(const TAddressView& view, uint32_t address) {
    return std::any_of(view.subnets.begin(), view.subnets.end(), [&](const TAddressView::TSubnet& s) {
        return (s.address & Mask(s.prefix)) == (address & Mask(s.prefix));
    });
}

// The checks run in a fixed order, and the first one that fails names the refusal, so an own
// address that is also a gateway is reported as OwnAddress.
TRefusal CheckEntryAddress(const TAddressView& view, uint32_t address) {
    const uint32_t host = ntohl(address);
    const uint32_t first = host >> 24;
    if (first == 0 || first == 127 || first >= 224) return TRefusal::SpecialAddress;
    if (Contains(view.own, address)) return TRefusal::OwnAddress;
    if (!OnSubnet(view, address)) return TRefusal::OffSubnet;
    for (const TAddressView::TSubnet& s : view.subnets) {
        if (s.prefix >= 31) continue; // point-to-point subnets have neither
        const uint32_t network = s.address & Mask(s.prefix);
        if (address == network || address == (network | ~Mask(s.prefix))) return TRefusal::SubnetAddress;
    }
    if (Contains(view.gateways, address)) return TRefusal::Gateway;
    return TRefusal::None;
}

bool IsOwnEntry(const TNeighbour& entry) {
    // An entry without NDA_PROTOCOL has protocol -1, so a permanent entry made elsewhere never
    // matches.
    return (entry.state & NUD_PERMANENT) && entry.protocol == kNeighbourProtocol;
}

bool IsStaleOwnEntry(const TNeighbour& entry, long ticksPerSecond) {
    // Example: with 100 ticks per second the limit is 6000 ticks, so 6001 is stale and exactly 60
    // s is not. Without age information, or when sysconf fails and returns -1, nothing is stale.
    // The 64-bit product cannot overflow.
    return IsOwnEntry(entry) && entry.hasAge && ticksPerSecond > 0 &&
           entry.updatedTicks > uint64_t(kStaleEntrySeconds) * uint64_t(ticksPerSecond);
}

// A usable entry for the address on any interface blocks, and the method returns at the first one.
// Our own entries are counted for this interface only: three give room, four give OwnEntryLimit.
TRefusal CheckEntryRoom(const std::vector<TNeighbour>& entries, int ifindex, uint32_t address) {
    int own = 0;
    for (const TNeighbour& e : entries) {
        // Failed and incomplete entries hold no address: nobody relies on them.
        if (e.address == address && !(e.state & (NUD_FAILED | NUD_INCOMPLETE))) return TRefusal::EntryExists;
        if (e.ifindex == ifindex && IsOwnEntry(e)) ++own;
    }
    return own >= kOwnEntryLimit ? TRefusal::OwnEntryLimit : TRefusal::None;
}

// Keeps deleting after a failure and returns the first error. ENOENT is ignored because the entry
// may have gone meanwhile. The deletes need CAP_NET_ADMIN.
int RemoveStaleOwnNeighbours() {
    std::vector<TNeighbour> entries;
    if (const int error = ReadNeighbourEntries(entries)) return error;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    int firstError = 0;
    for (const TNeighbour& e : entries)
        if (IsStaleOwnEntry(e, ticksPerSecond)) {
            const int error = DeleteEntry(e.ifindex, e.address);
            if (error && error != ENOENT && !firstError) firstError = error;
        }
    return firstError;
}

// Checks in order: the interface exists and is Ethernet, the address rules, room in the table,
// then removal of an unresolved entry and the exclusive create.
TOutcome AddOwnNeighbour(int ifindex, uint32_t address, const uint8_t mac[6]) {
    if (const TOutcome interface = CheckEthernet(ifindex); interface.error) return interface;
    TAddressView view;
    if (const int error = ReadAddressView(ifindex, view)) return {error};
    if (const TRefusal r = CheckEntryAddress(view, address); r != TRefusal::None) return Refused(r);
    std::vector<TNeighbour> entries;
    if (const int error = ReadNeighbourEntries(entries)) return {error};
    if (const TRefusal r = CheckEntryRoom(entries, ifindex, address); r != TRefusal::None) return Refused(r);
    // A failed or incomplete entry of the interface goes first: the new one is
    // made exclusively, so that it can never overwrite one that came alive meanwhile.
    const bool unresolved = std::any_of(entries.begin(), entries.end(), [&](const TNeighbour& e) {
        return e.ifindex == ifindex && e.address == address;
    });
    if (unresolved)
        if (const int error = DeleteEntry(ifindex, address); error && error != ENOENT) return {error};
    const int error = NeighbourChange(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, ifindex, address, mac);
    // EEXIST from the kernel means an entry appeared between the dump and the create; it is
    // reported with the same refusal as CheckEntryRoom's.
    if (error == EEXIST) return Refused(TRefusal::EntryExists);
    return {error};
}

// Looks at the first entry for this interface and address. A missing entry gives ENOENT, someone
// else's gives NotOurs, and a given MAC that differs gives ENOENT, so that a stale MAC never
// removes a newer entry.
TOutcome DeleteOwnNeighbour(int ifindex, uint32_t address, const uint8_t* mac) {
    std::vector<TNeighbour> entries;
    if (const int error = ReadNeighbourEntries(entries)) return {error};
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const TNeighbour& e) {
        return e.ifindex == ifindex && e.address == address;
    });
    if (entry == entries.end()) return {ENOENT};
    if (!IsOwnEntry(*entry)) return Refused(TRefusal::NotOurs);
    if (mac && (!entry->hasMac || std::memcmp(entry->mac, mac, 6) != 0)) return {ENOENT}; // not the one meant
    return {DeleteEntry(ifindex, address)};
}

// Reads the same view as an add, but applies only the subnet rule, so own addresses and gateways
// may still be asked for.
TOutcome CheckArpTarget(int ifindex, uint32_t target) {
    if (const TOutcome interface = CheckEthernet(ifindex); interface.error) return interface;
    TAddressView view;
    if (const int error = ReadAddressView(ifindex, view)) return {error};
    return OnSubnet(view, target) ? TOutcome{} : Refused(TRefusal::OffSubnet);
}

// Every failure gives false, so a vanished index or a socket error is treated as not Ethernet.
bool IsEthernet(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return false;
    TFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return false;
    ifreq request{};
    // name is zero-filled up to IF_NAMESIZE, so the copied ifr_name is always terminated.
    std::memcpy(request.ifr_name, name, sizeof name);
    return ::ioctl(sock.fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

int ArpRequest(int ifindex, uint32_t target, uint32_t source, uint8_t mac[6], int timeoutMs) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return errno;

    // A SOCK_DGRAM packet socket: the kernel adds and strips the Ethernet header, so only the ARP
    // body is sent and received, and ETH_P_ARP keeps other frame types out. Opening it needs
    // CAP_NET_RAW.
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
    // Binding to the interface means only its ARP frames are received.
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
    // Destination: the Ethernet broadcast address on the same interface.
    sockaddr_ll everyone = local;
    everyone.sll_halen = 6;
    std::memset(everyone.sll_addr, 0xFF, 6);

    using Clock = std::chrono::steady_clock;
    // A negative timeout counts as 0; the first pass then returns EHOSTUNREACH without sending
    // anything.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // The first pass sends at once.
    auto nextSend = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return EHOSTUNREACH;
        if (now >= nextSend) {
            if (::sendto(sock.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&everyone),
                         sizeof everyone) < 0)
                return errno;
            // Resends every 500 ms; with the default 1500 ms the requests go out at about 0, 500
            // and 1000 ms.
            nextSend = now + std::chrono::milliseconds(500);
        }
        const auto until = std::min(deadline, nextSend);
        // Rounded up so that a remainder below a millisecond does not turn into a zero-length poll
        // that spins.
        const int waitMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd p{sock.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, std::max(waitMs, 0));
        if (ready < 0 && errno != EINTR) return errno;
        // A timeout or EINTR goes round again to check the deadline and resend.
        if (ready <= 0) continue;
        // After at most 64 frames the loop goes back to the deadline check, even while other ARP
        // traffic keeps arriving.
        for (int i = 0; i < 64; ++i) { // drain what is there without blocking
            TArpPacket answer{};
            const ssize_t got = ::recv(sock.fd, &answer, sizeof answer, MSG_DONTWAIT);
            if (got < 0) break;
            // Only a full-size Ethernet/IPv4 reply whose sender is the target is accepted;
            // anything else is skipped.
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

// At most 15 characters, since IF_NAMESIZE counts the terminator. "eth0" and "br-lan.10" pass;
// "-x", "..", "a/b" and a 16-character name fail.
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
        // Reading stops after four digits, so a long run of digits cannot overflow value; four
        // digits are then refused as too many.
        while (*p >= '0' && *p <= '9' && p - start < 4)
            value = value * 10 + unsigned(*p++ - '0');
        const auto digits = p - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && *start == '0')) return false;
        octets[i] = static_cast<uint8_t>(value);
    }
    if (*p != '\0') return false;
    // The same first-octet rule as CheckEntryAddress.
    if (octets[0] == 0 || octets[0] == 127 || octets[0] >= 224) return false;
    // The octets are copied in text order, which leaves the address in network byte order.
    std::memcpy(&address, octets, 4);
    return true;
}

bool ParseUnicastMAC(const char* text, uint8_t mac[6]) {
    // Seventeen characters are six pairs and five separators. text[2] fixes the separator, so
    // "02:00-00:00:00:01" fails.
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
    // Bit 0 of the first byte marks group addresses, so 01:… and ff:ff:ff:ff:ff:ff are refused.
    if (bytes[0] & 1) return false; // multicast and broadcast
    if (std::all_of(bytes, bytes + 6, [](uint8_t b) { return b == 0; })) return false;
    std::memcpy(mac, bytes, 6);
    return true;
}

std::string MACText(const uint8_t mac[6]) {
    // Seventeen characters plus the terminator, printed in lowercase.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

} // namespace NetOps
