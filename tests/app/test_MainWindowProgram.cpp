// ralvo-desk as a program: what it prints without a display, how signals end
// it (the settings are written as when its last window closes), and the
// off-screen picture that the run script takes.
#include "test_MainWindow_support.h"

#include "u_SimModule.h"
#include "u_SimTcpServer.h"
#include "udmDM.h"
#include "ufGlobalSet.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <memory>
#include <vector>

namespace {

// RALVO_BIN_DIR is a compile-time macro joined to the rest by literal concatenation, so every test
// runs the program from the build tree rather than whatever copy is on PATH.
const QString kDesk = QStringLiteral(RALVO_BIN_DIR "/app/ralvo-desk");

// The display variables are always stripped, so with display false the child has no platform at
// all, and with display true it gets Qt's offscreen one. With folders, both XDG variables point
// into that temporary folder, using the same config path TempUserFolders sets, so the child reads
// and writes its settings and profiles there.
QProcessEnvironment DeskEnvironment(const TempUserFolders* folders, bool display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (display) env.insert("QT_QPA_PLATFORM", "offscreen");
    if (folders) {
        env.insert("XDG_DATA_HOME", folders->Data());
        env.insert("XDG_CONFIG_HOME", folders->dir.filePath("config"));
    }
    return env;
}

// Each case runs the program with no display and no user folders, so these options must be
// answered and the program must exit before any window is needed. Output is matched by prefix and
// errors by substring. The second case shows that --help still wins when a specification comes
// first.
TEST(DeskProgram, AnswersWithoutADisplay) {
    const struct {
        QStringList args;
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, "Usage: ralvo-desk [SPEC | open FILE | FILE.rdk]", ""},
        {{"CONN:provider=TCP;port=1", "--help"}, 0, "Usage: ralvo-desk", ""},
        {{"--version"}, 0, "ralvo-desk " RALVO_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "ralvo-desk: unknown option --bogus"},
        {{"--quit-after"}, 2, "", "--quit-after needs a value"},
    };
    for (const auto& c : cases) {
        QProcess p;
        p.setProcessEnvironment(DeskEnvironment(nullptr, false));
        p.start(kDesk, c.args);
        // On timeout waitForFinished returns false, so a child stuck waiting for a display fails
        // here, and the message names its arguments.
        ASSERT_TRUE(p.waitForFinished(10000)) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode) << c.args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().startsWith(c.out)) << c.args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().contains(c.err)) << c.args.join(' ').toStdString();
    }
}

// A normal exit with the case's code, rather than death by the signal, shows that a handler turned
// the signal into an orderly quit. Afterwards RConfig.xml either holds a settings element written
// on the way out, or, for the unparsable file, is unchanged byte for byte.
TEST(DeskProgram, SignalsEndItAndTheSettingsAreWritten) {
    const struct {
        int signal;
        QByteArray settings; // what RConfig.xml holds before the start ("" none)
        bool kept;           // the file must be left as it was
        QStringList args;
        int exitCode;
    } cases[] = {
        {SIGTERM, "", false, {}, 0},
        {SIGINT, "", false, {}, 0},
        {SIGTERM, "<settings><recentvalues lastsel=\"tcp\"/><broken", true, {}, 0},
        // While the error box of a bad command line waits for the user.
        {SIGTERM, "", false, {"abc"}, 1},
    };
    for (const auto& c : cases) {
        TempUserFolders folders;
        const QString settings = folders.Data("RalvoDesk/RConfig.xml");
        // An empty value means no file is written, so in the other cases the final check proves
        // the program created RConfig.xml itself.
        if (!c.settings.isEmpty()) WriteBytes(settings, c.settings);
        QProcess p;
        p.setProcessEnvironment(DeskEnvironment(&folders, true));
        p.start(kDesk, c.args);
        ASSERT_TRUE(p.waitForStarted(5000));
        // The profiles folder is made by the main window, after the handlers are in place.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(folders.Favourites()).exists(); }, 15000));
        QTest::qWait(200);
        // A nonzero return from kill means the signal was not delivered, for example because the
        // child had already gone.
        ASSERT_EQ(::kill(pid_t(p.processId()), c.signal), 0);
        ASSERT_TRUE(p.waitForFinished(10000)) << c.signal;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << c.signal;
        EXPECT_EQ(p.exitCode(), c.exitCode) << c.signal;
        if (c.kept)
            EXPECT_EQ(ReadBytes(settings), c.settings);
        else
            EXPECT_TRUE(ReadBytes(settings).contains("<settings")) << ReadBytes(settings).toStdString();
    }
}

