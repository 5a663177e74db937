// ralvo-net-helper refuses every argument that is not exactly what it serves,
// and without its capabilities it acts on nothing and says what is missing. The
// rules it keeps (which addresses an entry may map, when an entry is in the way,
// when one of its own is old) are checked here on made-up views of a host; the
// namespace tests check them against the kernel.
#include "test_ARPSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>

namespace {

using arptest::HelperBuildPath;
using arptest::RunProgram;
using arptest::TRun;
using NetOps::TRefusal;

// inet_addr yields the address in network byte order. Every address in the views and entries below
// goes through here, so all comparisons use that one order. Only valid dotted quads are passed, so
// its all-ones error value never comes up.
uint32_t IP(const char* text) {
    return ::inet_addr(text);
}

// Decodes each literal as UTF-8, so a name with non-ASCII bytes reaches the helper as one encoded
// argument, and an empty literal stays an empty argument, as the empty-interface case needs.
QStringList Args(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* a : list)
        out << QString::fromUtf8(a);
    return out;
}

// Every case must fail at argument checking alone, so none needs privileges. The cases pin down
// details. Operations are case-sensitive, so ADD is unknown. Delete takes an optional fourth MAC
// argument: five arguments are too many, and a malformed fourth is a bad MAC. Names over 15
// characters are refused (sixteen_letters_ has 16). Only plain dotted decimal is taken, so a
// leading zero, a hex part or a single number such as 3221225985 is refused. Multicast, broadcast
// and all-zero MACs are refused too.
TEST(ARPNetHelper, RefusesMalformedArguments) {
    const char* mac = "02:00:5e:10:00:01";
    const struct {
        QStringList arguments;
        const char* reason;
    } cases[] = {
        {{}, "no operation given"},
        {Args({"show"}), "unknown operation"},
        {Args({"ADD", "eth0", "192.0.2.1", mac}), "unknown operation"},
        {Args({"--help"}), "unknown operation"},
        {Args({"add", "eth0", "192.0.2.1"}), "wrong number of arguments"},
        {Args({"add", "eth0", "192.0.2.1", mac, "extra"}), "wrong number of arguments"},
        {Args({"delete", "eth0", "192.0.2.1", mac, "extra"}), "wrong number of arguments"},
        {Args({"delete", "eth0", "192.0.2.1", "02:00:5e:10:00"}), "invalid MAC address"},
        {Args({"arp", "eth0"}), "wrong number of arguments"},
        // interface names
        {Args({"arp", "", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "-eth0", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "a/b", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "..", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "eth0 ", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "eth0;id", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "eth:0", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "sixteen_letters_", "192.0.2.1"}), "invalid interface name"},
        {Args({"arp", "eth\xc3\xa9", "192.0.2.1"}), "invalid interface name"},
        // IPv4 addresses
        {Args({"arp", "eth0", "192.0.2"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "192.0.2.1.5"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "192.0.2.256"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "192.0.02.1"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "0x7f.0.0.1"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "3221225985"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", " 192.0.2.1"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "192.0.2.1 "}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "192.0.2.-1"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "0.0.0.0"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "127.0.0.1"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "224.0.0.1"}), "invalid IPv4 address"},
        {Args({"arp", "eth0", "255.255.255.255"}), "invalid IPv4 address"},
        // MAC addresses
        {Args({"add", "eth0", "192.0.2.1", "02:00:5e:10:00"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "02:00:5e:10:00:01:02"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "02-00:5e:10:00:01"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "0g:00:5e:10:00:01"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "0200.5e10.0001"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "02005e100001"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "01:00:5e:00:00:01"}), "invalid MAC address"}, // multicast
        {Args({"add", "eth0", "192.0.2.1", "ff:ff:ff:ff:ff:ff"}), "invalid MAC address"},
        {Args({"add", "eth0", "192.0.2.1", "00:00:00:00:00:00"}), "invalid MAC address"},
    };
    // Each case is a separate run of the built helper, so the exit code and both output streams
    // are what is checked, not an in-process parser.
    for (const auto& c : cases) {
        const TRun run = RunProgram(HelperBuildPath(), c.arguments);
        // Joined with '|' so empty arguments stay visible in a failure message: the empty
        // interface name shows as arp||192.0.2.1.
        const std::string label = c.arguments.join(QLatin1Char('|')).toStdString();
        // Exit code 2 marks a refused command line, while the capability test expects 3 and a
        // system error gives 1.
        EXPECT_EQ(run.exitCode, 2) << label;
        // A refusal writes nothing to standard output, whereas the runs below that reach an
        // operation print an error N line there.
        EXPECT_TRUE(run.out.isEmpty()) << label;
        // The reason is matched as a substring, so the helper may add detail around it; stderr is
        // printed when it is missing.
        EXPECT_TRUE(run.err.contains(QLatin1String(c.reason))) << label << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("usage:"))) << label;
    }
}

// The unprivileged copy must stop before acting. It reports errno 1 (EPERM) on stdout with exit 3,
// and names both the missing capability and the setcap command for its own path.
TEST(ARPNetHelper, WithoutCapabilityActsOnNothingAndNamesIt) {
    // As non-root, AsNobody runs the copy as the current user, so the test only means something if
    // that user lacks CAP_NET_ADMIN. As root, setpriv switches to uid 65534 instead.
    if (::geteuid() != 0 && NetOps::HasCapability(CAP_NET_ADMIN))
        GTEST_SKIP() << "this user holds CAP_NET_ADMIN";
    // A plain copy (no file capabilities) that "nobody" may run.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Owner gets full access and others read and execute, so uid 65534 can enter the folder and
    // run the copy; the group gets nothing.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::ExeOther));
    const QString helper = dir.filePath(QStringLiteral("ralvo-net-helper"));
    ASSERT_TRUE(QFile::copy(HelperBuildPath(), helper));

    const struct {
        QStringList arguments;
        const char* capability;
    } cases[] = {
        {Args({"add", "lo", "192.0.2.1", "02:00:5e:10:00:01"}), "CAP_NET_ADMIN"},
        {Args({"delete", "lo", "192.0.2.1"}), "CAP_NET_ADMIN"},
        {Args({"arp", "lo", "192.0.2.1"}), "CAP_NET_RAW"},
    };
    // add and delete are expected to name CAP_NET_ADMIN and arp CAP_NET_RAW, each case checking
    // stderr for its own one.
    for (const auto& c : cases) {
        const TRun run = arptest::RunList(arptest::AsNobody(helper, c.arguments));
        const std::string label = c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.exitCode, 3) << label << ": " << run.err.toStdString();
        // 1 is EPERM on Linux: the missing capability is reported as a number in the same error N
        // form the helper uses for system errors.
        EXPECT_EQ(run.out, QStringLiteral("error 1\n")) << label;
        EXPECT_TRUE(run.err.contains(QLatin1String(c.capability))) << label << ": " << run.err.toStdString();
        // The hint must carry the path of the copy that actually ran, not the build path.
        EXPECT_TRUE(run.err.contains(QStringLiteral("setcap cap_net_admin,cap_net_raw+ep ") + helper))
            << label << ": " << run.err.toStdString();
    }
}

