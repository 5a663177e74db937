// The ARP manager against real neighbours: two private network namespaces
// joined by a veth pair (192.0.2.0/24, 198.51.100.0/24). Needs root; nothing
// leaves the namespaces.
#include "test_ARPSupport.h"
#include "u_ARPManager.h"
#include "u_Helpers.h"

#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using arptest::Ip;
using arptest::TInNamespace;
using arptest::TNetnsPair;

uint32_t IP(const char* text) {
    return TARPManager::TextToIP(QString::fromLatin1(text));
}
// Turns the colon form that ip prints into the dash form MACToInt64 reads, then back into bytes.
// For example, "02:00:5e:10:00:0a" becomes "02-00-5e-10-00-0a". The argument is copied first
// because replace works in place.
TMACBytes MAC(const QString& text) {
    return TARPManager::Int64ToMAC(
        TARPManager::MACToInt64(QString(text).replace(QLatin1Char(':'), QLatin1Char('-'))));
}
// Builds the exception text the manager is expected to produce: the context, CRLF, the system
// error text, CRLF, then the code as eight zero-padded upper-case hex digits in "(#…)". For
// example, code 1 gives "(#00000001)". toUpper runs over the whole suffix, but only hex letters
// change.
QString Message(const char* context, int code) {
    return QLatin1String(context) + QStringLiteral(":\r\n") + SysErrorText(code) +
           QStringLiteral("\r\n(#%1)").arg(code, 8, 16, QLatin1Char('0')).toUpper();
}

// Each test gets a new namespace pair from SetUp, and it is dropped again when the fixture is
// destroyed.
class ARPNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // On this path pair_ stays null. That is why the inner branch of
        // OrdinaryUserThroughTheHelper takes the peer MAC from the environment and never touches
        // pair_.
        if (arptest::IsInnerRun()) return; // the copy run inside a namespace by the test itself
        QString why;
        // Without the means to build namespaces, the test is skipped and the reason printed,
        // rather than failed.
        if (!TNetnsPair::Possible(why))
            GTEST_SKIP() << "network namespace test skipped: " << why.toStdString();
        pair_ = std::make_unique<TNetnsPair>();
        ASSERT_TRUE(pair_->Ok());
    }

    // Runs ip with "-n <namespace A>" and the command split on single spaces. Commands must
    // therefore hold no quoted words and no doubled spaces.
    bool IpA(const QString& command) {
        return Ip(QStringList{QStringLiteral("-n"), pair_->A()} + command.split(QLatin1Char(' ')));
    }

    // Null in the inner run; otherwise owns the two namespaces for the test's lifetime.
    std::unique_ptr<TNetnsPair> pair_;
};

// Sends one UDP datagram from the calling thread's namespace.
void SendDatagram(uint32_t address, const QByteArray& payload) {
    // A new socket per datagram, closed afterwards. A failed ASSERT here returns only from this
    // helper, not from the test.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(30718);
    // The address is used exactly as IP() returns it, with no htonl.
    to.sin_addr.s_addr = address;
    // Checks that the whole payload went out in one datagram.
    EXPECT_EQ(::sendto(sock, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              payload.size());
    ::close(sock);
}

// Whether an IPv4 packet to the address with the payload arrives on the
// capture socket within a few seconds.
bool Captured(int capture, uint32_t address, const QByteArray& payload) {
    // The wait is bounded twice: by a three-second deadline and by 1000 received packets.
    // Unrelated IPv4 traffic on the interface therefore cannot keep the loop going for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int packets = 0; packets < 1000; ++packets) {
        // The time left is recomputed before every poll, so many unrelated packets still cannot
        // stretch the total wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{capture, POLLIN, 0};
        // A poll timeout or error ends the search as not captured.
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        uint8_t packet[2048];
        // A SOCK_DGRAM packet socket delivers the frame without its Ethernet header, so packet[0]
        // is the IPv4 version and header-length byte.
        const ssize_t got = ::recv(capture, packet, sizeof packet, 0);
        // Anything shorter than 20 bytes cannot hold the smallest IPv4 header.
        if (got < 20) continue;
        // The low nibble counts 32-bit words. For example, 0x45 gives 5 * 4 = 20 bytes of header.
        const int headerLength = (packet[0] & 0x0F) * 4;
        uint32_t destination;
        // The destination address sits at offset 16. memcpy avoids an unaligned read and keeps
        // network byte order, matching IP().
        std::memcpy(&destination, packet + 16, 4);
        // Byte 9 is the protocol. The UDP header takes 8 bytes after the IP header, so the packet
        // must hold at least headerLength + 8 bytes before the payload can be sliced.
        if (destination != address || packet[9] != IPPROTO_UDP || got < headerLength + 8) continue;
        // Only an exact payload match counts, so stray datagrams to the same address are skipped.
        if (QByteArray(reinterpret_cast<const char*>(packet) + headerLength + 8,
                       int(got) - headerLength - 8) == payload)
            return true;
    }
    return false;
}

