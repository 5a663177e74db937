// `ralvo eth search --mac` and `ralvo eth set-ip` end to end: the program in one
// network namespace, run as an ordinary user who may run a copy of the network
// helper with its capabilities (as the package's group netdev may), the
// simulated Ethernet module in another namespace, joined by a veth pair. The
// module starts with an address of another subnet (203.0.113.7), so the new one
// only reaches it through the static ARP entry the helper makes. Needs root;
// nothing leaves the two namespaces.
#include "ethernet/test_ARPSupport.h"

#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace {

using arptest::Ip;
using arptest::RunProgram;
using arptest::TNetnsPair;
using arptest::TRun;

const QString kRalvo = QStringLiteral(RALVO_BIN_DIR "/cli/ralvo");
const QString kSim = QStringLiteral(RALVO_BIN_DIR "/sim/ralvo-sim");

class EthCliNetns : public ::testing::Test {
protected:
    void SetUp() override {
        QString why;
        if (!TNetnsPair::Possible(why))
            GTEST_SKIP() << "network namespace test skipped: " << why.toStdString();
        if (!helper_.Ok()) GTEST_SKIP() << helper_.Why().toStdString();
        pair_ = std::make_unique<TNetnsPair>();
        ASSERT_TRUE(pair_->Ok());
        // The module's side: only an address the program's side has no route to,
        // and a way back to the program's subnet, as a misconfigured module on the
        // same cable has.
        ASSERT_TRUE(InB({"addr", "flush", "dev", "vb"}));
        ASSERT_TRUE(InB({"addr", "add", "203.0.113.7/24", "dev", "vb"}));
        ASSERT_TRUE(InB({"route", "add", "192.0.2.0/24", "dev", "vb"}));

        sim_.start(QStringLiteral("ip"),
                   {"netns", "exec", pair_->B(), kSim, "--cfg", "0.0.0.0", "--iface", "vb"});
        ASSERT_TRUE(sim_.waitForStarted(5000));
        ASSERT_TRUE(sim_.waitForReadyRead(5000)) << sim_.readAllStandardError().toStdString();
        ASSERT_TRUE(sim_.readLine().startsWith("listening cfg 0.0.0.0:30718"));
    }
    void TearDown() override {
        if (sim_.state() != QProcess::NotRunning) {
            ::kill(pid_t(sim_.processId()), SIGTERM);
            if (!sim_.waitForFinished(5000)) sim_.kill();
            sim_.waitForFinished(5000);
        }
        pair_.reset();
    }

    bool InB(const QStringList& arguments) { return Ip(QStringList{"-n", pair_->B()} + arguments); }
    // `ralvo eth …` inside the program's namespace as "nobody", in the helper's
    // group unless told otherwise.
    TRun Eth(const QStringList& arguments, bool inGroup = true) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RALVO_NET_HELPER"), helper_.Path());
        environment.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
        return arptest::RunList(
            QStringList{"ip", "netns", "exec", pair_->A()} +
                arptest::AsNobody(kRalvo, QStringList{"eth"} + arguments, inGroup ? helper_.Group() : 0),
            environment);
    }
    // The permanent neighbour rows of the program's side for an address.
    QString PermanentRows(const QString& ip) {
        return RunProgram(QStringLiteral("ip"), {"-n", pair_->A(), "neigh", "show", ip, "nud", "permanent"})
            .out.trimmed();
    }

    arptest::TCapableHelper helper_;
    std::unique_ptr<TNetnsPair> pair_;
    QProcess sim_;
};

TEST_F(EthCliNetns, FindsTheModuleByMACAndGivesItAnAddressOfThisSubnet) {
    // The module takes its interface's MAC; the program writes MACs with dashes.
    const QString mac = QString(pair_->MacB()).replace(QLatin1Char(':'), QLatin1Char('-'));

    // A broadcast search finds it at its unusable address.
    TRun run = Eth({"search", "--mac", mac, "--bind", "192.0.2.1", "--timeout", "1500"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("203.0.113.7"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(mac, Qt::CaseInsensitive)) << run.out.toStdString();

    // Without --yes the first question (module unreachable) refuses the change.
    run = Eth({"set-ip", "--mac", mac, "--ip", "192.0.2.50", "--bind", "192.0.2.1"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Refused"))) << run.err.toStdString();
    EXPECT_TRUE(PermanentRows(QStringLiteral("192.0.2.50")).isEmpty());

    run = Eth({"set-ip", "--mac", mac, "--ip", "192.0.2.50", "--mask", "255.255.255.0", "--bind", "192.0.2.1",
               "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("nelze s ním komunikovat"))) << run.err.toStdString();
    EXPECT_TRUE(PermanentRows(QStringLiteral("192.0.2.50")).isEmpty()) << "the static entry is removed";

    // The module answers at its new address now, also to a plain search by IP.
    run = Eth({"search", "--mac", mac, "--bind", "192.0.2.1", "--timeout", "1500"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("192.0.2.50"))) << run.out.toStdString();
    run = Eth({"show", "--ip", "192.0.2.50", "--timeout", "1500"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("SetupRecord0.unit_ip=192.0.2.50"))) << run.out.toStdString();
}

TEST_F(EthCliNetns, AFailedAssignmentLeavesNoStaticEntry) {
    // Nobody has this MAC: the module is not found, the assignment is tried
    // anyway (--yes) through a static entry and gets no answer.
    const TRun run = Eth({"set-ip", "--mac", "02:00:5e:10:20:30", "--ip", "192.0.2.60", "--bind", "192.0.2.1",
                          "--timeout", "500", "--yes"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(QStringLiteral("did not take the address"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("nebylo nalezeno"))) << run.err.toStdString();
    EXPECT_TRUE(PermanentRows(QStringLiteral("192.0.2.60")).isEmpty()) << "the static entry is removed";
}

TEST_F(EthCliNetns, AUserOutsideTheHelpersGroupIsToldToJoinIt) {
    const TRun run = Eth({"set-ip", "--mac", "02:00:5e:10:20:30", "--ip", "192.0.2.60", "--bind", "192.0.2.1",
                          "--timeout", "500", "--yes"},
                         false);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(
        run.err.contains(QStringLiteral("Dočasný záznam ARP pro zařízení nelze vytvořit:\nCreateARPEntry:")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("sudo usermod -aG netdev $USER"))) << run.err.toStdString();
    EXPECT_TRUE(PermanentRows(QStringLiteral("192.0.2.60")).isEmpty());
}

} // namespace
