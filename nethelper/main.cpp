// ralvo-net-helper: the only part of Ralvo Desk that needs network privileges.
// Installed with file capabilities (setcap cap_net_admin,cap_net_raw+ep) and
// runnable by root and the group netdev only, it adds and deletes the temporary
// permanent neighbour entries that give a module an address, and sends ARP
// requests, and does nothing else. Every argument is checked strictly before
// anything happens, and the rules in u_NetOps.h decide what may be changed. It
// reads no environment variable.
//
//   ralvo-net-helper add    INTERFACE IPV4 MAC
//   ralvo-net-helper delete INTERFACE IPV4 [MAC]
//   ralvo-net-helper arp    INTERFACE IPV4
//
// Standard output gets one line for the calling program: "ok", "ok MAC" (arp),
// "error ERRNO" or "refused WORD" (a word of NetOps::RefusalWord); standard error
// a sentence for people. Exit status: 0 done, 1 the system refused, 2 bad
// arguments, 3 a capability is missing, 4 refused by the rules.
//
// Every run first removes the entries of its own that a caller left behind for
// longer than a minute.

#include "u_NetOps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <unistd.h>

namespace {

enum TExit { Done = 0, SystemError = 1, BadArguments = 2, NoCapability = 3, Refused = 4 };

const char kUsage[] = "usage: ralvo-net-helper add INTERFACE IPV4 MAC\n"
                      "       ralvo-net-helper delete INTERFACE IPV4 [MAC]\n"
                      "       ralvo-net-helper arp INTERFACE IPV4\n";

int Refuse(const char* what) {
    // The argument itself is not echoed: it may hold anything a caller passed.
    std::fprintf(stderr, "ralvo-net-helper: %s\n%s", what, kUsage);
    return BadArguments;
}

int Fail(int error, const char* doing) {
    std::printf("error %d\n", error);
    std::fprintf(stderr, "ralvo-net-helper: %s: %s\n", doing, std::strerror(error));
    return SystemError;
}

int Report(const NetOps::TOutcome& outcome, const char* doing) {
    if (outcome.refusal == NetOps::TRefusal::None) return Fail(outcome.error, doing);
    std::printf("refused %s\n", NetOps::RefusalWord(outcome.refusal));
    std::fprintf(stderr, "ralvo-net-helper: %s: %s\n", doing, NetOps::RefusalText(outcome.refusal));
    return Refused;
}

std::string OwnPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "ralvo-net-helper";
    path[n] = '\0';
    return path;
}

// With descriptors 0..2 closed, a socket opened later could take one of them
// and receive what is meant for the caller.
void KeepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened < 0) ::_exit(SystemError);
        }
}

} // namespace

int main(int argc, char** argv) {
    KeepStandardDescriptorsOpen();
    if (argc < 2) return Refuse("no operation given");
    const std::string operation = argv[1];
    const bool add = operation == "add", remove = operation == "delete", arp = operation == "arp";
    if (!add && !remove && !arp) return Refuse("unknown operation");
    if (add ? argc != 5 : remove ? argc != 4 && argc != 5 : argc != 4)
        return Refuse("wrong number of arguments");

    const char* name = argv[2];
    uint32_t address = 0;
    uint8_t mac[6] = {};
    const bool hasMac = argc == 5;
    if (!NetOps::ValidInterfaceName(name)) return Refuse("invalid interface name");
    if (!NetOps::ParseUnicastIPv4(argv[3], address)) return Refuse("invalid IPv4 address");
    if (hasMac && !NetOps::ParseUnicastMAC(argv[4], mac)) return Refuse("invalid MAC address");

    const int needed = arp ? CAP_NET_RAW : CAP_NET_ADMIN;
    if (!NetOps::HasCapability(needed)) {
        std::printf("error %d\n", EPERM);
        std::fprintf(stderr,
                     "ralvo-net-helper: %s needs %s, which this program does not have.\n"
                     "Grant it as root with: setcap cap_net_admin,cap_net_raw+ep %s\n",
                     arp ? "an ARP request" : "changing the neighbour table",
                     arp ? "CAP_NET_RAW" : "CAP_NET_ADMIN", OwnPath().c_str());
        return NoCapability;
    }
    if (NetOps::HasCapability(CAP_NET_ADMIN))
        if (const int error = NetOps::RemoveStaleOwnNeighbours())
            std::fprintf(stderr, "ralvo-net-helper: removing old entries: %s\n", std::strerror(error));
    // From here on only the one capability the operation needs is held.
    if (const int error = NetOps::KeepOnlyCapability(needed)) return Fail(error, "capabilities");

    const unsigned index = ::if_nametoindex(name);
    if (index == 0) return Fail(errno ? errno : ENODEV, "interface");
    if ((add || arp) && !NetOps::IsEthernet(static_cast<int>(index)))
        return Refuse("not an Ethernet interface");

    if (add) {
        const NetOps::TOutcome outcome = NetOps::AddOwnNeighbour(static_cast<int>(index), address, mac);
        if (outcome.error) return Report(outcome, "add");
    } else if (remove) {
        const NetOps::TOutcome outcome =
            NetOps::DeleteOwnNeighbour(static_cast<int>(index), address, hasMac ? mac : nullptr);
        if (outcome.error) return Report(outcome, "delete");
    } else {
        const NetOps::TOutcome allowed = NetOps::CheckArpTarget(static_cast<int>(index), address);
        if (allowed.error) return Report(allowed, "arp");
        const int error = NetOps::ArpRequest(static_cast<int>(index), address, 0, mac);
        if (error) return Fail(error, "arp");
        std::printf("ok %s\n", NetOps::MACText(mac).c_str());
        return Done;
    }
    std::printf("ok\n");
    return Done;
}