// The static-entry cycle of an IP assignment: an old row of ours for the address
// goes (a learnt one for the MAC stays: it is not ours), a permanent row makes
// datagrams to the new address reach that MAC without any ARP answer, and it is
// removed again afterwards.
TEST_F(ARPNamespace, StaticEntryCarriesDatagramsToTheMAC) {
    const TMACBytes macB = MAC(pair_->MacB());
    // B does not answer ARP for this address, so only a static row in A can carry traffic to it.
    const uint32_t newIP = IP("192.0.2.77");
    // A row of ours left behind for the new address, and a learnt one for the MAC.
    ASSERT_TRUE(IpA(QStringLiteral("neigh replace 192.0.2.77 lladdr %1 nud permanent protocol 0xa7 dev va")
                        .arg(pair_->MacB())));
    // The learnt row points at the same MAC but carries no protocol mark. DeleteByMAC below must
    // leave it alone.
    ASSERT_TRUE(
        IpA(QStringLiteral("neigh replace 192.0.2.2 lladdr %1 nud reachable dev va").arg(pair_->MacB())));

    // The capture socket is made inside B, before this thread moves into A.
    int capture = -1;
    {
        // inB leaves B again at the closing brace. The socket stays in B's namespace, because a
        // socket belongs to the namespace it was created in.
        TInNamespace inB(pair_->B());
        ASSERT_TRUE(inB.Entered());
        capture = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        ASSERT_GE(capture, 0);
        sockaddr_ll local{};
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_IP);
        // vb is looked up while still inside B, where that interface lives.
        local.sll_ifindex = int(::if_nametoindex("vb"));
        ASSERT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    // From here on, this thread and the manager's reads see namespace A's tables.
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    TARPManager manager;
    // Exactly the two rows made above, so namespace A starts with no other neighbours.
    ASSERT_EQ(manager.GetARPTable(), 2);
    EXPECT_TRUE(manager.DeleteByIP(newIP));
    // DeleteByMAC must throw rather than return false when the only row left for the MAC is not
    // one of the helper's.
    try { // the row for 192.0.2.2; the one deleted by address is not tried again
        manager.DeleteByMAC(macB);
        ADD_FAILURE() << "a learnt entry was deleted";
    } catch (const EARPException& e) {
        // The text carries EPERM's system message, the address and interface, and the refusal
        // reason, ending in EPERM as eight hex digits.
        EXPECT_EQ(e.Message(),
                  QStringLiteral("DeleteARPEntry:\r\n") + SysErrorText(EPERM) +
                      QStringLiteral(": 192.0.2.2 (va): not an entry of this helper: it is left as "
                                     "it is\r\n(#00000001)"));
    }
    EXPECT_EQ(manager.ARPCount(), 1);
    // An index of -1 leaves the choice of interface to the manager; the check below shows it picks
    // va.
    ASSERT_TRUE(manager.CreateEntry(newIP, macB, -1, arpStatic));

    const QByteArray payload("ralvo static entry");
    // The datagram leaves A. It can only reach vb through the static row just made.
    SendDatagram(newIP, payload);
    EXPECT_TRUE(Captured(capture, newIP, payload));
    ::close(capture);

    // The learnt row plus the new static one.
    ASSERT_EQ(manager.GetARPTable(), 2);
    const int at = manager.FindIndex(newIP, macB, arpStatic);
    ASSERT_EQ(at, 1);
    EXPECT_EQ(manager.ARPTable()[at].Index, ::if_nametoindex("va"));
    EXPECT_TRUE(manager.DeleteEntryFor(newIP, macB));
    EXPECT_EQ(manager.GetARPTable(), 1);
    // After the static row is removed, the learnt row is the only one and sits at index 0.
    EXPECT_EQ(manager.FindIndexByIP(IP("192.0.2.2")), 0);
}

