// The ARP manager against real neighbours: two private network namespaces
// joined by a veth pair (192.0.2.0/24, 198.51.100.0/24). Needs root; nothing
// leaves the namespaces.
#include "test_ARPSupport.h"
#include "u_ARPManager.h"
#include "u_Helpers.h"

#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using arptest::Ip;
using arptest::TInNamespace;
using arptest::TNetnsPair;

uint32_t IP(const char* text) {
    return TARPManager::TextToIP(QString::fromLatin1(text));
}
TMACBytes MAC(const QString& text) {
    return TARPManager::Int64ToMAC(
        TARPManager::MACToInt64(QString(text).replace(QLatin1Char(':'), QLatin1Char('-'))));
}
QString Message(const char* context, int code) {
    return QLatin1String(context) + QStringLiteral(":\r\n") + SysErrorText(code) +
           QStringLiteral("\r\n(#%1)").arg(code, 8, 16, QLatin1Char('0')).toUpper();
}

class ARPNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (arptest::IsInnerRun()) return; // the copy run inside a namespace by the test itself
        QString why;
        if (!TNetnsPair::Possible(why))
            GTEST_SKIP() << "network namespace test skipped: " << why.toStdString();
        pair_ = std::make_unique<TNetnsPair>();
        ASSERT_TRUE(pair_->Ok());
    }

    bool IpA(const QString& command) {
        return Ip(QStringList{QStringLiteral("-n"), pair_->A()} + command.split(QLatin1Char(' ')));
    }

    std::unique_ptr<TNetnsPair> pair_;
};

// Sends one UDP datagram from the calling thread's namespace.
void SendDatagram(uint32_t address, const QByteArray& payload) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(30718);
    to.sin_addr.s_addr = address;
    EXPECT_EQ(::sendto(sock, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              payload.size());
    ::close(sock);
}

// Whether an IPv4 packet to the address with the payload arrives on the
// capture socket within a few seconds.
bool Captured(int capture, uint32_t address, const QByteArray& payload) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int packets = 0; packets < 1000; ++packets) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{capture, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        uint8_t packet[2048];
        const ssize_t got = ::recv(capture, packet, sizeof packet, 0);
        if (got < 20) continue;
        const int headerLength = (packet[0] & 0x0F) * 4;
        uint32_t destination;
        std::memcpy(&destination, packet + 16, 4);
        if (destination != address || packet[9] != IPPROTO_UDP || got < headerLength + 8) continue;
        if (QByteArray(reinterpret_cast<const char*>(packet) + headerLength + 8,
                       int(got) - headerLength - 8) == payload)
            return true;
    }
    return false;
}

// The static-entry cycle of an IP assignment: old rows for the address and the
// MAC go, a permanent row makes datagrams to the new address reach that MAC
// without any ARP answer, and it is removed again afterwards.
TEST_F(ARPNamespace, StaticEntryCarriesDatagramsToTheMAC) {
    const TMACBytes macB = MAC(pair_->MacB());
    const uint32_t newIP = IP("192.0.2.77");
    // A row left behind for the new address and the MAC, and a learnt one for the MAC.
    ASSERT_TRUE(
        IpA(QStringLiteral("neigh replace 192.0.2.77 lladdr %1 nud permanent dev va").arg(pair_->MacB())));
    ASSERT_TRUE(
        IpA(QStringLiteral("neigh replace 192.0.2.2 lladdr %1 nud reachable dev va").arg(pair_->MacB())));

    int capture = -1;
    {
        TInNamespace inB(pair_->B());
        ASSERT_TRUE(inB.Entered());
        capture = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        ASSERT_GE(capture, 0);
        sockaddr_ll local{};
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_IP);
        local.sll_ifindex = int(::if_nametoindex("vb"));
        ASSERT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    TARPManager manager;
    ASSERT_EQ(manager.GetARPTable(), 2);
    EXPECT_TRUE(manager.DeleteByIP(newIP));
    EXPECT_TRUE(
        manager.DeleteByMAC(macB)); // the row for 192.0.2.2; the one deleted by address is not tried again
    EXPECT_EQ(manager.ARPCount(), 0);
    ASSERT_TRUE(manager.CreateEntry(newIP, macB, -1, arpStatic));

    const QByteArray payload("ralvo static entry");
    SendDatagram(newIP, payload);
    EXPECT_TRUE(Captured(capture, newIP, payload));
    ::close(capture);

    ASSERT_EQ(manager.GetARPTable(), 1);
    const int at = manager.FindIndex(newIP, macB, arpStatic);
    ASSERT_EQ(at, 0);
    EXPECT_EQ(manager.ARPTable()[at].Index, ::if_nametoindex("va"));
    EXPECT_EQ(manager.FindIndexByIP(IP("192.0.2.2")), -1);
    EXPECT_TRUE(manager.DeleteEntryFor(newIP, macB));
    EXPECT_EQ(manager.GetARPTable(), 0);
}

