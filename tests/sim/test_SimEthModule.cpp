// The simulated Ethernet module on loopback: a plain UDP socket plays the
// program's side of the configuration exchange.
#include "sim_test_util.h"
#include "u_SimCommandLine.h"
#include "u_SimEthModule.h"

#include <QProcess>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

// Tests drive a TSimEthModule bound to loopback addresses, and the ralvo-sim program started as a
// child process, by sending configuration datagrams from an ordinary UDP socket and checking each
// answer's size, the code in byte 3 and its fields. The in-process tests create a TSimModule, wrap
// it in TSimEthModule, call Start and then read ConfigEndpoint and DataEndpoint, which move as
// written records take effect. The program tests find the process's endpoints by parsing the
// "listening" lines it prints on standard output. They then speak to it the same way and finally
// check its exit code after SIGTERM or after bad options.
const QString kProgram = QStringLiteral(RALVO_BIN_DIR "/sim/ralvo-sim");
const QByteArray kSearch = Hex("000000f6");
const QByteArray kQuery0 = Hex("000000e0");

// The port is given in host order and converted with htons; a port of 0 lets bind pick any free
// port.
sockaddr_in Address(const QString& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
    return a;
}

// The program's side: one UDP socket on 127.0.0.1.
class TCfgPeer {
public:
    TCfgPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Address("127.0.0.1", 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    ~TCfgPeer() { close(fd_); }
    void Send(const TSimEndpoint& to, const QByteArray& d) {
        const sockaddr_in a = Address(to.host, to.port);
        sendto(fd_, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // The next datagram within timeoutMs (empty: none) and its sender.
    QByteArray Receive(QString* from = nullptr, int timeoutMs = 2000) {
        // poll waits up to timeoutMs; a timeout of 0 only looks at what is already queued, which
        // the restart check uses to see that nothing was answered late.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return {};
        char buf[2048];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // A datagram longer than 2048 bytes would be cut short; the answers checked here are at
        // most 130 bytes.
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        // The sender's dotted address tells the tests which local address the module answered
        // from.
        if (from) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            *from = QString::fromLatin1(text);
        }
        // A recvfrom error or a zero-length datagram gives an empty array, the same result as a
        // timeout.
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }
    // The answer is simply the next datagram within the default 2 s, so it is matched to its
    // request only by order.
    QByteArray Ask(const TSimEndpoint& to, const QByteArray& d, QString* from = nullptr) {
        Send(to, d);
        return Receive(from);
    }

private:
    int fd_ = -1;
};

// Whether a TCP connection to host:port is accepted.
bool Connects(const QString& host, uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Address(host, port);
    const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The Tessel module answers its type request on a UDP data channel.
bool AnswersOverUdp(const TSimEndpoint& data) {
    // Connecting the UDP socket fixes its peer, so plain send and ReadFrames work on it.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Address(data.host, data.port);
    connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // A type request (0xF3) to address 49, the default module address the module tests also use.
    const QByteArray request = BuildFrame(49, 1, 0xF3, {});
    send(s, request.constData(), size_t(request.size()), 0);
    // Success means that exactly one frame comes back when ReadFrames is asked for one.
    const bool ok = ReadFrames(s, 1).size() == 1;
    close(s);
    return ok;
}

// Turns a queried record 0 into a set of record 0 by putting 0xC0 in byte 3 and the port, low byte
// first, in bytes 24–25: port 5000 = 0x1388 gives 0x88 then 0x13.
QByteArray WithPort(QByteArray r0, uint16_t port) {
    r0[3] = char(0xC0);
    r0[24] = char(port & 0xFF);
    r0[25] = char(port >> 8);
    return r0;
}

// The port was free when bound here; once the socket is closed another process could still take it
// before the module does.
uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Address("127.0.0.1", 0);
    bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const uint16_t port = TSimEndpoint::OfSocket(s).port;
    close(s);
    return port;
}

// Checks done every 20 ms; it returns true as soon as done holds, false once more than timeoutMs
// have passed.
template <typename F> bool WaitUntil(F done, int timeoutMs = 5000) {
    const int64_t deadline = TestNowMs() + timeoutMs;
    while (!done()) {
        if (TestNowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Only the host is set; the port keeps TSimEndpoint's default.
TSimEndpoint Loopback(const char* host = "127.0.0.1") {
    TSimEndpoint e;
    e.host = QString::fromLatin1(host);
    return e;
}

} // namespace

TEST(SimEthModule, AnswersSearchAndQueriesAndServesItsDataPort) {
    TSimModule module;
    TSimEthOptions o;
    o.mac = Hex("00204a0a0b0c");
    TSimEthModule eth(module, Loopback(), o);
    ASSERT_TRUE(eth.Start());
    const TSimEndpoint cfg = eth.ConfigEndpoint();
    ASSERT_NE(cfg.port, 0);
    TCfgPeer peer;

    peer.Send(cfg, Hex("0000")); // garbage first: ignored, the module carries on
    QString from;
    const QByteArray found = peer.Ask(cfg, kSearch, &from);
    // A search answer is 30 bytes, with code 0xF7 in byte 3 and the MAC in bytes 24–29.
    ASSERT_EQ(found.size(), 30);
    EXPECT_EQ(uint8_t(found[3]), 0xF7);
    EXPECT_EQ(found.mid(24, 6), o.mac);
    EXPECT_EQ(from, "127.0.0.1");

    const QByteArray r0 = peer.Ask(cfg, kQuery0);
    ASSERT_EQ(r0.size(), 124);
    // unit_port is stored low byte first: bytes 0x89 0x13 would give 0x1389 = 5001.
    const uint16_t port = uint16_t(uint8_t(r0[24]) | uint8_t(r0[25]) << 8);
    EXPECT_EQ(port, eth.DataEndpoint().port);
    EXPECT_EQ(r0.mid(4, 4), Hex("7f000001"));
    EXPECT_TRUE(Connects("127.0.0.1", port));

    // Querying with 0xF8 returns the 124-byte IP record, coded 0xF9.
    const QByteArray ip = peer.Ask(cfg, Hex("000000f8"));
    ASSERT_EQ(ip.size(), 124);
    EXPECT_EQ(uint8_t(ip[3]), 0xF9);
    EXPECT_EQ(ip.mid(4, 4), Hex("7f000001"));
}

TEST(SimEthModule, WrittenAddressPortAndModeTakeEffect) {
    TSimModule module;
    TSimEthOptions o;
    // restartMs is how long the module stays off the network after a mode change; the 5 s bound of
    // WaitUntil below must exceed it.
    o.restartMs = 1000;
    TSimEthModule eth(module, Loopback(), o);
    ASSERT_TRUE(eth.Start());
    TCfgPeer peer;
    const TSimEndpoint cfg = eth.ConfigEndpoint();
    const uint16_t dataPort = eth.DataEndpoint().port;

    // An IP set to another address of this host: the search there finds it, the old address is quiet.
    QByteArray setip = peer.Ask(cfg, Hex("000000f8"));
    ASSERT_EQ(setip.size(), 124);
    setip[3] = char(0xFD);
    setip.replace(4, 4, Hex("7f000002"));
    QString from;
    // The set is acknowledged (0xFB) from the old address before the module moves; the
    // configuration port stays the same.
    EXPECT_EQ(uint8_t(peer.Ask(cfg, setip, &from)[3]), 0xFB);
    EXPECT_EQ(from, "127.0.0.1");
    const TSimEndpoint moved = eth.ConfigEndpoint();
    EXPECT_EQ(moved.ToString(), QStringLiteral("127.0.0.2:%1").arg(cfg.port));
    EXPECT_EQ(peer.Ask(moved, kSearch, &from).size(), 30);
    EXPECT_EQ(from, "127.0.0.2");
    // Nothing listens on the old address any more, so a search sent there gets no answer within
    // 200 ms.
    peer.Send(cfg, kSearch);
    EXPECT_TRUE(peer.Receive(nullptr, 200).isEmpty());
    EXPECT_EQ(eth.DataEndpoint().ToString(), QStringLiteral("127.0.0.2:%1").arg(dataPort));
    EXPECT_TRUE(Connects("127.0.0.2", dataPort));
    EXPECT_FALSE(Connects("127.0.0.1", dataPort));

    // A new unit_port: the next connection goes there.
    const uint16_t newPort = FreePort();
    const QByteArray r0 = peer.Ask(moved, kQuery0);
    ASSERT_EQ(r0.size(), 124);
    // A set of record 0 is acknowledged with 0xB0, and the new unit port takes effect at once with
    // no restart.
    EXPECT_EQ(uint8_t(peer.Ask(moved, WithPort(r0, newPort))[3]), 0xB0);
    EXPECT_EQ(eth.DataEndpoint().port, newPort);
    EXPECT_TRUE(Connects("127.0.0.2", newPort));
    EXPECT_EQ(eth.Records().UnitPort(), newPort);

    // Mode UDP: off the network for a moment, then the data channel is UDP.
    QByteArray udp = WithPort(r0, newPort);
    // Byte 23 is the mode; 2 makes the data channel UDP, the same value the command line gives for
    // "--mode udp".
    udp[23] = 2;
    EXPECT_EQ(uint8_t(peer.Ask(moved, udp)[3]), 0xB0);
    // The answer arrives before the module goes off the network, so Restarting is already true
    // when it is read.
    EXPECT_TRUE(eth.Restarting());
    // This search is sent during the restart; the zero-timeout receive after the restart shows it
    // was dropped, not answered late.
    peer.Send(moved, kSearch);
    ASSERT_TRUE(WaitUntil([&] { return !eth.Restarting(); }));
    EXPECT_TRUE(peer.Receive(nullptr, 0).isEmpty()) << "a search during the restart is lost";
    EXPECT_TRUE(eth.DataIsUdp());
    EXPECT_EQ(eth.DataEndpoint().ToString(), QStringLiteral("127.0.0.2:%1").arg(newPort));
    EXPECT_TRUE(AnswersOverUdp(eth.DataEndpoint()));
    EXPECT_EQ(peer.Ask(moved, kSearch).size(), 30);
}

TEST(SimEthModule, OnAWildcardAddressItAnswersWhereverItIsReached) {
    TSimModule module;
    TSimEthModule eth(module, Loopback("0.0.0.0"), {});
    ASSERT_TRUE(eth.Start());
    TCfgPeer peer;
    TSimEndpoint to = eth.ConfigEndpoint();
    to.host = "127.0.0.1";
    EXPECT_EQ(peer.Ask(to, kSearch).size(), 30);
    // Its unit_ip is 0.0.0.0 until one is given; an IP set keeps the socket where it is.
    QByteArray setip = peer.Ask(to, Hex("000000f8"));
    ASSERT_EQ(setip.size(), 124);
    EXPECT_EQ(setip.mid(4, 4), Hex("00000000"));
    setip[3] = char(0xFD);
    setip.replace(4, 4, Hex("7f000003"));
    EXPECT_EQ(peer.Ask(to, setip).size(), 124);
    EXPECT_EQ(eth.ConfigEndpoint().host, "0.0.0.0");
    EXPECT_EQ(peer.Ask(to, kSearch).size(), 30);
}

TEST(SimEthProgram, CfgOptionsMakeTheModuleTheRecordsDescribe) {
    QProcess p;
    p.start(kProgram, {"--cfg", "127.0.0.1:0", "--mac", "00:20:4a:01:02:03", "--password", "ab",
                       "--device-type", "305"});
    ASSERT_TRUE(p.waitForStarted(5000));
    QStringList lines;
    const int64_t deadline = TestNowMs() + 5000;
    while (lines.size() < 2 && TestNowMs() < deadline) {
        // It waits for more output only when no full line is buffered, using the time left until
        // the deadline (at least 1 ms); a failed wait ends the loop, and the size assertion then
        // shows whatever was read.
        if (!p.canReadLine() && !p.waitForReadyRead(int(std::max<int64_t>(1, deadline - TestNowMs())))) break;
        while (p.canReadLine())
            lines << QString::fromUtf8(p.readLine()).trimmed();
    }
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].startsWith("listening cfg 127.0.0.1:"));
    EXPECT_TRUE(lines[1].startsWith("listening tcp 127.0.0.1:"));
    TSimEndpoint cfg;
    QString error;
    ASSERT_TRUE(TSimEndpoint::Parse(lines[0].section(' ', -1), cfg, error));
    const uint16_t dataPort = uint16_t(lines[1].section(':', -1).toInt());

    TCfgPeer peer;
    EXPECT_EQ(peer.Ask(cfg, kSearch).mid(24, 6), Hex("00204a010203"));
    const QByteArray r0 = peer.Ask(cfg, kQuery0);
    ASSERT_EQ(r0.size(), 124);
    // The password sits in bytes 12–15, padded with zero bytes to four.
    EXPECT_EQ(r0.mid(12, 4), QByteArray("ab\0\0", 4));
    EXPECT_EQ(uint16_t(uint8_t(r0[24]) | uint8_t(r0[25]) << 8), dataPort);
    // Record 4 is queried with 0xE4 and is 130 bytes long.
    const QByteArray r4 = peer.Ask(cfg, Hex("000000e4"));
    ASSERT_EQ(r4.size(), 130);
    // Bytes 116–117 hold 0xEE03 = 60931 low byte first (the devid_prefix the records tests read),
    // byte 118 holds device version 1, and bytes 119–120 hold device type 305 = 0x0131, low byte
    // first.
    EXPECT_EQ(r4.mid(116, 5), Hex("03ee01"
                                  "3101"));
    EXPECT_TRUE(Connects("127.0.0.1", dataPort));

    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(SimEthProgram, RejectsBadCfgOptions) {
    // Each entry breaks one option's rule: a host that is not a numeric IPv4 address, a port above
    // 65535, an IPv6 address, a MAC too short or not hex, a password of five characters, an
    // unknown mode, unit port 0, a device type above 65535, an IP with three parts, and a device
    // version above 255.
    const QList<QStringList> bad = {
        {"--cfg", "localhost"}, {"--cfg", "127.0.0.1:70000"},   {"--cfg", "[::1]:5"},
        {"--mac", "00:11"},     {"--mac", "00-11-22-33-44-zz"}, {"--password", "abcde"},
        {"--mode", "web"},      {"--unit-port", "0"},           {"--device-type", "70000"},
        {"--unit-ip", "1.2.3"}, {"--device-version", "256"},
    };
    for (const QStringList& args : bad) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.start(kProgram, args);
        ASSERT_TRUE(p.waitForFinished(5000));
        // Every rejected option line must exit with code 2 and print the usage text on standard
        // error.
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_TRUE(p.readAllStandardError().contains("usage: ralvo-sim"));
    }
    QProcess help;
    help.start(kProgram, {"--help"});
    ASSERT_TRUE(help.waitForFinished(5000));
    // --help prints the usage, including the --cfg syntax, on standard output.
    EXPECT_TRUE(help.readAllStandardOutput().contains("--cfg HOST[:PORT]"));
}

TEST(SimEthProgram, CfgHostAloneMeansTheConfigurationPortAndNoExtraChannel) {
    TSimCommandLine c;
    QString error;
    ASSERT_TRUE(
        TSimCommandLine::Parse({"--cfg", "10.0.0.1", "--mode", "udp", "--unit-port", "7000"}, c, error));
    EXPECT_TRUE(c.ethernet);
    // A host with no port gets 30718, and when no TCP endpoint is given the tcp endpoint stays
    // empty.
    EXPECT_EQ(c.cfg.ToString(), "10.0.0.1:30718");
    EXPECT_TRUE(c.tcp.empty());
    EXPECT_EQ(c.eth.mode, 2);
    EXPECT_EQ(c.eth.unitPort, 7000);
}
