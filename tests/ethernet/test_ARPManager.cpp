// The ARP manager on this machine's own tables (no privilege needed) and its
// errors, also for a user without the network capabilities.
#include "test_ARPSupport.h"
#include "u_ARPManager.h"
#include "u_Helpers.h"

#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

#include <net/if.h>

namespace {

uint32_t IP(const char* text) {
    return TARPManager::TextToIP(QString::fromLatin1(text));
}
const TMACBytes kMac = {0x02, 0x52, 0x41, 0x4C, 0x56, 0x4F};

// Builds the expected text of a system error: the context, CRLF, the system message, CRLF, then
// the code as eight upper-case hex digits after a hash. For example, EPERM (1) ends in
// "(#00000001)".
QString SystemMessage(const char* context, int code) {
    return QLatin1String(context) + QStringLiteral(":\r\n") + SysErrorText(code) +
           QStringLiteral("\r\n(#%1)").arg(code, 8, 16, QLatin1Char('0')).toUpper();
}

// Loopback must be in the IP table with the interface index from if_nametoindex and mask
// 255.0.0.0. GetIPTable must return a positive count, while the ARP table may be empty, hence only
// GE 0.
TEST(ARPManager, ReadsTheLocalTables) {
    TARPManager manager;
    const uint32_t lo = ::if_nametoindex("lo");
    ASSERT_GT(manager.GetIPTable(), 0);
    const auto& rows = manager.IPTable();
    const auto loopback =
        std::find_if(rows.begin(), rows.end(), [](const TIPAddrRow& r) { return r.Addr == IP("127.0.0.1"); });
    ASSERT_NE(loopback, rows.end());
    EXPECT_EQ(loopback->Index, lo);
    EXPECT_EQ(loopback->Mask, IP("255.0.0.0"));
    EXPECT_TRUE(manager.IsLocalSubnet(IP("127.0.0.9")));
    EXPECT_EQ(manager.GetBestInterface(IP("127.0.0.1")), lo);

    ASSERT_GE(manager.GetARPTable(), 0);
    // Each ARP row type must lie in the range arpOther to arpStatic.
    for (const TARPRow& row : manager.ARPTable())
        EXPECT_TRUE(row.Type >= arpOther && row.Type <= arpStatic) << row.Type;

    // Adapters, interfaces and the address list leave loopback out.
    QList<TIPListEntry> list;
    // The return value of GetIPList must match the number of entries it put into the list.
    const int count = manager.GetIPList(list, false);
    EXPECT_EQ(count, list.size());
    for (const TIPListEntry& entry : list) {
        EXPECT_FALSE(entry.Address.startsWith(QStringLiteral("127."))) << entry.Address.toStdString();
        EXPECT_NE(entry.Address, QStringLiteral("0.0.0.0"));
    }
    ASSERT_GE(manager.GetInterfacesInfo(), 0);
    for (const TInterfaceEntry& entry : manager.Interfaces())
        EXPECT_NE(entry.Index, lo);
}

TEST(ARPManager, ErrorsCarryContextSystemTextAndCode) {
    TARPManager manager;
    try {
        // On an empty table the index check throws with a fixed message and no code appended.
        manager.DeleteEntryAt(0);
        ADD_FAILURE() << "an empty table has no row 0";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("DeleteARPEntry:\r\nIndex out of bounds."));
    }
    // No such interface: the kernel says so in-process, the helper path before running it.
    try {
        // Index 999999 names no interface, so ENODEV appears both in the formatted message and in
        // Code().
        manager.CreateEntry(IP("192.0.2.9"), kMac, 999999);
        ADD_FAILURE() << "no interface has that index";
    } catch (const EARPException& e) {
        EXPECT_EQ(e.Message(), SystemMessage("CreateARPEntry", ENODEV));
        EXPECT_EQ(e.Code(), ENODEV);
    }

    // With RaiseErrors off, the same failures return false and leave their code and text in
    // LastError and LastErrorText. Index -1 is rejected like 0.
    manager.RaiseErrors = false;
    EXPECT_FALSE(manager.DeleteEntryAt(-1));
    EXPECT_FALSE(manager.CreateEntry(IP("192.0.2.9"), kMac, 999999));
    EXPECT_EQ(manager.LastError(), ENODEV);
    EXPECT_EQ(manager.LastErrorText(), SystemMessage("CreateARPEntry", ENODEV));
    // Only permanent entries are made.
    EXPECT_FALSE(manager.CreateEntry(IP("192.0.2.9"), kMac, int(::if_nametoindex("lo")), arpDynamic));
    EXPECT_EQ(manager.LastError(), EINVAL);
}