TEST_F(ARPNamespace, ProbeFindsWhoHoldsAnAddress) {
    TInNamespace inA(pair_->A());
    ASSERT_TRUE(inA.Entered());
    TARPManager manager;
    uint64_t mac = 1;
    EXPECT_TRUE(manager.ProbeIP(IP("192.0.2.2"), mac));
    EXPECT_EQ(mac, TARPManager::MACToInt64(MAC(pair_->MacB())));

    // An address of this host is held by this host.
    EXPECT_TRUE(manager.ProbeIP(IP("198.51.100.1"), mac));
    EXPECT_EQ(mac, TARPManager::MACToInt64(MAC(pair_->MacA())));

    EXPECT_FALSE(manager.ProbeIP(IP("192.0.2.99"), mac)); // nobody there: no error escapes
    EXPECT_EQ(mac, 0u);
    EXPECT_EQ(manager.LastError(), 0);

    std::array<uint8_t, 8> reply{};
    uint32_t length = 6;
    try {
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
    length = 0;
    ASSERT_TRUE(manager.SendARP(IP("192.0.2.2"), reply, IP("192.0.2.1"), length));
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(TARPManager::MACBytesToText(reply.data(), 8),
              QString(pair_->MacB()).replace(QLatin1Char(':'), QLatin1Char('-')) + QStringLiteral("-00-00"));
}

TEST_F(ARPNamespace, ReadsRowKindsAddressesAndAdapters) {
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
    const uint32_t va = ::if_nametoindex("va"), lo = ::if_nametoindex("lo");
    TARPManager manager;
    ASSERT_EQ(manager.GetARPTable(), 5);
    for (int i = 0; i < 5; ++i) { // sorted by address
        const TARPRow& row = manager.ARPTable()[i];
        EXPECT_EQ(row.Addr, IP(rows[i].address));
        EXPECT_EQ(row.Type, rows[i].type) << rows[i].state;
        EXPECT_EQ(row.Index, va);
        if (row.Type != arpInvalid) {
            EXPECT_EQ(row.PhysAddrLen, 6u);
            EXPECT_EQ(TARPManager::MACBytesToText(row.PhysAddr.data(), 6),
                      QStringLiteral("02-00-5e-10-00-0a"));
        }
    }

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
    ASSERT_EQ(manager.GetIPList(list, true), 2);
    EXPECT_EQ(list[0].Address, QStringLiteral("192.0.2.1"));
    EXPECT_EQ(list[0].Mask, QStringLiteral("255.255.255.0"));
    EXPECT_EQ(list[0].AdapterName, QStringLiteral("va"));
    EXPECT_EQ(list[0].AdapterDescription, QStringLiteral("va"));
    EXPECT_EQ(list[1].Address, QStringLiteral("198.51.100.1"));
    ASSERT_EQ(manager.Adapters().size(), 1);
    EXPECT_EQ(manager.Adapters()[0].Type, 6u);
    EXPECT_EQ(manager.Adapters()[0].Address.toHex(':'), pair_->MacA().toLatin1());
    ASSERT_EQ(manager.GetInterfacesInfo(), 1);
    EXPECT_EQ(manager.Interfaces()[0].Name, QStringLiteral("va"));
    EXPECT_EQ(manager.Interfaces()[0].Index, va);

    EXPECT_EQ(manager.GetBestInterface(IP("192.0.2.2")), va);
    EXPECT_EQ(manager.GetBestInterface(IP("198.51.100.9")), va);
    try {
        manager.GetBestInterface(IP("203.0.113.1")); // no default route in the namespace
        ADD_FAILURE() << "203.0.113.1 has no route";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), Message("GetBestInterface", ENETUNREACH));
    }

    // Without a route the interface of the first loaded row is taken; without rows it fails.
    TARPManager fresh;
    try {
        fresh.CreateEntry(IP("203.0.113.9"), MAC(pair_->MacB()));
        ADD_FAILURE() << "no interface for 203.0.113.9";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), Message("CreateARPEntry", ENETUNREACH));
    }
    ASSERT_TRUE(manager.CreateEntry(IP("203.0.113.9"), MAC(pair_->MacB())));
    manager.GetARPTable();
    const int at = manager.FindIndex(IP("203.0.113.9"), MAC(pair_->MacB()), arpStatic);
    ASSERT_GE(at, 0);
    EXPECT_EQ(manager.ARPTable()[at].Index, va);

    // The address table is read once and kept.
    EXPECT_TRUE(manager.IsLocalSubnet(IP("198.51.100.20")));
    EXPECT_FALSE(manager.IsLocalSubnet(IP("203.0.113.5")));
    ASSERT_TRUE(IpA(QStringLiteral("addr add 203.0.113.1/24 dev va")));
    EXPECT_FALSE(manager.IsLocalSubnet(IP("203.0.113.5")));
    EXPECT_TRUE(TARPManager().IsLocalSubnet(IP("203.0.113.5")));
}

