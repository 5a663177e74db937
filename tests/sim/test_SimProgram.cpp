// The ralvo-sim program: its command line and one real run.
#include "sim_test_util.h"
#include "u_SimCommandLine.h"

#include <QProcess>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// RALVO_BIN_DIR is joined to the literal at compile time, so every process test starts the built
// binary at that fixed path and fails to start it if the binary has not been built.
const QString kProgram = QStringLiteral(RALVO_BIN_DIR "/sim/ralvo-sim");
}

TEST(SimCommandLine, ParsesChannelsAndOptions) {
    TSimCommandLine c;
    QString error;
    ASSERT_TRUE(TSimCommandLine::Parse({}, c, error));
    ASSERT_EQ(c.tcp.size(), 1u);
    EXPECT_EQ(c.tcp[0].ToString(), "127.0.0.1:10001");
    EXPECT_EQ(c.options.address, 49);

    // The same TSimCommandLine is parsed again, and afterwards it must hold exactly one TCP entry,
    // [::1]:5. Neither the default nor the earlier entry may remain. Options are given both as
    // "--name value" and "--name=value".
    ASSERT_TRUE(TSimCommandLine::Parse({"--udp",         ":0",
                                        "--tcp=[::1]:5", "--pty",
                                        "--baud=19200",  "--pace",
                                        "--address",     "7",
                                        "--type",        "RALVO RS 4/4; v0001.00.00; f97",
                                        "--inputs",      "2",
                                        "--no-names",    "--read-only-names",
                                        "--no-counters", "--no-thermometer",
                                        "--latency",     "20",
                                        "--drop",        "0.25",
                                        "--noise",       "--toggle-inputs=500",
                                        "--silent",      "--legacy"},
                                       c, error))
        << error.toStdString();
    EXPECT_EQ(c.udp.size(), 1u);
    EXPECT_EQ(c.udp[0].ToString(), "127.0.0.1:0");
    ASSERT_EQ(c.tcp.size(), 1u);
    EXPECT_EQ(c.tcp[0].ToString(), "[::1]:5");
    EXPECT_EQ(c.ptys, 1);
    EXPECT_EQ(c.ptyBaud, 19200u);
    EXPECT_TRUE(c.ptyPaced);
    EXPECT_EQ(c.options.address, 7);
    EXPECT_EQ(c.options.inputs, 2);
    // The three --no-* switches each clear one flag, and one check over their OR proves all three
    // are false.
    EXPECT_FALSE(c.options.names || c.options.counters || c.options.thermometer);
    EXPECT_TRUE(c.options.readOnlyNames);
    EXPECT_EQ(c.options.latencyMs, 20);
    EXPECT_DOUBLE_EQ(c.options.dropRate, 0.25);
    EXPECT_TRUE(c.options.noise && c.options.legacy && c.silent);
    EXPECT_EQ(c.options.toggleInputsMs, 500);
}

// Each list runs the real program. It must end normally with exit code 2, the usage text on
// stderr, and nothing on stdout. The --pty=1 and --pace=1 cases show that these switches refuse an
// attached value.
TEST(SimProgram, RejectsBadArgumentsWithUsage) {
    const QList<QStringList> bad = {
        {"--address", "254"},
        {"--address"},
        {"--tcp", "localhost"},
        {"--tcp", "1.2.3.4:70000"},
        {"--drop", "1.5"},
        {"--inputs", "x"},
        {"--pty=1"},
        {"--pace=1"},
        {"--baud", "0"},
        {"--frobnicate"},
    };
    for (const QStringList& args : bad) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.start(kProgram, args);
        // Each run is bounded at 5 s. A hang fails this ASSERT and ends the loop.
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_TRUE(p.readAllStandardError().contains("usage: ralvo-sim"));
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    }
}

// Port 0 lets the system pick free ports, and the program reports the bound ports in its
// "listening" lines on stdout. The test reads them from there.
TEST(SimProgram, ListensAnswersAndStopsOnSigterm) {
    QProcess p;
    p.start(kProgram, {"--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--pty", "--address", "7", "--inputs",
                       "4", "--outputs", "4"});
    ASSERT_TRUE(p.waitForStarted(5000));
    QStringList lines;
    // One 5 s deadline covers all the waits. Each wait gets only the time that remains, and it is
    // clamped to at least 1 ms because Qt treats -1 as waiting forever.
    const int64_t deadline = TestNowMs() + 5000;
    while (lines.size() < 3 && TestNowMs() < deadline) {
        // If nothing arrives before the deadline the loop stops. The ASSERT below then prints the
        // lines gathered so far, joined by '|'.
        if (!p.canReadLine() && !p.waitForReadyRead(int(std::max<int64_t>(1, deadline - TestNowMs())))) break;
        while (p.canReadLine())
            lines << QString::fromUtf8(p.readLine()).trimmed();
    }
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].startsWith("listening tcp 127.0.0.1:"));
    EXPECT_TRUE(lines[1].startsWith("listening udp 127.0.0.1:"));
    EXPECT_TRUE(lines[2].startsWith("listening pty /dev/"));
    const int port = lines[0].section(':', -1).toInt();
    ASSERT_GT(port, 0);
    EXPECT_NE(lines[1].section(':', -1).toInt(), 0);

    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // The request is addressed to 7, the same value as --address, so the program must answer it.
    const QByteArray request = BuildFrame(7, 1, 0xF3, {});
    // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE in
    // the test process.
    ASSERT_EQ(send(s, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());
    const QList<QByteArray> answer = ReadFrames(s, 1);
    close(s);
    ASSERT_EQ(answer.size(), 1);
    EXPECT_EQ(ParseFrame(answer[0]).address, 7);
    EXPECT_EQ(ParseFrame(answer[0]).data, "RALVO ETH 4/4; v0102.03.04; f97; t1");

    ::kill(pid_t(p.processId()), SIGTERM);
    // The program must handle SIGTERM and exit with code 0. Dying from the signal would show up as
    // CrashExit.
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}