// Two running copies, and a third that sets the password lock meanwhile:
// neither running copy wipes the lock when it ends.
TEST(DeskProgram, CopiesEndingLaterKeepTheLockAnotherCopySet) {
    TempUserFolders folders;
    const QString settings = folders.Data("RalvoDesk/RConfig.xml");
    // lastsel is seeded so that the final check shows the copies' writes did not replace this
    // value either.
    WriteBytes(settings, "<settings><recentvalues lastsel=\"tcp\"/></settings>\n");
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int i = 0; i < 2; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(DeskEnvironment(&folders, true));
        // Reading stderr as the current channel makes waitForReadyRead wake on the error line the
        // copy prints.
        p->setReadChannel(QProcess::StandardError);
        // A specification that opens nothing: the copy says so once it has read
        // its settings, and waits in the error box.
        p->start(kDesk, {"abc"});
        ASSERT_TRUE(p->waitForStarted(5000));
        QByteArray said;
        // True only once "ralvo-desk: " is followed later by a newline, so a line that has arrived
        // only in part does not count.
        const auto reported = [&] {
            const qsizetype at = said.indexOf("ralvo-desk: ");
            return at >= 0 && said.indexOf('\n', at) > at;
        };
        // At most 300 waits of up to 100 ms each, about 30 seconds in all; a wait returns early
        // when data arrives.
        for (int t = 0; t < 300 && !reported(); ++t) {
            p->waitForReadyRead(100);
            said += p->readAllStandardError();
        }
        ASSERT_TRUE(reported()) << said.toStdString();
        copies.push_back(std::move(p));
    }
    const QString hash = PasswordHash(QStringLiteral("zámek"));
    {
        // A TDM in the test process acts as the third copy. Its scope closes before the signals
        // are sent, so the lock is saved on disk before either running copy ends.
        TDM third(settings);
        ChildElement(third.Settings.documentElement(), QStringLiteral("global"))
            .setAttribute(QStringLiteral("pwd"), hash);
        ASSERT_TRUE(third.Save());
    }
    for (auto& p : copies) {
        ASSERT_EQ(::kill(pid_t(p->processId()), SIGTERM), 0);
        ASSERT_TRUE(p->waitForFinished(10000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    }
    // SettingsActive must be true, meaning the file still parses after both copies ended; then the
    // lock and the seeded value must both survive.
    TDM after(settings);
    ASSERT_TRUE(after.SettingsActive) << ReadBytes(settings).toStdString();
    EXPECT_EQ(SettingsElement(QStringLiteral("global")).attribute(QStringLiteral("pwd")), hash);
    EXPECT_EQ(SettingsElement(QStringLiteral("recentvalues")).attribute(QStringLiteral("lastsel")),
              QStringLiteral("tcp"));
}

TEST(DeskProgram, TakesAPictureOfTheMainWindowOffScreen) {
    TempUserFolders folders;
    // A profile in the favourites folder gives the main window's list something to show.
    WriteBytes(folders.Favourites("Kotelna.rdk"), ProfileBytes("CONN:provider=TCP;port=1", "Kotelna"));
    const QString shot = folders.dir.filePath("main.png");
    QProcess p;
    p.setProcessEnvironment(DeskEnvironment(&folders, true));
    p.start(kDesk, {"--screenshot", shot, "--quit-after", "300"});
    ASSERT_TRUE(p.waitForFinished(15000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // The program prints the picture's path. encodeName turns the expected path into the same
    // bytes, so a non-ASCII temporary path still matches.
    EXPECT_EQ(p.readAllStandardOutput().trimmed(), QFile::encodeName(shot));
    QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(520, 440));
    EXPECT_EQ(image.pixelColor(5, 200), QColor(0, 74, 0)); // the dark green of the window
}

TEST(DeskProgram, OpensAProfileFromTheCommandLine) {
    TempUserFolders folders;
    TSimModule sim;
    // The server is started before the profile is written, because the profile embeds the port the
    // server actually listens on.
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    // A non-ASCII file outside the favourites folder, opened with the "open FILE" form.
    const QString profile = folders.dir.filePath("Desktop/Simulátor.rdk");
    WriteBytes(profile, ProfileBytes("CONN:provider=TCP;host=127.0.0.1;port=" +
                                         QByteArray::number(server.Endpoint().port) + ";RAddr=49",
                                     "Simulátor"));
    const QString shot = folders.dir.filePath("device.png");
    QProcess p;
    p.setProcessEnvironment(DeskEnvironment(&folders, true));
    p.start(kDesk, {"--screenshot", shot, "--quit-after", "1500", "open", profile});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(764, 668)); // the device window, not the list
    // More than three requests shows that the device window kept talking to the module during the
    // 1500 ms, not just that it connected.
    EXPECT_GT(sim.RequestCount(), 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.ClientCount() == 0; }, 5000)); // the link was closed
}

} // namespace