// An ordinary user (the test runs itself as "nobody" inside namespace A) gets
// everything done by a helper that holds the file capabilities.
TEST_F(ARPNamespace, OrdinaryUserThroughTheHelper) {
    if (arptest::IsInnerRun()) {
        ASSERT_FALSE(NetOps::HasCapability(CAP_NET_ADMIN));
        ASSERT_FALSE(NetOps::HasCapability(CAP_NET_RAW));
        const QString peer = qEnvironmentVariable("RALVO_ARP_PEER_MAC");
        const TMACBytes macB = MAC(peer);
        TARPManager manager;
        uint64_t mac = 0;
        EXPECT_TRUE(manager.ProbeIP(IP("192.0.2.2"), mac));
        EXPECT_EQ(mac, TARPManager::MACToInt64(macB));

        ASSERT_TRUE(manager.CreateEntry(IP("192.0.2.77"), macB));
        ASSERT_GE(manager.GetARPTable(), 1);
        EXPECT_GE(manager.FindIndex(IP("192.0.2.77"), macB, arpStatic), 0);
        EXPECT_TRUE(manager.DeleteEntryFor(IP("192.0.2.77"), macB));
        manager.GetARPTable();
        EXPECT_EQ(manager.FindIndexByIP(IP("192.0.2.77")), -1);

        std::array<uint8_t, 8> reply{};
        uint32_t length = 6;
        try {
            manager.SendARP(IP("192.0.2.99"), reply, 0, length);
            ADD_FAILURE() << "no one holds 192.0.2.99";
        } catch (const EARPException& e) {
            EXPECT_EQ(e.Message(), Message("SendARP", EHOSTUNREACH));
        }
        return;
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::ExeOther));
    const QString helper = dir.filePath(QStringLiteral("ralvo-net-helper"));
    ASSERT_TRUE(QFile::copy(arptest::HelperBuildPath(), helper));
    const arptest::TRun granted = arptest::RunProgram(
        QStringLiteral("setcap"), {QStringLiteral("cap_net_admin,cap_net_raw+ep"), helper});
    if (granted.exitCode != 0)
        GTEST_SKIP() << "setcap (libcap2-bin) is missing or refused: " << granted.err.toStdString();

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("RALVO_NET_HELPER"), helper);
    extra.insert(QStringLiteral("RALVO_ARP_PEER_MAC"), pair_->MacB());
    arptest::RunInnerTest(QStringLiteral("ARPNamespace.OrdinaryUserThroughTheHelper"), extra, pair_->A());
}

} // namespace
