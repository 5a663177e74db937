// The simulated Ethernet module in a network namespace, reached through a static
// ARP entry for an address it does not have yet: the cycle the IP assignment by
// MAC address relies on. Needs root; makes its own namespaces and removes them.
#include "sim_test_util.h"

#include <QProcess>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

namespace {

const QString kProgram = QStringLiteral(RALVO_BIN_DIR "/sim/ralvo-sim");

bool Ip(const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit) return false;
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitCode() == 0;
}

// Two namespaces joined by a veth pair: the program's side A (10.77.X.1) and the module's B (10.77.X.2).
class TNetPair {
public:
    TNetPair() {
        const QString id = QString::number(getpid() % 100000);
        a_ = "ralvoA" + id;
        b_ = "ralvoB" + id;
        va_ = "rva" + id;
        vb_ = "rvb" + id;
        net_ = QStringLiteral("10.77.%1.").arg(getpid() % 250 + 1);
        ok_ = Ip({"netns", "add", a_}) && Ip({"netns", "add", b_}) &&
              Ip({"link", "add", va_, "netns", a_, "type", "veth", "peer", "name", vb_, "netns", b_}) &&
              Ip({"-n", a_, "addr", "add", net_ + "1/24", "dev", va_}) &&
              Ip({"-n", b_, "addr", "add", net_ + "2/24", "dev", vb_}) &&
              Ip({"-n", a_, "link", "set", va_, "up"}) && Ip({"-n", b_, "link", "set", vb_, "up"}) &&
              Ip({"-n", b_, "link", "set", "lo", "up"});
    }
    ~TNetPair() {
        Ip({"netns", "del", a_}); // takes the veth pair with it
        Ip({"netns", "del", b_});
    }
    bool ok_ = false;
    QString a_, b_, va_, vb_, net_;
};

// A socket made inside namespace ns (the socket stays there).
int SocketIn(const QString& ns, int type = SOCK_DGRAM) {
    int fd = -1;
    std::thread([&] {
        const int nsFd = open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return;
        if (setns(nsFd, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        close(nsFd);
    }).join();
    return fd;
}

QByteArray Ask(int fd, const QString& host, const QByteArray& d, QString* from) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(30718);
    inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
    sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return {};
    char buf[2048];
    sockaddr_in s{};
    socklen_t len = sizeof s;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&s), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s.sin_addr, text, sizeof text);
    *from = QString::fromLatin1(text);
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

} // namespace

TEST(SimEthNamespace, TakesTheIPSetSentToItsMACThroughAStaticArpEntry) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    TNetPair net;
    if (!net.ok_) GTEST_SKIP() << "cannot make network namespaces with a veth pair here";

    QProcess sim;
    sim.start(QStringLiteral("ip"),
              {"netns", "exec", net.b_, kProgram, "--cfg", "0.0.0.0", "--iface", net.vb_});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(sim.waitForReadyRead(5000)) << sim.readAllStandardError().toStdString();
    EXPECT_TRUE(sim.readLine().startsWith("listening cfg 0.0.0.0:30718"));

    const int fd = SocketIn(net.a_);
    ASSERT_GE(fd, 0);
    QString from;
    const QByteArray found = Ask(fd, net.net_ + "2", Hex("000000f6"), &from);
    ASSERT_EQ(found.size(), 30);
    const QByteArray mac = found.mid(24, 6);
    QString ifMac;
    ASSERT_TRUE(Ip({"-n", net.b_, "-br", "link", "show", net.vb_}, &ifMac));
    EXPECT_TRUE(ifMac.contains(QString::fromLatin1(mac.toHex(':')))) << "the module's MAC is its interface's";

    // The static entry points the new address at the module's MAC.
    const QString newIp = net.net_ + "50";
    ASSERT_TRUE(Ip({"-n", net.a_, "neigh", "replace", newIp, "lladdr", QString::fromLatin1(mac.toHex(':')),
                    "dev", net.va_, "nud", "permanent"}));
    QByteArray setip = Ask(fd, net.net_ + "2", Hex("000000f8"), &from);
    ASSERT_EQ(setip.size(), 124);
    in_addr own{};
    inet_pton(AF_INET, (net.net_ + "2").toLatin1().constData(), &own);
    EXPECT_EQ(setip.mid(4, 4), QByteArray(reinterpret_cast<const char*>(&own.s_addr), 4))
        << "its interface's address";
    setip[3] = char(0xFD);
    inet_pton(AF_INET, newIp.toLatin1().constData(), setip.data() + 4);
    const QByteArray answer = Ask(fd, newIp, setip, &from);
    ASSERT_EQ(answer.size(), 124);
    EXPECT_EQ(uint8_t(answer[3]), 0xFB);
    EXPECT_EQ(from, newIp);
    EXPECT_EQ(answer.mid(4, 4), setip.mid(4, 4));

    // The module now has the address: its data port answers there.
    const int tcp = SocketIn(net.a_, SOCK_STREAM);
    ASSERT_GE(tcp, 0);
    sockaddr_in data{};
    data.sin_family = AF_INET;
    data.sin_port = htons(uint16_t(uint8_t(answer[24]) | uint8_t(answer[25]) << 8));
    inet_pton(AF_INET, newIp.toLatin1().constData(), &data.sin_addr);
    EXPECT_EQ(::connect(tcp, reinterpret_cast<const sockaddr*>(&data), sizeof data), 0) << strerror(errno);
    close(tcp);

    // The search at the new address finds the same MAC there.
    const QByteArray again = Ask(fd, newIp, Hex("000000f6"), &from);
    ASSERT_EQ(again.size(), 30);
    EXPECT_EQ(again.mid(24, 6), mac);
    EXPECT_EQ(from, newIp);
    close(fd);

    ::kill(pid_t(sim.processId()), SIGTERM);
    ASSERT_TRUE(sim.waitForFinished(5000));
    EXPECT_EQ(sim.exitCode(), 0);
}