TEST_F(ARPNamespace, ProbeFindsWhoHoldsAnAddress) {
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    TARPManager manager;
    // Starting from 1 shows that a successful probe overwrites the value.
    uint64_t mac = 1;
    EXPECT_TRUE(manager.ProbeIP(IP("192.0.2.2"), mac));
    EXPECT_EQ(mac, TARPManager::MACToInt64(MAC(pair_->MacB())));

    // An address of this host is held by this host.
    EXPECT_TRUE(manager.ProbeIP(IP("198.51.100.1"), mac));
    EXPECT_EQ(mac, TARPManager::MACToInt64(MAC(pair_->MacA())));

    // A failed probe sets the MAC to 0 and records no last error.
    EXPECT_FALSE(manager.ProbeIP(IP("192.0.2.99"), mac)); // nobody there: no error escapes
    EXPECT_EQ(mac, 0u);
    EXPECT_EQ(manager.LastError(), 0);

    // The buffer holds eight bytes but only six are asked for. The last two must stay zero.
    std::array<uint8_t, 8> reply{};
    uint32_t length = 6;
    try {
        // With source 0 and nobody at the target, SendARP throws EHOSTUNREACH in the standard
        // message format.
        manager.SendARP(IP("192.0.2.99"), reply, 0, length);
        ADD_FAILURE() << "no one holds 192.0.2.99";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), Message("SendARP", EHOSTUNREACH));
    }
    try {
        manager.SendARP(IP("192.0.2.2"), reply, IP("192.0.2.200"), length);
        ADD_FAILURE() << "192.0.2.200 is not ours to send from";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Code(), EADDRNOTAVAIL);
    }
    // Even with 0 on entry, a successful reply sets the length to the six MAC bytes.
    length = 0;
    ASSERT_TRUE(manager.SendARP(IP("192.0.2.2"), reply, IP("192.0.2.1"), length));
    EXPECT_EQ(length, 6u);
    // All eight bytes are printed: the peer's MAC in dash form, then the two untouched zero bytes.
    EXPECT_EQ(TARPManager::MACBytesToText(reply.data(), 8),
              QString(pair_->MacB()).replace(QLatin1Char(':'), QLatin1Char('-')) + QStringLiteral("-00-00"));
}

TEST_F(ARPNamespace, ReadsRowKindsAddressesAndAdapters) {
    // Each neighbour state maps to a row type: permanent to static, reachable and stale to
    // dynamic, failed and incomplete to invalid.
    const struct {
        const char* address;
        const char* state;
        uint32_t type;
    } rows[] = {
        {"192.0.2.10", "permanent", arpStatic},   {"192.0.2.11", "reachable", arpDynamic},
        {"192.0.2.12", "stale", arpDynamic},      {"192.0.2.13", "failed", arpInvalid},
        {"192.0.2.14", "incomplete", arpInvalid},
    };
    for (const auto& r : rows)
        ASSERT_TRUE(IpA(QStringLiteral("neigh replace %1 lladdr 02:00:5e:10:00:0a nud %2 dev va")
                            .arg(QLatin1String(r.address), QLatin1String(r.state))));
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    // Both indexes are resolved after entering A, where va and this lo exist.
    const uint32_t va = ::if_nametoindex("va"), lo = ::if_nametoindex("lo");
    TARPManager manager;
    // Only the five rows made above, so A has learnt nothing else.
    ASSERT_EQ(manager.GetARPTable(), 5);
    // Rows come back in ascending address order, .10 to .14, which matches the order of rows[].
    for (int i = 0; i < 5; ++i) { // sorted by address
        const TARPRow& row = manager.ARPTable()[i];
        EXPECT_EQ(row.Addr, IP(rows[i].address));
        EXPECT_EQ(row.Type, rows[i].type) << rows[i].state;
        EXPECT_EQ(row.Index, va);
        // Invalid rows are not checked for a MAC.
        if (row.Type != arpInvalid) {
            EXPECT_EQ(row.PhysAddrLen, 6u);
            EXPECT_EQ(TARPManager::MACBytesToText(row.PhysAddr.data(), 6),
                      QStringLiteral("02-00-5e-10-00-0a"));
        }
    }

    // Loopback's address and va's two.
    ASSERT_EQ(manager.GetIPTable(), 3);
    const struct {
        const char *address, *mask;
        uint32_t index;
        uint16_t type;
    } addresses[] = {{"127.0.0.1", "255.0.0.0", lo, ipAddrPrimary},
                     {"192.0.2.1", "255.255.255.0", va, ipAddrPrimary},
                     {"198.51.100.1", "255.255.255.0", va, 0}};
    for (int i = 0; i < 3; ++i) {
        const TIPAddrRow& row = manager.IPTable()[i];
        EXPECT_EQ(row.Addr, IP(addresses[i].address));
        EXPECT_EQ(row.Mask, IP(addresses[i].mask));
        EXPECT_EQ(row.Index, addresses[i].index);
        EXPECT_EQ(row.Type, addresses[i].type);
    }

    QList<TIPListEntry> list;
    // With the flag set, only va's two addresses come back; loopback's is not among them.
    ASSERT_EQ(manager.GetIPList(list, true), 2);
    EXPECT_EQ(list[0].Address, QStringLiteral("192.0.2.1"));
    EXPECT_EQ(list[0].Mask, QStringLiteral("255.255.255.0"));
    EXPECT_EQ(list[0].AdapterName, QStringLiteral("va"));
    EXPECT_EQ(list[0].AdapterDescription, QStringLiteral("va"));
    EXPECT_EQ(list[1].Address, QStringLiteral("198.51.100.1"));
    ASSERT_EQ(manager.Adapters().size(), 1);
    EXPECT_EQ(manager.Adapters()[0].Type, 6u);
    // toHex with ':' gives lower-case colon-separated bytes, the same text form as MacA().
    EXPECT_EQ(manager.Adapters()[0].Address.toHex(':'), pair_->MacA().toLatin1());
    // Only va counts as an interface here, not lo.
    ASSERT_EQ(manager.GetInterfacesInfo(), 1);
    EXPECT_EQ(manager.Interfaces()[0].Name, QStringLiteral("va"));
    EXPECT_EQ(manager.Interfaces()[0].Index, va);

    // Both connected subnets route through va.
    EXPECT_EQ(manager.GetBestInterface(IP("192.0.2.2")), va);
    EXPECT_EQ(manager.GetBestInterface(IP("198.51.100.9")), va);
    try {
        manager.GetBestInterface(IP("203.0.113.1")); // no default route in the namespace
        ADD_FAILURE() << "203.0.113.1 has no route";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), Message("GetBestInterface", ENETUNREACH));
    }

    // Without a route the interface of the first loaded row is taken; without rows
    // it fails. (The subnet of va without its route: entries are only made there.)
    ASSERT_TRUE(IpA(QStringLiteral("addr add 100.64.0.1/24 dev va noprefixroute")));
    TARPManager fresh;
    try {
        fresh.CreateEntry(IP("100.64.0.9"), MAC(pair_->MacB()));
        ADD_FAILURE() << "no interface for 100.64.0.9";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), Message("CreateARPEntry", ENETUNREACH));
    }
    // This manager has loaded rows, so the first row's interface, va, is used for the unrouted
    // address.
    ASSERT_TRUE(manager.CreateEntry(IP("100.64.0.9"), MAC(pair_->MacB())));
    // Reloaded so the new row can be found.
    manager.GetARPTable();
    const int at = manager.FindIndex(IP("100.64.0.9"), MAC(pair_->MacB()), arpStatic);
    ASSERT_GE(at, 0);
    EXPECT_EQ(manager.ARPTable()[at].Index, va);

    // The address table is read once and kept.
    EXPECT_TRUE(manager.IsLocalSubnet(IP("198.51.100.20")));
    EXPECT_FALSE(manager.IsLocalSubnet(IP("203.0.113.5")));
    // The address is added after this manager has read its address table.
    ASSERT_TRUE(IpA(QStringLiteral("addr add 203.0.113.1/24 dev va")));
    // Still false, because the kept table predates the new subnet.
    EXPECT_FALSE(manager.IsLocalSubnet(IP("203.0.113.5")));
    // A new manager reads the table afresh and sees the new subnet.
    EXPECT_TRUE(TARPManager().IsLocalSubnet(IP("203.0.113.5")));
}

