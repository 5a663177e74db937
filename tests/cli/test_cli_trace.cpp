// `ralvo --trace`: every frame on standard error as the traffic monitor shows
// it, against the simulated module over loopback TCP.
#include "u_SimModule.h"
#include "u_SimTcpServer.h"

#include <gtest/gtest.h>

#include "cli/cli_run.h"

namespace {

// Three runs against one simulated module: a set with --trace that succeeds, an inputs read with
// --trace against a silent module, and an inputs read without tracing.
TEST(CliTrace, FramesAndATimeOutOnStandardError) {
    TSimModule sim;
    TSimTcpServer server{sim, TSimEndpoint{}};
    ASSERT_TRUE(server.Start());
    const QString conn = QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(server.Endpoint().port);

    // Address 49 is given explicitly, so every traced frame must show it in the address column.
    Result r = Ralvo({"--conn", conn, "--addr", "49", "--trace", "set", "3", "on", "--time", "5"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("3 on\n")); // standard output as without --trace
    QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // At least the header and six frames are needed: the type query, the set and the outputs read,
    // each followed by its answer.
    ASSERT_GE(lines.size(), 7) << r.err.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("čas [ms]\tsměr\tadresa\tpodpis\tinstrukce\tvýznam\tbajty"));
    // Each frame: time, direction, address, signature, instruction, meaning, bytes.
    struct Expect {
        const char* direction;
        const char* instruction;
        const char* meaning;
    };
    // Requests (→) and answers (←) alternate, and each pair shares its instruction code. The
    // meaning column spells out the set, including the 5 s from --time.
    const Expect expected[] = {
        {"→", "0xF3", "čtení typu modulu"},      {"←", "0xF3", "typ „RALVO ETH 8/8; v0102.03.04; f97; t1“"},
        {"→", "0x23", "výstup 3 zapnut na 5 s"}, {"←", "0x23", "potvrzeno"},
        {"→", "0x30", "čtení výstupů"},          {"←", "0x30", "zapnuté výstupy: 3"},
    };
    // Each time must parse as a number and never decrease from one frame to the next. The
    // signature column f[3] is left unchecked.
    double lastMs = 0;
    for (int i = 0; i < int(std::size(expected)); ++i) {
        const QStringList f = lines[i + 1].split(QLatin1Char('\t'));
        ASSERT_EQ(f.size(), 7) << lines[i + 1].toStdString();
        bool ok = false;
        const double ms = f[0].toDouble(&ok);
        EXPECT_TRUE(ok && ms >= lastMs) << f[0].toStdString();
        lastMs = ms;
        EXPECT_EQ(f[1], QString::fromUtf8(expected[i].direction));
        EXPECT_EQ(f[2], QStringLiteral("49"));
        EXPECT_EQ(f[4], QString::fromUtf8(expected[i].instruction));
        EXPECT_EQ(f[5], QString::fromUtf8(expected[i].meaning));
        // The bytes column of every frame must start with the same two leading bytes.
        EXPECT_TRUE(f[6].startsWith(QStringLiteral("2A 61 "))) << f[6].toStdString();
    }

    // With the module silent and a 100 ms timeout, the first request, the type query, gets no
    // answer and the tool exits 1. The trace shows that request and then a time-out line.
    sim.SetSilent(true);
    r = Ralvo({"--conn", conn, "--timeout", "100", "--trace", "inputs"});
    EXPECT_EQ(r.code, 1);
    lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3) << r.err.toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("čtení typu modulu")));
    const QStringList timeout = lines[2].split(QLatin1Char('\t'));
    ASSERT_EQ(timeout.size(), 7);
    EXPECT_EQ(timeout[5], QStringLiteral("odpověď nepřišla (time-out): čtení typu modulu"));
    EXPECT_EQ(timeout[6], QString()); // the bytes are the request's, on its own line

    // Without --trace nothing of the line shows.
    sim.SetSilent(false);
    // With tracing off, a normal read must leave standard error empty.
    r = Ralvo({"--conn", conn, "inputs"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

} // namespace