// With its capabilities it still refuses what is no Ethernet interface, and
// reports an unknown one as the system does. Nothing is changed either way.
TEST(ARPNetHelper, WithCapabilityChecksTheInterface) {
    // Runs the build helper directly and expects it to get past its capability checks, so the test
    // process must hold both.
    if (!NetOps::HasCapability(CAP_NET_ADMIN) || !NetOps::HasCapability(CAP_NET_RAW))
        GTEST_SKIP() << "needs CAP_NET_ADMIN and CAP_NET_RAW (root)";
    const TRun loopback =
        RunProgram(HelperBuildPath(), Args({"add", "lo", "192.0.2.1", "02:00:5e:10:00:01"}));
    // lo is refused with exit 2, the code also used for malformed arguments, not with a system
    // error.
    EXPECT_EQ(loopback.exitCode, 2);
    EXPECT_TRUE(loopback.err.contains(QStringLiteral("not an Ethernet interface")))
        << loopback.err.toStdString();
    // An interface that does not exist gives exit 1 and the kernel's ENODEV as error N on stdout.
    const TRun unknown = RunProgram(HelperBuildPath(), Args({"delete", "ralvonone0", "192.0.2.1"}));
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, QStringLiteral("error %1\n").arg(ENODEV));
}

// The interface has 192.0.2.1/24, 198.51.100.1/24 and the point-to-point
// 10.0.0.5/31; another interface has 203.0.113.9; a route goes via 192.0.2.254.
TEST(ARPNetHelperRules, WhichAddressesAnEntryMayMap) {
    // The view is built by hand, so the rules are checked without any real interface.
    NetOps::TAddressView view;
    view.subnets = {{IP("192.0.2.1"), 24}, {IP("198.51.100.1"), 24}, {IP("10.0.0.5"), 31}};
    view.own = {IP("192.0.2.1"), IP("198.51.100.1"), IP("10.0.0.5"), IP("203.0.113.9"), IP("127.0.0.1")};
    view.gateways = {IP("192.0.2.254")};
    const struct {
        const char* address;
        TRefusal refusal;
    } cases[] = {
        {"192.0.2.77", TRefusal::None},
        {"198.51.100.2", TRefusal::None},
        {"10.0.0.4", TRefusal::None}, // a /31 has no network or broadcast address
        {"0.1.2.3", TRefusal::SpecialAddress},
        {"127.0.0.2", TRefusal::SpecialAddress},
        {"224.0.0.1", TRefusal::SpecialAddress},
        {"239.255.255.250", TRefusal::SpecialAddress},
        {"240.0.0.1", TRefusal::SpecialAddress},
        {"255.255.255.255", TRefusal::SpecialAddress},
        {"192.0.2.1", TRefusal::OwnAddress},
        {"203.0.113.9", TRefusal::OwnAddress},
        {"203.0.113.10", TRefusal::OffSubnet},
        {"192.0.3.1", TRefusal::OffSubnet},
        {"10.0.0.6", TRefusal::OffSubnet},
        {"192.0.2.0", TRefusal::SubnetAddress},
        {"192.0.2.255", TRefusal::SubnetAddress},
        {"198.51.100.255", TRefusal::SubnetAddress},
        {"192.0.2.254", TRefusal::Gateway},
    };
    // The address text is printed with a failure, since a refusal value alone does not say which
    // case failed.
    for (const auto& c : cases)
        EXPECT_EQ(NetOps::CheckEntryAddress(view, IP(c.address)), c.refusal) << c.address;
}