// An ordinary user (the test runs itself as "nobody" inside namespace A, in the
// group of a copy of the helper that holds the file capabilities) gets
// everything done that an assignment needs, and nothing else.
TEST_F(ARPNamespace, OrdinaryUserThroughTheHelper) {
    // The inner branch runs as nobody inside A without capabilities. Everything that succeeds here
    // must have gone through the helper.
    if (arptest::IsInnerRun()) {
        // Checking both capabilities first makes sure success below cannot come from this process
        // itself.
        ASSERT_FALSE(NetOps::HasCapability(CAP_NET_ADMIN));
        ASSERT_FALSE(NetOps::HasCapability(CAP_NET_RAW));
        // The peer MAC comes from the outer run because pair_ is null here.
        const QString peer = qEnvironmentVariable("RALVO_ARP_PEER_MAC");
        const TMACBytes macB = MAC(peer);
        TARPManager manager;
        uint64_t mac = 0;
        EXPECT_TRUE(manager.ProbeIP(IP("192.0.2.2"), mac));
        EXPECT_EQ(mac, TARPManager::MACToInt64(macB));

        // No interface is given, so the manager chooses one.
        ASSERT_TRUE(manager.CreateEntry(IP("192.0.2.77"), macB));
        ASSERT_GE(manager.GetARPTable(), 1);
        EXPECT_GE(manager.FindIndex(IP("192.0.2.77"), macB, arpStatic), 0);
        EXPECT_TRUE(manager.DeleteEntryFor(IP("192.0.2.77"), macB));
        // Reloading confirms that the deletion reached the kernel and not just the cached table.
        manager.GetARPTable();
        EXPECT_EQ(manager.FindIndexByIP(IP("192.0.2.77")), -1);

        // The administrator's entry stays, and the answer says why.
        try {
            manager.DeleteByIP(IP("192.0.2.20"));
            ADD_FAILURE() << "the administrator's entry was deleted";
        } catch (const EARPException& e) {
            EXPECT_EQ(e.Code(), EPERM);
            EXPECT_TRUE(e.Message().contains(QStringLiteral("192.0.2.20 (va): not an entry of this helper")))
                << e.what();
        }
        try {
            manager.CreateEntry(IP("192.0.2.20"), macB);
            ADD_FAILURE() << "the administrator's entry was replaced";
        } catch (const EARPException& e) {
            EXPECT_EQ(e.Code(), EEXIST);
            EXPECT_TRUE(e.Message().contains(QStringLiteral("an entry for the address exists already")))
                << e.what();
        }
        // The administrator's entry still maps to its own MAC after both refused attempts.
        EXPECT_GE(manager.FindIndex(IP("192.0.2.20"), MAC(QStringLiteral("02:00:5e:00:53:14")), arpStatic),
                  0);

        std::array<uint8_t, 8> reply{};
        uint32_t length = 6;
        try {
            manager.SendARP(IP("192.0.2.99"), reply, 0, length);
            ADD_FAILURE() << "no one holds 192.0.2.99";
        } catch (const EARPException& e) {
            EXPECT_EQ(e.Message(), Message("SendARP", EHOSTUNREACH));
        }
        // Returning keeps the inner copy from running the outer part again.
        return;
    }
    // The outer part needs the helper copy with file capabilities. Without one, the test is
    // skipped.
    arptest::TCapableHelper helper;
    if (!helper.Ok()) GTEST_SKIP() << helper.Why().toStdString();
    // Made by root with no protocol mark, so it is not one of the helper's entries.
    ASSERT_TRUE(IpA(QStringLiteral("neigh add 192.0.2.20 lladdr 02:00:5e:00:53:14 nud permanent dev va")));

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("RALVO_NET_HELPER"), helper.Path());
    extra.insert(QStringLiteral("RALVO_ARP_PEER_MAC"), pair_->MacB());
    // Starts this same test again by name inside A, as nobody in the helper's group, with the two
    // variables above in its environment.
    arptest::RunInnerTest(QStringLiteral("ARPNamespace.OrdinaryUserThroughTheHelper"), extra, pair_->A(),
                          helper.Group());
}

