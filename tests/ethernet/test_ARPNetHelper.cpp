// ralvo-net-helper refuses every argument that is not exactly what it serves,
// and without its capabilities it acts on nothing and says what is missing.
#include "test_ARPSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using arptest::HelperBuildPath;
using arptest::RunProgram;
using arptest::TRun;

QStringList Args(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* a : list)
        out << QString::fromUtf8(a);
    return out;
}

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
        {Args({"delete", "eth0", "192.0.2.1", mac}), "wrong number of arguments"},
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
    for (const auto& c : cases) {
        const TRun run = RunProgram(HelperBuildPath(), c.arguments);
        const std::string label = c.arguments.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(run.exitCode, 2) << label;
        EXPECT_TRUE(run.out.isEmpty()) << label;
        EXPECT_TRUE(run.err.contains(QLatin1String(c.reason))) << label << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("usage:"))) << label;
    }
}

TEST(ARPNetHelper, WithoutCapabilityActsOnNothingAndNamesIt) {
    if (::geteuid() != 0 && NetOps::HasCapability(CAP_NET_ADMIN))
        GTEST_SKIP() << "this user holds CAP_NET_ADMIN";
    // A plain copy (no file capabilities) that "nobody" may run.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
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
    for (const auto& c : cases) {
        const TRun run = arptest::RunList(arptest::AsNobody(helper, c.arguments));
        const std::string label = c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.exitCode, 3) << label << ": " << run.err.toStdString();
        EXPECT_EQ(run.out, QStringLiteral("error 1\n")) << label;
        EXPECT_TRUE(run.err.contains(QLatin1String(c.capability))) << label << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("setcap cap_net_admin,cap_net_raw+ep ") + helper))
            << label << ": " << run.err.toStdString();
    }
}

// With its capabilities it still refuses what is no Ethernet interface, and
// reports an unknown one as the system does. Nothing is changed either way.
TEST(ARPNetHelper, WithCapabilityChecksTheInterface) {
    if (!NetOps::HasCapability(CAP_NET_ADMIN) || !NetOps::HasCapability(CAP_NET_RAW))
        GTEST_SKIP() << "needs CAP_NET_ADMIN and CAP_NET_RAW (root)";
    const TRun loopback =
        RunProgram(HelperBuildPath(), Args({"add", "lo", "192.0.2.1", "02:00:5e:10:00:01"}));
    EXPECT_EQ(loopback.exitCode, 2);
    EXPECT_TRUE(loopback.err.contains(QStringLiteral("not an Ethernet interface")))
        << loopback.err.toStdString();
    const TRun unknown = RunProgram(HelperBuildPath(), Args({"delete", "ralvonone0", "192.0.2.1"}));
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, QStringLiteral("error %1\n").arg(ENODEV));
}

} // namespace