// Builds a neighbour entry for the rules tests. Protocol -1 gives an entry without a protocol,
// like the administrator's entry below.
NetOps::TNeighbour Entry(int ifindex, const char* address, uint16_t state, int protocol = -1) {
    NetOps::TNeighbour e;
    e.ifindex = ifindex;
    e.address = IP(address);
    e.state = state;
    e.protocol = protocol;
    return e;
}

// Any entry for the address that holds one blocks a new entry, on whatever
// interface; failed and incomplete ones do not. Four live entries of ours on
// the interface are the most it gets.
TEST(ARPNetHelperRules, WhenAnEntryIsInTheWay) {
    // va and other are interface indexes; CheckEntryRoom is asked whether an entry for target may
    // go on va.
    const int va = 3, other = 4;
    const uint32_t target = IP("192.0.2.20");
    const struct {
        std::vector<NetOps::TNeighbour> entries;
        TRefusal refusal;
    } cases[] = {
        {{}, TRefusal::None},
        {{Entry(va, "192.0.2.20", NUD_FAILED)}, TRefusal::None},
        {{Entry(va, "192.0.2.20", NUD_INCOMPLETE)}, TRefusal::None},
        {{Entry(va, "192.0.2.20", NUD_PERMANENT)}, TRefusal::EntryExists},
        {{Entry(va, "192.0.2.20", NUD_PERMANENT, NetOps::kNeighbourProtocol)}, TRefusal::EntryExists},
        {{Entry(va, "192.0.2.20", NUD_REACHABLE)}, TRefusal::EntryExists},
        {{Entry(va, "192.0.2.20", NUD_STALE)}, TRefusal::EntryExists},
        {{Entry(va, "192.0.2.20", NUD_NOARP)}, TRefusal::EntryExists},
        {{Entry(va, "192.0.2.20", NUD_NONE)}, TRefusal::EntryExists},
        {{Entry(other, "192.0.2.20", NUD_DELAY)}, TRefusal::EntryExists},
        {{Entry(va, "192.0.2.21", NUD_REACHABLE)}, TRefusal::None},
        {{Entry(va, "192.0.2.40", NUD_PERMANENT, 0xa7), Entry(va, "192.0.2.41", NUD_PERMANENT, 0xa7),
          Entry(va, "192.0.2.42", NUD_PERMANENT, 0xa7)},
         TRefusal::None},
        {{Entry(va, "192.0.2.40", NUD_PERMANENT, 0xa7), Entry(va, "192.0.2.41", NUD_PERMANENT, 0xa7),
          Entry(va, "192.0.2.42", NUD_PERMANENT, 0xa7), Entry(va, "192.0.2.43", NUD_PERMANENT, 0xa7)},
         TRefusal::OwnEntryLimit},
        // Only live entries of ours on this interface count.
        {{Entry(other, "192.0.2.40", NUD_PERMANENT, 0xa7), Entry(other, "192.0.2.41", NUD_PERMANENT, 0xa7),
          Entry(va, "192.0.2.42", NUD_PERMANENT, 0xa7), Entry(va, "192.0.2.43", NUD_PERMANENT, 0xa7),
          Entry(va, "192.0.2.44", NUD_PERMANENT, 0x10), Entry(va, "192.0.2.45", NUD_STALE, 0xa7)},
         TRefusal::None},
    };
    // Cases are numbered because a vector of entries prints nothing readable in the failure
    // message.
    int row = 0;
    for (const auto& c : cases)
        EXPECT_EQ(NetOps::CheckEntryRoom(c.entries, va, target), c.refusal) << "case " << row++;
}

