#pragma once
// The privileged network operations (permanent neighbour entries, ARP requests)
// and the strict argument checks of ralvo-net-helper. Plain C++ on Linux
// headers, so that the helper carries no toolkit; the desktop library does the
// same work in-process when it holds the capabilities itself, under the same
// rules.
//
// The rules keep the one use these operations have: a temporary entry that maps
// an unused address of the interface's own subnet to a module's MAC while the
// module is given that address. So an entry is only ever added, never replaces
// a live one, never covers the host itself, a gateway or a special address, and
// only entries made here (marked with kNeighbourProtocol) are ever deleted.
//
// IPv4 addresses are in network byte order. Results are 0 or an errno value.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct nlmsghdr;

namespace NetOps {

constexpr int kArpTimeoutMs = 1500; // three requests, 500 ms apart

// The neighbour protocol value (NDA_PROTOCOL) that marks the entries made here;
// no routing daemon uses it.
constexpr uint8_t kNeighbourProtocol = 0xa7;
// An entry of ours this old was left behind by a caller that never deleted it.
constexpr uint32_t kStaleEntrySeconds = 60;
// Live entries of ours on one interface at most, so that no user fills the table.
constexpr int kOwnEntryLimit = 4;

// Why a change was refused; each has a word for the helper's answer line and a
// sentence for people.
enum class TRefusal {
    None,
    SpecialAddress, // multicast, loopback, 0/8, broadcast or reserved
    OwnAddress,     // an address of this host, on any interface
    OffSubnet,      // not on a subnet of the interface
    SubnetAddress,  // the network or broadcast address of a subnet of the interface
    Gateway,        // a gateway or next hop of a route
    NotEthernet,    // the interface has no Ethernet hardware address
    EntryExists,    // a live entry for the address exists
    OwnEntryLimit,  // the interface holds kOwnEntryLimit entries of ours already
    NotOurs,        // the entry to delete is not a permanent entry made here
};
const char* RefusalWord(TRefusal refusal); // "own-address", …; "" for None
const char* RefusalText(TRefusal refusal);
TRefusal RefusalOfWord(const std::string& word); // None for an unknown word
int RefusalErrno(TRefusal refusal);              // the errno value a caller reports it with

// What a change came to: done, refused by the rules (error is RefusalErrno then),
// or failed with an errno value.
struct TOutcome {
    int error = 0;
    TRefusal refusal = TRefusal::None;
};

// Whether the calling thread holds the capability (CAP_NET_ADMIN, CAP_NET_RAW) in its effective set.
bool HasCapability(int capability);
// Leaves only the capability in the permitted and effective sets (and none
// inheritable or ambient), so that nothing else can be used afterwards.
int KeepOnlyCapability(int capability);

// Sends one rtnetlink request and hands every answer message to onMessage until
// the dump ends or the request is acknowledged. Unprivileged for reading.
int NetlinkTalk(const void* request, std::size_t length,
                const std::function<void(const nlmsghdr*)>& onMessage = {});
// Dumps the IPv4 neighbour entries, one message each.
int DumpNeighbours(const std::function<void(const nlmsghdr*)>& onMessage);

// One IPv4 neighbour entry as the kernel reports it.
struct TNeighbour {
    int ifindex = 0;
    uint32_t address = 0;
    uint16_t state = 0; // NUD_*
    int protocol = -1;  // NDA_PROTOCOL, -1 when absent
    bool hasMac = false;
    uint8_t mac[6] = {};
    bool hasAge = false;
    uint32_t updatedTicks = 0; // since the entry last changed its state or address, in clock ticks
};
int ReadNeighbourEntries(std::vector<TNeighbour>& entries);

// What the address checks need to know of the host.
struct TAddressView {
    struct TSubnet {
        uint32_t address = 0;
        int prefix = 0;
    };
    std::vector<TSubnet> subnets;   // the interface's own addresses with their prefix lengths
    std::vector<uint32_t> own;      // every address of this host, on any interface
    std::vector<uint32_t> gateways; // every gateway and next hop of a route, in every table
};
int ReadAddressView(int ifindex, TAddressView& view);

// The pure rules, for any view of the host.
TRefusal CheckEntryAddress(const TAddressView& view, uint32_t address); // an address an entry may map
bool OnSubnet(const TAddressView& view, uint32_t address);
// Whether an entry for the address blocks a new one (any entry not failed or
// incomplete, on any interface), or the interface holds its limit of ours.
TRefusal CheckEntryRoom(const std::vector<TNeighbour>& entries, int ifindex, uint32_t address);
bool IsOwnEntry(const TNeighbour& entry); // permanent and marked as ours
bool IsStaleOwnEntry(const TNeighbour& entry, long ticksPerSecond);

// Removes the entries of ours that are older than kStaleEntrySeconds.
int RemoveStaleOwnNeighbours();
// Adds a permanent entry address -> mac on the interface, marked as ours, when the rules allow it.
TOutcome AddOwnNeighbour(int ifindex, uint32_t address, const uint8_t mac[6]);
// Deletes the entry for the address on the interface when it is a permanent
// entry of ours (and maps to mac, when one is given); ENOENT when there is none.
TOutcome DeleteOwnNeighbour(int ifindex, uint32_t address, const uint8_t* mac);
// Whether an ARP request for the target may go out on the interface: only for
// addresses on one of its subnets.
TOutcome CheckArpTarget(int ifindex, uint32_t target);

bool IsEthernet(int ifindex);

// Broadcasts an ARP request for target on the interface and waits up to
// timeoutMs for the reply; EHOSTUNREACH when none came. A source of 0 takes the
// interface's address in the target's subnet, else its first, else 0.0.0.0.
int ArpRequest(int ifindex, uint32_t target, uint32_t source, uint8_t mac[6], int timeoutMs = kArpTimeoutMs);

// Strict forms of the helper's arguments: an interface name of 1..15 letters,
// digits, "_", "." or "-" (not starting with "-", not "." or ".."); a dotted
// quad of decimal numbers without leading zeros that is a unicast address
// (not 0/8, 127/8, multicast or above); a MAC as six hexadecimal pairs joined
// by ":" or by "-" that is unicast and not all zero.
bool ValidInterfaceName(const char* text);
bool ParseUnicastIPv4(const char* text, uint32_t& address);
bool ParseUnicastMAC(const char* text, uint8_t mac[6]);

std::string MACText(const uint8_t mac[6]); // "02:00:00:00:00:01"

} // namespace NetOps