// A user without CAP_NET_ADMIN/CAP_NET_RAW whose helper lacks them as well is
// told which capability is missing and how to grant it; reading still works.
TEST(ARPManager, WithoutCapabilityTheMessageSaysWhatToGrant) {
    // When run as root, the test starts itself again as an inner run, so the checks below run in
    // that process and not as root.
    if (!arptest::IsInnerRun() && ::geteuid() == 0) {
        arptest::RunInnerTest(QStringLiteral("ARPManager.WithoutCapabilityTheMessageSaysWhatToGrant"), {});
        return;
    }
    // A process holding CAP_NET_ADMIN could succeed at creating the entry, so the test cannot
    // expect the error and skips.
    if (NetOps::HasCapability(CAP_NET_ADMIN)) GTEST_SKIP() << "this user holds CAP_NET_ADMIN";

    // A copy, so that a build helper that was given its capabilities does not take part.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString helper = dir.filePath(QStringLiteral("ralvo-net-helper"));
    // The copy is what RALVO_NET_HELPER points to, so the setcap line in the message must name
    // this exact path.
    ASSERT_TRUE(QFile::copy(arptest::HelperBuildPath(), helper));
    qputenv("RALVO_NET_HELPER", helper.toLocal8Bit());

    TARPManager manager;
    const int lo = int(::if_nametoindex("lo"));
    TARPRow row;
    row.Index = uint32_t(lo);
    row.Addr = IP("192.0.2.9");
    const struct {
        const char* context;
        std::function<void()> operation;
    } cases[] = {
        {"CreateARPEntry", [&] { manager.CreateEntry(IP("192.0.2.9"), kMac, lo); }},
        {"DeleteARPEntry", [&] { manager.DeleteEntry(row); }},
    };
    // Each operation must throw EPERM. The message must start with its context and CRLF, name the
    // capability and the setcap command for this helper, and end with code 1 in hex.
    for (const auto& c : cases) {
        try {
            c.operation();
            ADD_FAILURE() << c.context << " succeeded without the capability";
        } catch (const EARPException& e) {
            EXPECT_EQ(e.Code(), EPERM);
            EXPECT_TRUE(e.Message().startsWith(QLatin1String(c.context) + QStringLiteral(":\r\n")))
                << e.what();
            EXPECT_TRUE(e.Message().contains(QStringLiteral("CAP_NET_ADMIN"))) << e.what();
            EXPECT_TRUE(e.Message().contains(QStringLiteral("setcap cap_net_admin,cap_net_raw+ep ") + helper))
                << e.what();
            EXPECT_TRUE(e.Message().endsWith(QStringLiteral("(#00000001)"))) << e.what();
        }
    }

    // If the variable points to a file that does not exist, the call still fails with EPERM, and
    // the text says the helper was not found.
    qputenv("RALVO_NET_HELPER", dir.filePath(QStringLiteral("missing")).toLocal8Bit());
    manager.RaiseErrors = false;
    EXPECT_FALSE(manager.CreateEntry(IP("192.0.2.9"), kMac, lo));
    EXPECT_EQ(manager.LastError(), EPERM);
    EXPECT_TRUE(manager.LastErrorText().contains(QStringLiteral("ralvo-net-helper was not found")))
        << manager.LastErrorText().toStdString();

    // Reading the tables needs neither the helper nor the capability.
    EXPECT_GE(manager.GetARPTable(), 0);
    EXPECT_GT(manager.GetIPTable(), 0);
}

// The installed helper may be run by root and its group only: anyone else is
// told which group to join and how.
TEST(ARPManager, AUserOutsideTheHelpersGroupIsToldToJoinIt) {
    // In the inner run, both operations must fail with EACCES. Their text must name the group
    // netdev and the usermod command that joins it.
    if (arptest::IsInnerRun()) {
        TARPManager manager;
        manager.RaiseErrors = false;
        const int lo = int(::if_nametoindex("lo"));
        TARPRow row;
        row.Index = uint32_t(lo);
        row.Addr = IP("192.0.2.9");
        for (const auto& [context, operation] :
             std::initializer_list<std::pair<const char*, std::function<bool()>>>{
                 {"CreateARPEntry", [&] { return manager.CreateEntry(IP("192.0.2.9"), kMac, lo); }},
                 {"DeleteARPEntry", [&] { return manager.DeleteEntry(row); }}}) {
            EXPECT_FALSE(operation()) << context;
            EXPECT_EQ(manager.LastError(), EACCES) << context;
            const QString text = manager.LastErrorText();
            EXPECT_TRUE(text.startsWith(QLatin1String(context) + QStringLiteral(":\r\n")))
                << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("members of the group netdev may run it")))
                << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("sudo usermod -aG netdev $USER"))) << text.toStdString();
        }
        return;
    }
    // The outer run needs a helper that holds the capabilities. Without one, the test skips with
    // the reason given, and otherwise it runs itself again with RALVO_NET_HELPER set to that
    // helper's path.
    arptest::TCapableHelper helper;
    if (!helper.Ok()) GTEST_SKIP() << helper.Why().toStdString();
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("RALVO_NET_HELPER"), helper.Path());
    arptest::RunInnerTest(QStringLiteral("ARPManager.AUserOutsideTheHelpersGroupIsToldToJoinIt"), extra);
}

} // namespace