// An entry of ours goes once it has existed for more than a minute; nothing
// else ever goes, however old.
TEST(ARPNetHelperRules, WhichEntriesAreLeftBehind) {
    // hz is the tick rate handed to IsStaleOwnEntry, so one minute is 60 * 100 = 6000 ticks.
    const long hz = 100;
    // A negative tick count builds an entry without age: hasAge is false and updatedTicks is
    // clamped to 0 to fit the unsigned field.
    auto aged = [](uint16_t state, int protocol, int64_t ticks) {
        NetOps::TNeighbour e = Entry(3, "192.0.2.30", state, protocol);
        e.hasAge = ticks >= 0;
        e.updatedTicks = uint32_t(std::max<int64_t>(ticks, 0));
        return e;
    };
    // The boundary is strict: 6000 ticks keeps the entry and 6001 removes it. Age alone never
    // suffices. A day-old entry stays when it reports no age, has protocol -1 or 0x10, or is
    // STALE.
    const struct {
        NetOps::TNeighbour entry;
        bool stale;
    } cases[] = {
        {aged(NUD_PERMANENT, 0xa7, 0), false},
        {aged(NUD_PERMANENT, 0xa7, 59 * hz), false},
        {aged(NUD_PERMANENT, 0xa7, 60 * hz), false},
        {aged(NUD_PERMANENT, 0xa7, 60 * hz + 1), true},
        {aged(NUD_PERMANENT, 0xa7, 86400 * hz), true},
        {aged(NUD_PERMANENT, 0xa7, -1), false},       // no age reported
        {aged(NUD_PERMANENT, -1, 86400 * hz), false}, // an administrator's entry
        {aged(NUD_PERMANENT, 0x10, 86400 * hz), false},
        {aged(NUD_STALE, 0xa7, 86400 * hz), false}, // not a permanent one
    };
    // Rows are numbered because a neighbour entry prints nothing readable in the failure message.
    int row = 0;
    for (const auto& c : cases)
        EXPECT_EQ(NetOps::IsStaleOwnEntry(c.entry, hz), c.stale) << "case " << row++;
}

} // namespace
