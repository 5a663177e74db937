// The device window through the faults a module, a line or a disk can throw
// at it: what the user sees while the fault lasts, that no polling round
// hangs, that the window recovers when the fault ends, and that no settings or
// profile file is lost or left half-written.
#include "test_DeviceWindowFixture.h"

#include "u_Profiles.h"
#include "u_SimPty.h"
#include "u_SimUdpServer.h"
#include "udmDM.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

enum class TChannel { Tcp, Udp, Serial };

struct TLinkFault {
    const char* name;
    TChannel channel;
    std::function<void(struct FaultMatrix&)> begin, end;
    QString message;         // what the indicator says while the fault lasts; empty: nothing shows
    int kind;                // the window's error kind then (1: no answer, 2: link lost)
    bool reconnect;          // the user presses Reconnect once the fault has ended
    bool nowAndThen = false; // the fault hits some rounds only: the window keeps following the module
};

void PrintTo(const TLinkFault& fault, std::ostream* os) {
    *os << fault.name;
}

struct FaultMatrix : DeviceWindowFixture, ::testing::WithParamInterface<TLinkFault> {
    std::unique_ptr<TSimUdpServer> udp;
    std::unique_ptr<TSimPty> pty;
    QString portLink; // COM7 of the port map, pointing at the simulator's pseudo-terminal

    // The user's Reconnect is what the lost-link rows recover with; automatic
    // reconnection has tests of its own.
    void SetUp() override {
        DeviceWindowFixture::SetUp();
        GlobalSettings().AutoReconnect = false;
    }

    // The window and its link go first, then the channels, then the module they serve.
    void TearDown() override {
        if (QPointer<TfRalvoB> w = DeviceWindow()) {
            w->close();
            delete w.data();
        }
        EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
        udp.reset();
        pty.reset();
        DeviceWindowFixture::TearDown();
    }

    // The module behind a pseudo-terminal reached as COM7, as a user's port
    // map names a converter; a new terminal after a restart is pointed to again.
    void StartPty() {
        pty = std::make_unique<TSimPty>(*sim);
        ASSERT_TRUE(pty->Start());
        const QString folder = xdg.Data() + QStringLiteral("/RalvoDesk/ports");
        ASSERT_TRUE(QDir().mkpath(folder));
        portLink = folder + QStringLiteral("/com7");
        QFile::remove(portLink);
        ASSERT_TRUE(QFile::link(pty->SlavePath(), portLink));
    }

    QString Start(TChannel channel) {
        sim = std::make_unique<TSimModule>(options);
        switch (channel) {
        case TChannel::Tcp:
            StartServer();
            return Conn();
        case TChannel::Udp: {
            udp = std::make_unique<TSimUdpServer>(*sim, TSimEndpoint{});
            EXPECT_TRUE(udp->Start());
            return QStringLiteral("provider=UDP;host=127.0.0.1;port=%1").arg(udp->Endpoint().port);
        }
        case TChannel::Serial:
            StartPty();
            return QStringLiteral("provider=COM;comport=COM7;baudrate=115200");
        }
        return {};
    }

    // One polling round by hand, as the timer would run it; its length in ms.
    qint64 Tick(TfRalvoB* w) {
        QElapsedTimer clock;
        clock.start();
        DeviceWindowFixture::Tick(w);
        return clock.elapsed();
    }
};

// A round waits for at most one answer time-out, stretched by bytes that keep
// arriving (late answers) up to the stream allowance; anything far beyond
// means the window hung on the fault.
constexpr qint64 kHangMs = 300 + kStreamAllowanceUnknownSpeedMs + 500;