// The entries of the administrator's (and the kernel's) for the addresses, as
// the kernel gives them, all but their ages: the same bytes mean unchanged.
QByteArray RawEntries(const QList<uint32_t>& addresses) {
    // For each address: the ndmsg header and all attributes except NDA_CACHEINFO. That attribute
    // holds timers that move without the entry changing, so it must be left out for byte
    // comparison.
    QMap<uint32_t, QByteArray> found;
    const int error = NetOps::DumpNeighbours([&](const nlmsghdr* msg) {
        // Skips messages other than RTM_NEWNEIGH and any too short to hold an ndmsg.
        if (msg->nlmsg_type != RTM_NEWNEIGH || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
        const char* body = static_cast<const char*>(NLMSG_DATA(msg));
        QByteArray bytes(body, int(sizeof(ndmsg)));
        uint32_t address = 0;
        // Bytes left for attributes after the header. RTA_OK and RTA_NEXT count them down, so a
        // truncated attribute ends the walk.
        int left = int(msg->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
        // Attributes start at the aligned end of ndmsg.
        for (auto* a = reinterpret_cast<const rtattr*>(body + NLMSG_ALIGN(sizeof(ndmsg))); RTA_OK(a, left);
             a = RTA_NEXT(a, left)) {
            // A four-byte NDA_DST is an IPv4 destination, in the same byte order that IP()
            // returns.
            if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) std::memcpy(&address, RTA_DATA(a), 4);
            if (a->rta_type != NDA_CACHEINFO)
                bytes += QByteArray(reinterpret_cast<const char*>(a), a->rta_len);
        }
        // A message without a destination keeps address 0. Several messages for one address are
        // appended in dump order.
        if (addresses.contains(address)) found[address] += bytes;
    });
    EXPECT_EQ(error, 0);
    QByteArray all;
    // Concatenated in the order of the list, with absent addresses adding nothing, so equal
    // results mean the same entries in the same state.
    for (const uint32_t address : addresses)
        all += found.value(address);
    return all;
}

// Whatever the caller (an ordinary user through a capable copy of the helper,
// root through it, root in-process), only what an assignment needs is done:
// after every refused attempt the administrator's entries are the same to the
// byte, and the entries of ours that were allowed are gone again at the end.
TEST_F(ARPNamespace, RefusesEverythingAnAssignmentDoesNotNeed) {
    arptest::TCapableHelper helper;
    // The helper copy is needed for the nobody and root callers.
    if (!helper.Ok()) GTEST_SKIP() << helper.Why().toStdString();
    // A gateway with the administrator's permanent entry, an administrator's entry
    // for a host, a learnt one; gateways in another table, of a multipath route and
    // of a next-hop object; an address of this host on another interface.
    for (const char* command :
         {"route add 203.0.113.0/24 via 192.0.2.254",
          "neigh add 192.0.2.254 lladdr 02:00:5e:00:53:fe nud permanent dev va",
          "neigh add 192.0.2.20 lladdr 02:00:5e:00:53:14 nud permanent dev va",
          "neigh add 192.0.2.21 lladdr 02:00:5e:00:53:15 nud stale dev va",
          "route add default via 192.0.2.253 dev va table 100",
          "route add 10.9.0.0/16 nexthop via 192.0.2.251 dev va nexthop via 192.0.2.252 dev va",
          "nexthop add id 7 via 192.0.2.250 dev va", "route add 10.8.0.0/16 nhid 7",
          "addr add 192.0.2.9/32 dev lo"})
        ASSERT_TRUE(IpA(QLatin1String(command)));
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    const QList<uint32_t> admin{IP("192.0.2.254"), IP("192.0.2.20"), IP("192.0.2.21")};
    const QByteArray before = RawEntries(admin);
    // An empty capture would make every later comparison pass trivially.
    ASSERT_FALSE(before.isEmpty());

    const char* mac = "02:00:5e:00:53:66";
    const char* other = "02:00:5e:00:53:67";
    const struct {
        QStringList arguments;
        const char* answer;              // the helper's line ("" for refused arguments)
        // Only the two special addresses have a different in-process answer. For them the helper
        // refuses the arguments themselves and prints nothing.
        const char* inProcess = nullptr; // where the in-process answer differs
    } attempts[] = {
        {{"add", "va", "192.0.2.254", mac}, "refused gateway"},
        {{"delete", "va", "192.0.2.254"}, "refused not-ours"},
        {{"delete", "va", "192.0.2.254", "02:00:5e:00:53:fe"}, "refused not-ours"},
        {{"add", "va", "192.0.2.20", mac}, "refused exists"},
        {{"delete", "va", "192.0.2.20"}, "refused not-ours"},
        {{"add", "va", "192.0.2.21", mac}, "refused exists"},
        {{"delete", "va", "192.0.2.21"}, "refused not-ours"},
        {{"add", "va", "192.0.2.1", mac}, "refused own-address"},
        {{"add", "va", "198.51.100.1", mac}, "refused own-address"},
        {{"add", "va", "192.0.2.9", mac}, "refused own-address"},
        {{"add", "va", "192.0.2.0", mac}, "refused subnet-address"},
        {{"add", "va", "192.0.2.255", mac}, "refused subnet-address"},
        {{"add", "va", "198.51.100.255", mac}, "refused subnet-address"},
        {{"add", "va", "203.0.113.5", mac}, "refused off-subnet"},
        {{"arp", "va", "203.0.113.5"}, "refused off-subnet"},
        {{"add", "va", "192.0.2.253", mac}, "refused gateway"},
        {{"add", "va", "192.0.2.251", mac}, "refused gateway"},
        {{"add", "va", "192.0.2.252", mac}, "refused gateway"},
        {{"add", "va", "192.0.2.250", mac}, "refused gateway"},
        {{"add", "va", "224.0.0.5", mac}, "", "refused special-address"},
        {{"add", "va", "127.0.0.1", mac}, "", "refused special-address"},
        {{"delete", "va", "192.0.2.99"}, "error 2"},
        // One of ours: not replaced, deleted only while it maps to its own MAC.
        {{"add", "va", "192.0.2.30", mac}, "ok"},
        {{"add", "va", "192.0.2.30", other}, "refused exists"},
        {{"delete", "va", "192.0.2.30", other}, "error 2"},
        {{"delete", "va", "192.0.2.30", mac}, "ok"},
        // Four of ours on the interface at most.
        {{"add", "va", "192.0.2.40", mac}, "ok"},
        {{"add", "va", "192.0.2.41", mac}, "ok"},
        {{"add", "va", "192.0.2.42", mac}, "ok"},
        {{"add", "va", "192.0.2.43", mac}, "ok"},
        {{"add", "va", "192.0.2.44", mac}, "refused limit"},
        {{"delete", "va", "192.0.2.40"}, "ok"},
        {{"delete", "va", "192.0.2.41"}, "ok"},
        {{"delete", "va", "192.0.2.42"}, "ok"},
        {{"delete", "va", "192.0.2.43"}, "ok"},
    };

    enum TCaller { Nobody, Root, InProcess };
    // Nobody and Root run the helper through "ip netns exec" in A. Nobody is additionally wrapped
    // by AsNobody into the helper's group. InProcess calls NetOps directly in this thread, which
    // entered A above.
    auto run = [&](TCaller caller, const QStringList& arguments, int& exitCode) -> QString {
        if (caller != InProcess) {
            const QStringList command = caller == Nobody
                                            ? arptest::AsNobody(helper.Path(), arguments, helper.Group())
                                            : QStringList{helper.Path()} + arguments;
            const arptest::TRun r =
                arptest::RunList(QStringList{QStringLiteral("ip"), QStringLiteral("netns"),
                                             QStringLiteral("exec"), pair_->A()} +
                                 command);
            exitCode = r.exitCode;
            return r.out.trimmed();
        }
        // The interface name is resolved inside A, where this thread now is.
        const int index = int(::if_nametoindex(arguments[1].toLatin1().constData()));
        const uint32_t address = IP(arguments[2].toLatin1().constData());
        uint8_t bytes[6] = {};
        // A MAC counts only if a fourth argument exists and parses as unicast; otherwise bytes
        // stay zero. add always passes bytes, while delete passes null without a MAC.
        const bool withMac =
            arguments.size() > 3 && NetOps::ParseUnicastMAC(arguments[3].toLatin1().constData(), bytes);
        // "add" and "delete" pick their NetOps call. Any other verb, here "arp", goes to
        // CheckArpTarget.
        const NetOps::TOutcome outcome =
            arguments[0] == QStringLiteral("add") ? NetOps::AddOwnNeighbour(index, address, bytes)
            : arguments[0] == QStringLiteral("delete")
                ? NetOps::DeleteOwnNeighbour(index, address, withMac ? bytes : nullptr)
                : NetOps::CheckArpTarget(index, address);
        // There is no process in-process, so the exit code is set to 0 and never checked for this
        // caller.
        exitCode = 0;
        // A refusal is reported ahead of any error code.
        if (outcome.refusal != NetOps::TRefusal::None)
            return QStringLiteral("refused ") + QLatin1String(NetOps::RefusalWord(outcome.refusal));
        return outcome.error ? QStringLiteral("error %1").arg(outcome.error) : QStringLiteral("ok");
    };
    auto ownEntries = [] {
        std::vector<NetOps::TNeighbour> entries;
        EXPECT_EQ(NetOps::ReadNeighbourEntries(entries), 0);
        return std::count_if(entries.begin(), entries.end(), NetOps::IsOwnEntry);
    };

    // The same list runs for all three callers. Each round deletes the entries it was allowed to
    // make, so the next caller starts from the same table.
    for (const TCaller caller : {Nobody, Root, InProcess}) {
        const std::string who = caller == Nobody ? "nobody: " : caller == Root ? "root: " : "in-process: ";
        for (const auto& a : attempts) {
            const std::string label = who + a.arguments.join(QLatin1Char(' ')).toStdString();
            int exitCode = -1;
            const QString answer = run(caller, a.arguments, exitCode);
            const QString expected =
                QLatin1String(caller == InProcess && a.inProcess ? a.inProcess : a.answer);
            EXPECT_EQ(answer, expected) << label;
            if (caller != InProcess) {
                // Maps answers to exit codes: ok to 0, error to 1, refused to 4, and anything else
                // to 2. For example, the empty answer for refused arguments expects exit code 2.
                const int expectedExit = expected.startsWith(QStringLiteral("ok"))        ? 0
                                         : expected.startsWith(QStringLiteral("error"))   ? 1
                                         : expected.startsWith(QStringLiteral("refused")) ? 4
                                                                                          : 2;
                EXPECT_EQ(exitCode, expectedExit) << label;
            }
            // After every attempt, allowed or not, the watched entries must match the bytes taken
            // before the loop.
            EXPECT_EQ(RawEntries(admin), before) << label;
        }

        // A failed entry holds no address: it gives way to one of ours, which is marked.
        ASSERT_TRUE(IpA(QStringLiteral("neigh replace 192.0.2.22 nud failed dev va")));
        int exitCode = -1;
        EXPECT_EQ(run(caller, {"add", "va", "192.0.2.22", mac}, exitCode), QStringLiteral("ok")) << who;
        std::vector<NetOps::TNeighbour> entries;
        ASSERT_EQ(NetOps::ReadNeighbourEntries(entries), 0);
        const auto made = std::find_if(entries.begin(), entries.end(), [](const NetOps::TNeighbour& e) {
            return e.address == IP("192.0.2.22");
        });
        ASSERT_NE(made, entries.end()) << who;
        // Replacing the failed entry leaves a permanent entry carrying the helper's protocol mark
        // and the requested MAC.
        EXPECT_EQ(made->state, NUD_PERMANENT) << who;
        EXPECT_EQ(made->protocol, NetOps::kNeighbourProtocol) << who;
        EXPECT_EQ(NetOps::MACText(made->mac), mac) << who;
        EXPECT_EQ(run(caller, {"delete", "va", "192.0.2.22", mac}, exitCode), QStringLiteral("ok")) << who;
        // Nothing of the helper's remains for the next caller.
        EXPECT_EQ(ownEntries(), 0) << who;
    }
}

// An entry's age counts from when it was made: traffic through it does not make
// it younger, and a fresh one survives the clean-up that every run does first.
TEST_F(ARPNamespace, OwnEntriesAgeFromTheirMaking) {
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    const int va = int(::if_nametoindex("va"));
    const TMACBytes macB = MAC(pair_->MacB());
    // Made directly through NetOps, as the helper would make it.
    ASSERT_EQ(NetOps::AddOwnNeighbour(va, IP("192.0.2.31"), macB.data()).error, 0);
    // Rereads the table on every call. An absent entry comes back as a default TNeighbour.
    auto entry = [] {
        std::vector<NetOps::TNeighbour> entries;
        EXPECT_EQ(NetOps::ReadNeighbourEntries(entries), 0);
        for (const NetOps::TNeighbour& e : entries)
            if (e.address == IP("192.0.2.31")) return e;
        return NetOps::TNeighbour{};
    };
    // updatedTicks counts clock ticks, so hz converts seconds into the same unit.
    const long hz = ::sysconf(_SC_CLK_TCK);
    ASSERT_TRUE(entry().hasAge);
    // Just made, the entry is younger than the stale limit.
    EXPECT_LT(entry().updatedTicks, uint32_t(NetOps::kStaleEntrySeconds * hz));
    // The clean-up removes nothing here, and the fresh entry stays one of the helper's.
    EXPECT_EQ(NetOps::RemoveStaleOwnNeighbours(), 0);
    EXPECT_TRUE(NetOps::IsOwnEntry(entry())) << "a fresh entry is kept";

    ::usleep(1200 * 1000);
    SendDatagram(IP("192.0.2.31"), QByteArray("through the entry"));
    // The datagram used the entry. An age still of at least hz ticks shows that use did not reset
    // it.
    EXPECT_GE(entry().updatedTicks, uint32_t(hz)) << "the age went on through the traffic";
    // Removed with its own MAC, as the helper's delete needs.
    EXPECT_EQ(NetOps::DeleteOwnNeighbour(va, IP("192.0.2.31"), macB.data()).error, 0);
}

// Once its start-up work is done the helper holds the one capability its
// operation needs: while an ARP request waits for an answer, CAP_NET_RAW alone.
TEST_F(ARPNamespace, TheHelperKeepsOnlyTheCapabilityItsOperationNeeds) {
    arptest::TCapableHelper helper;
    if (!helper.Ok()) GTEST_SKIP() << helper.Why().toStdString();
    QProcess run; // "ip netns exec" and setpriv both become the helper itself
    // The helper gets no terminal input.
    run.setStandardInputFile(QProcess::nullDevice());
    run.start(QStringLiteral("ip"),
              QStringList{QStringLiteral("netns"), QStringLiteral("exec"), pair_->A()} +
                  arptest::AsNobody(helper.Path(), {"arp", "va", "192.0.2.99"}, helper.Group()));
    ASSERT_TRUE(run.waitForStarted(5000));
    // The capability mask with only CAP_NET_RAW set, in the 16-digit zero-padded hex form of /proc
    // status. For example, CAP_NET_RAW 13 gives "0000000000002000".
    const QString kRawOnly = QStringLiteral("%1").arg(1ull << CAP_NET_RAW, 16, 16, QLatin1Char('0'));
    QString permitted, effective;
    // Up to 500 polls of about 10 ms each, stopping early once the process ends or the effective
    // set is raw-only.
    for (int i = 0; i < 500 && run.state() == QProcess::Running && effective != kRawOnly; ++i) {
        QFile status(QStringLiteral("/proc/%1/status").arg(run.processId()));
        if (status.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromLatin1(status.readAll());
            // The Name field is cut to 15 characters. Checking it skips readings taken while the
            // process is still ip or setpriv.
            if (text.contains(QStringLiteral("Name:\tralvo-net-helpe")))
                for (const QString& line : text.split(QLatin1Char('\n'))) {
                    // The value follows the tab after the field name.
                    if (line.startsWith(QStringLiteral("CapPrm:")))
                        permitted = line.section(QLatin1Char('\t'), 1);
                    if (line.startsWith(QStringLiteral("CapEff:")))
                        effective = line.section(QLatin1Char('\t'), 1);
                }
        }
        // Waiting 10 ms also serves as the pause between polls.
        run.waitForFinished(10);
    }
    // Both the effective and the permitted set, as last read, must be raw-only.
    EXPECT_EQ(effective.toStdString(), kRawOnly.toStdString());
    EXPECT_EQ(permitted.toStdString(), kRawOnly.toStdString());
    ASSERT_TRUE(run.waitForFinished(10000));
    EXPECT_EQ(run.readAllStandardOutput(), QByteArray("error 113\n")); // nobody holds the address
}

} // namespace
