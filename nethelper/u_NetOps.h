#pragma once
// The privileged network operations (permanent neighbour entries, ARP requests)
// and the strict argument checks of ralvo-net-helper. Plain C++ on Linux
// headers, so that the helper carries no toolkit; the desktop library does the
// same work in-process when it holds the capabilities itself.
//
// IPv4 addresses are in network byte order. Results are 0 or an errno value.

#include <cstdint>
#include <functional>
#include <string>

struct nlmsghdr;

namespace NetOps {

constexpr int kArpTimeoutMs = 1500; // three requests, 500 ms apart

// Whether the calling thread holds the capability (CAP_NET_ADMIN, CAP_NET_RAW) in its effective set.
bool HasCapability(int capability);

// Sends one rtnetlink request and hands every answer message to onMessage until
// the dump ends or the request is acknowledged. Unprivileged for reading.
int NetlinkTalk(const void* request, std::size_t length,
                const std::function<void(const nlmsghdr*)>& onMessage = {});

// Adds or replaces a permanent neighbour entry address -> mac on the interface.
int AddPermanentNeighbour(int ifindex, uint32_t address, const uint8_t mac[6]);
int DeleteNeighbour(int ifindex, uint32_t address);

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