TEST_P(FaultMatrix, ShownWhileItLastsAndRecoveredAfter) {
    const TLinkFault& fault = GetParam();
    options.randomSeed = 7;
    const QString conn = Start(fault.channel);
    TfRalvoB* w = Open(nullptr, conn);
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    Tick(w);
    ASSERT_FALSE(w->pnlError->isVisible());

    fault.begin(*this);
    if (fault.kind == 2) {
        // A closed link is noticed through the event loop (for a serial line, once
        // the port's thread has seen the hang-up); rounds before that are no answer.
        EXPECT_TRUE(QTest::qWaitFor([w] { return !w->LinkActive(); }, 3000));
    } else {
        QTest::qWait(50);
    }
    sim->SetInput(3, true);
    QSet<QString> seen;
    bool inputSeen = false;
    for (int i = 0; i < 12; ++i) {
        EXPECT_LE(Tick(w), kHangMs) << "round " << i;
        if (w->pnlError->isVisible()) seen << w->ErrorText();
        inputSeen = inputSeen || w->PanelList().Input(2)->State() == 1;
        QApplication::processEvents();
    }
    if (fault.message.isEmpty()) {
        EXPECT_TRUE(seen.isEmpty()) << seen.values().join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(inputSeen) << "the window no longer follows the module";
    } else if (fault.nowAndThen) {
        EXPECT_EQ(seen, QSet<QString>{fault.message});
        EXPECT_TRUE(inputSeen) << "the window no longer follows the module";
    } else {
        EXPECT_EQ(seen, QSet<QString>{fault.message});
        EXPECT_EQ(w->ErrorKind(), fault.kind);
        EXPECT_TRUE(w->pnlError->isVisible());
        EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Chyba při periodické aktualizaci"));
        EXPECT_EQ(Visible(w->tlReconn), fault.reconnect);
    }

    fault.end(*this);
    if (fault.reconnect) QTest::mouseClick(w->tlReconn->Button, Qt::LeftButton);
    // Answers held back by a late module may still arrive for a round or two.
    for (int i = 0; i < 6 && w->pnlError->isVisible(); ++i) {
        QTest::qWait(100);
        Tick(w);
    }
    EXPECT_FALSE(w->pnlError->isVisible());
    EXPECT_FALSE(Visible(w->tlReconn));
    sim->SetInput(5, true);
    Tick(w);
    EXPECT_EQ(w->PanelList().Input(4)->State(), 1);
    QTest::mouseClick(Button(w->PanelList().Output(3), "sbOn"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([this] { return sim->Output(4); }, 3000));
}

const QString kNoAnswer = QStringLiteral("Zařízení neodpovídá.");
const QString kLinkLost = QStringLiteral("Spojení se zařízením bylo přerušeno.");

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(
        TLinkFault{"Silent", TChannel::Tcp, [](FaultMatrix& f) { f.sim->SetSilent(true); },
                   [](FaultMatrix& f) { f.sim->SetSilent(false); }, kNoAnswer, 1, false},
        // Later than the longest a round waits (time-out plus stream allowance):
        // stale answers arriving mid-round stretch its wait, and with a shorter
        // delay a busy machine could chain them until a round met its own answer.
        TLinkFault{"AnswersLate", TChannel::Tcp, [](FaultMatrix& f) { f.sim->SetLatency(1500); },
                   [](FaultMatrix& f) { f.sim->SetLatency(0); }, kNoAnswer, 1, false},
        TLinkFault{"NoiseAndBrokenFrames",
                   TChannel::Tcp,
                   [](FaultMatrix& f) { f.sim->SetNoise(true); },
                   [](FaultMatrix& f) { f.sim->SetNoise(false); },
                   {},
                   -1,
                   false},
        TLinkFault{"WrongSignatures", TChannel::Tcp, [](FaultMatrix& f) { f.sim->SetWrongSignatures(true); },
                   [](FaultMatrix& f) { f.sim->SetWrongSignatures(false); }, kNoAnswer, 1, false},
        TLinkFault{"PeerClosesTheConnection", TChannel::Tcp, [](FaultMatrix& f) { f.server->Stop(); },
                   [](FaultMatrix& f) { f.StartServer(); }, kLinkLost, 2, true},
        TLinkFault{"SerialDeviceVanishesAndReturns", TChannel::Serial, [](FaultMatrix& f) { f.pty.reset(); },
                   [](FaultMatrix& f) { f.StartPty(); }, kLinkLost, 2, true},
        TLinkFault{"UdpLoses30Percent", TChannel::Udp, [](FaultMatrix& f) { f.sim->SetDropRate(0.3); },
                   [](FaultMatrix& f) { f.sim->SetDropRate(0); }, kNoAnswer, 1, false, true}),
    [](const ::testing::TestParamInfo<TLinkFault>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files on a disk that fills up or turns read-only: a small tmpfs of the test's
// own, mounted in a private mount namespace (the test runs itself again under
// unshare), so that nothing outside the test ever sees it.

constexpr char kTmpfsEnv[] = "RALVO_TEST_TMPFS";

QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList FilesUnder(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

// Fills the file system with one file until nothing is left; returns whether it is full.
bool FillDisk(const QString& dir) {
    const int fd = ::open((dir + QStringLiteral("/filler")).toLocal8Bit().constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const QByteArray block(4096, 'x');
    for (int i = 0; i < 100000 && ::write(fd, block.constData(), size_t(block.size())) > 0; ++i) {
    }
    ::close(fd);
    struct statvfs st {};
    return ::statvfs(dir.toLocal8Bit().constData(), &st) == 0 && st.f_bavail == 0;
}

struct TDiskFault {
    const char* name;
    std::function<bool(const QString&mount)> begin, end;
};

bool Remount(const QString& dir, bool readOnly) {
    return ::mount(nullptr, dir.toLocal8Bit().constData(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0),
                   "size=256k") == 0;
}

TEST_F(DeviceWindowFixture, FilesOnAFullOrReadOnlyDiskAreKeptWhole) {
    const QByteArray mountPoint = qgetenv(kTmpfsEnv);
    if (mountPoint.isEmpty()) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace";
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QProcess self;
        self.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kTmpfsEnv), dir.path());
        self.setProcessEnvironment(env);
        self.start(
            QStringLiteral("unshare"),
            {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
             QApplication::applicationFilePath(),
             QStringLiteral("--gtest_filter=DeviceWindowFixture.FilesOnAFullOrReadOnlyDiskAreKeptWhole")});
        ASSERT_TRUE(self.waitForFinished(120000));
        const QByteArray out = self.readAll();
        if (out.contains("cannot mount a tmpfs") || out.startsWith("unshare:"))
            GTEST_SKIP() << "no mount namespace here: " << out.left(200).toStdString();
        EXPECT_EQ(self.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(self.exitCode(), 0) << out.toStdString();
        return;
    }

    const QString disk = QString::fromLocal8Bit(mountPoint);
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k") != 0) {
        std::printf("cannot mount a tmpfs: %s\n", std::strerror(errno));
        GTEST_SKIP();
    }
    qputenv("XDG_DATA_HOME", mountPoint);
    StartSim();

    // A settings file and a profile in the favourites, as a user has them.
    const QString settingsFile = disk + QStringLiteral("/RalvoDesk/RConfig.xml");
    std::unique_ptr<TDM> dm = std::make_unique<TDM>(settingsFile);
    SettingsElement(QStringLiteral("global"), true)
        .setAttribute(QStringLiteral("repeat"), QStringLiteral("True"));
    ASSERT_TRUE(dm->Save());
    TConnectRec profile;
    profile.Kind = 2;
    profile.ConnString = Conn() + QStringLiteral(";RAddr=49");
    profile.Address = 49;
    profile.Name = QStringLiteral("Dílna");
    profile.FileName = disk + QStringLiteral("/RalvoDesk/Favorities/Dílna.rdk");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(profile.FileName).path()));
    ASSERT_TRUE(WriteProfileRecord(profile));
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    w->timRefresh->stop();

    const TDiskFault faults[] = {
        {"full disk", [](const QString& d) { return FillDisk(d); },
         [](const QString& d) { return QFile::remove(d + QStringLiteral("/filler")); }},
        {"read-only disk", [](const QString& d) { return Remount(d, true); },
         [](const QString& d) { return Remount(d, false); }},
    };
    int round = 0;
    for (const TDiskFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ++round;
        const QByteArray settingsBefore = ReadBytes(settingsFile);
        const QByteArray profileBefore = ReadBytes(profile.FileName);
        const QStringList filesBefore = FilesUnder(disk + QStringLiteral("/RalvoDesk"));
        ASSERT_TRUE(fault.begin(disk));

        // The profile: the user is told, the file stays as it was.
        w->Profile().Name = QStringLiteral("Dílna, change %1").arg(round);
        {
            TModalScript script({CloseBox()});
            w->mSaveChanges->trigger();
            ASSERT_EQ(script.Seen.size(), 1);
            EXPECT_EQ(script.Seen[0].Text,
                      QStringLiteral("Profil nelze uložit (") + profile.FileName + QLatin1Char(')'));
        }
        // The settings are written quietly when the program ends; here they cannot
        // be. (A save writes only what changed: each round changes the note.)
        SettingsElement(QStringLiteral("faults"), true)
            .setAttribute(QStringLiteral("note"), QString(4000, QLatin1Char('y')) + QString::number(round));
        EXPECT_FALSE(dm->Save());

        EXPECT_EQ(ReadBytes(profile.FileName), profileBefore);
        EXPECT_EQ(ReadBytes(settingsFile), settingsBefore);
        EXPECT_EQ(FilesUnder(disk + QStringLiteral("/RalvoDesk")), filesBefore)
            << "a temporary file was left";

        // Room again: both are written, whole.
        ASSERT_TRUE(fault.end(disk));
        {
            TModalScript script({});
            w->mSaveChanges->trigger();
            EXPECT_TRUE(script.Seen.isEmpty());
        }
        EXPECT_TRUE(ReadBytes(profile.FileName).contains(QStringLiteral("change %1").arg(round).toLatin1()))
            << ReadBytes(profile.FileName).left(300).toStdString();
        EXPECT_TRUE(dm->Save());
        EXPECT_TRUE(ReadBytes(settingsFile).contains(QByteArray(4000, 'y')));
    }
    w->close();
    delete w;
    dm.reset();
    ::umount2(mountPoint.constData(), MNT_DETACH);
}

} // namespace
