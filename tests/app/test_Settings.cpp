// The settings store: first start, round trip through RConfig.xml, files that
// must be left exactly as they were, and two copies of the program saving one file.
#include <QCheckBox>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "app_test_util.h"
#include "udmDM.h"
#include "ufGlobalSet.h"

namespace {} // namespace

TEST(Settings, FirstStartCreatesTheFileAtTheEnd) {
    TTempXdg xdg;
    EXPECT_EQ(DM(), nullptr);
    {
        TDM dm;
        EXPECT_EQ(DM(), &dm);
        EXPECT_EQ(dm.SettingsFileName, xdg.SettingsFile());
        ASSERT_TRUE(dm.SettingsActive);
        EXPECT_TRUE(QFileInfo(xdg.Data() + QStringLiteral("/RalvoDesk")).isDir());
        EXPECT_FALSE(QFile::exists(xdg.SettingsFile())) << "nothing is written before the end";
        const QDomElement root = dm.Settings.documentElement();
        EXPECT_EQ(root.tagName(), QStringLiteral("settings"));
        EXPECT_FALSE(FindChildElement(root, QStringLiteral("recentvalues")).isNull());

        // What the new-connection dialog stores after a successful connection.
        QDomElement recent = SettingsElement(QStringLiteral("recentvalues"), true);
        recent.setAttribute(QStringLiteral("lastsel"), QStringLiteral("com"));
        QDomElement com = ChildElement(recent, QStringLiteral("com"));
        com.setAttribute(QStringLiteral("comport"), QStringLiteral("3"));
        com.setAttribute(QStringLiteral("baudrate"), QStringLiteral("<vyhledat>"));
        com.setAttribute(QStringLiteral("addr"), QStringLiteral("Ř&\"1\""));
    }
    EXPECT_EQ(DM(), nullptr);
    ASSERT_TRUE(QFile::exists(xdg.SettingsFile()));

    TDM again;
    ASSERT_TRUE(again.SettingsActive);
    const QDomElement recent = SettingsElement(QStringLiteral("recentvalues"));
    EXPECT_EQ(recent.attribute(QStringLiteral("lastsel")), QStringLiteral("com"));
    const QDomElement com = FindChildElement(recent, QStringLiteral("com"));
    EXPECT_EQ(com.attribute(QStringLiteral("comport")), QStringLiteral("3"));
    EXPECT_EQ(com.attribute(QStringLiteral("baudrate")), QStringLiteral("<vyhledat>"));
    EXPECT_EQ(com.attribute(QStringLiteral("addr")), QStringLiteral("Ř&\"1\""));
}

TEST(Settings, ExistingFileKeepsWhatItHoldsAndIsReplacedWhole) {
    TTempXdg xdg;
    WriteAll(xdg.SettingsFile(),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<settings><recentvalues lastsel=\"tcp\"><tcp ip=\"127.0.0.1\" port=\"10001\" udp=\"False\"/>"
             "<com comport=\"2\"/></recentvalues><global pwd=\"\" repeat=\"False\"/></settings>\n");
    {
        TDM dm;
        ASSERT_TRUE(dm.SettingsActive);
        SettingsElement(QStringLiteral("recentvalues"))
            .setAttribute(QStringLiteral("lastsel"), QStringLiteral("eth"));
        EXPECT_TRUE(dm.Save());
    }
    TDM dm;
    const QDomElement recent = SettingsElement(QStringLiteral("recentvalues"));
    EXPECT_EQ(recent.attribute(QStringLiteral("lastsel")), QStringLiteral("eth"));
    EXPECT_EQ(FindChildElement(recent, QStringLiteral("tcp")).attribute(QStringLiteral("port")),
              QStringLiteral("10001"));
    EXPECT_EQ(FindChildElement(recent, QStringLiteral("com")).attribute(QStringLiteral("comport")),
              QStringLiteral("2"));
    EXPECT_EQ(SettingsElement(QStringLiteral("global")).attribute(QStringLiteral("repeat")),
              QStringLiteral("False"));
    // The replacement went through a temporary file that is gone now.
    EXPECT_EQ(QDir(xdg.Data() + QStringLiteral("/RalvoDesk")).entryList(QDir::Files),
              QStringList{QStringLiteral("RConfig.xml")});
}

TEST(Settings, FileInAnotherEncodingIsWrittenBackAsUtf8) {
    const QList<QByteArray> encodings = {"windows-1250", "ISO-8859-2"};
    for (const QByteArray& encoding : encodings) {
        SCOPED_TRACE(encoding.toStdString());
        TTempXdg xdg;
        // "Přístroj" in either of the two Central European encodings.
        WriteAll(xdg.SettingsFile(), "<?xml version=\"1.0\" encoding=\"" + encoding +
                                         "\"?>\n<settings><recentvalues><com addr=\"P\xf8\xedstroj\"/>"
                                         "</recentvalues></settings>\n");
        {
            TDM dm;
            ASSERT_TRUE(dm.SettingsActive);
            const QDomElement com =
                FindChildElement(SettingsElement(QStringLiteral("recentvalues")), QStringLiteral("com"));
            EXPECT_EQ(com.attribute(QStringLiteral("addr")), QStringLiteral("Přístroj"));
            SettingsElement(QStringLiteral("recentvalues"))
                .setAttribute(QStringLiteral("lastsel"), QStringLiteral("ž"));
        }
        const QByteArray written = ReadAll(xdg.SettingsFile());
        EXPECT_TRUE(written.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
            << written.toStdString();
        EXPECT_TRUE(written.contains("P\xc5\x99\xc3\xadstroj"));
        TDM again;
        const QDomElement recent = SettingsElement(QStringLiteral("recentvalues"));
        EXPECT_EQ(recent.attribute(QStringLiteral("lastsel")), QStringLiteral("ž"));
        EXPECT_EQ(FindChildElement(recent, QStringLiteral("com")).attribute(QStringLiteral("addr")),
                  QStringLiteral("Přístroj"));
    }
}

TEST(Settings, MalformedFileIsLeftByteForByte) {
    const QList<QByteArray> files = {
        QByteArray(),                                           // empty
        QByteArray("<settings><recentvalues lastsel=\"com\">"), // cut short
        QByteArray("<settings><global pwd=\"x\"></settings>"),  // mismatched tags
        QByteArray("not xml at all\n"),                         //
        QByteArray("\xff\xfe\x00<\x01\x02 garbage", 14),        // binary
        QByteArray("<?xml version=\"1.0\"?>\n<a/><b/>"),        // two roots
    };
    for (const QByteArray& bad : files) {
        SCOPED_TRACE(bad.toStdString());
        TTempXdg xdg;
        WriteAll(xdg.SettingsFile(), bad);
        {
            TDM dm;
            EXPECT_FALSE(dm.SettingsActive);
            EXPECT_TRUE(SettingsElement(QStringLiteral("recentvalues"), true).isNull());
            EXPECT_FALSE(dm.Save());
            // Without a document the run goes on with the defaults.
            ApplyGlobalSettings();
            EXPECT_FALSE(GlobalSettings().LockEnabled);
            EXPECT_TRUE(GlobalSettings().PeriodicRefresh);
        }
        EXPECT_EQ(ReadAll(xdg.SettingsFile()), bad);
        EXPECT_EQ(QDir(xdg.Data() + QStringLiteral("/RalvoDesk")).entryList(QDir::Files),
                  QStringList{QStringLiteral("RConfig.xml")});
    }
}

TEST(Settings, ADocumentThatWouldNotReadBackNeverReplacesTheFile) {
    // The XML parser takes NUL characters into a processing instruction's name;
    // written out, they make a file that no run could read again.
    const QByteArray file("<?x\0\0\0?>\n<settings><global repeat=\"False\"/></settings>\n", 55);
    TTempXdg xdg;
    WriteAll(xdg.SettingsFile(), file);
    {
        TDM dm;
        ASSERT_TRUE(dm.SettingsActive);
        SettingsElement(QStringLiteral("global"))
            .setAttribute(QStringLiteral("repeat"), QStringLiteral("True"));
        EXPECT_FALSE(dm.Save());
    }
    EXPECT_EQ(ReadAll(xdg.SettingsFile()), file);
    TDM again;
    ASSERT_TRUE(again.SettingsActive);
    EXPECT_EQ(SettingsElement(QStringLiteral("global")).attribute(QStringLiteral("repeat")),
              QStringLiteral("False"));
}

TEST(Settings, UnwritablePlaceFailsQuietly) {
    TTempXdg xdg;
    // A plain file where the folder should be: neither the folder nor the
    // settings file can be made.
    WriteAll(xdg.Data() + QStringLiteral("/blocker"), "x");
    const QString fileName = xdg.Data() + QStringLiteral("/blocker/RConfig.xml");
    TDM dm(fileName);
    EXPECT_EQ(dm.SettingsFileName, fileName);
    EXPECT_TRUE(dm.SettingsActive);
    EXPECT_FALSE(dm.Save());
    EXPECT_EQ(ReadAll(xdg.Data() + QStringLiteral("/blocker")), QByteArray("x"));
}

// Two copies of the program over one settings file: each save keeps what the
// other stored meanwhile and writes back only its own changes.
TEST(Settings, TwoCopiesKeepWhatEachOtherStored) {
    TTempXdg xdg;
    WriteAll(xdg.SettingsFile(), "<settings><recentvalues lastsel=\"com\"><com comport=\"2\"/></recentvalues>"
                                 "<global repeat=\"False\"/></settings>\n");
    const QString hash = PasswordHash(QStringLiteral("zámek"));
    std::optional<TDM> first(std::in_place), second(std::in_place); // DM() is the second
    ASSERT_TRUE(first->SettingsActive && second->SettingsActive);

    // The first copy sets the password lock.
    QDomElement global = FindChildElement(first->Settings.documentElement(), QStringLiteral("global"));
    global.setAttribute(QStringLiteral("pwd"), hash);
    global.setAttribute(QStringLiteral("pwdeth"), QStringLiteral("True"));
    ASSERT_TRUE(first->Save());

    // The second, which read the file before that, knows no lock; its user
    // turns periodic refresh on in the global settings and connects over TCP.
    ApplyGlobalSettings();
    TModalScript script({[](QWidget* w) {
        auto* dlg = qobject_cast<TfGlobalSet*>(w);
        ASSERT_NE(dlg, nullptr);
        EXPECT_FALSE(dlg->chPwd->isChecked());
        EXPECT_FALSE(dlg->chRepeat->isChecked());
        ClickCheck(dlg->chRepeat);
        QTest::mouseClick(dlg->BitBtn1, Qt::LeftButton);
    }});
    EXPECT_TRUE(ShowGlobalSettings());
    QDomElement recent = SettingsElement(QStringLiteral("recentvalues"), true);
    recent.setAttribute(QStringLiteral("lastsel"), QStringLiteral("tcp"));
    ChildElement(recent, QStringLiteral("tcp"))
        .setAttribute(QStringLiteral("ip"), QStringLiteral("10.0.0.7"));
    second.reset();
    first.reset(); // nothing changed since its save

    TDM again;
    const QDomElement g = SettingsElement(QStringLiteral("global"));
    EXPECT_EQ(g.attribute(QStringLiteral("pwd")), hash);
    EXPECT_EQ(g.attribute(QStringLiteral("pwdeth")), QStringLiteral("True"));
    EXPECT_EQ(g.attribute(QStringLiteral("repeat")), QStringLiteral("True"));
    const QDomElement r = SettingsElement(QStringLiteral("recentvalues"));
    EXPECT_EQ(r.attribute(QStringLiteral("lastsel")), QStringLiteral("tcp"));
    EXPECT_EQ(FindChildElement(r, QStringLiteral("com")).attribute(QStringLiteral("comport")),
              QStringLiteral("2"));
    EXPECT_EQ(FindChildElement(r, QStringLiteral("tcp")).attribute(QStringLiteral("ip")),
              QStringLiteral("10.0.0.7"));
}

// Another copy in the middle of its save holds the lock and is about to put its
// file in place: this copy's save waits for it and builds on its file.
TEST(Settings, ASaveWaitsForTheLockOfAnotherCopy) {
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    if (flock.isEmpty()) GTEST_SKIP() << "no flock(1) here";
    TTempXdg xdg;
    const QString folder = QFileInfo(xdg.SettingsFile()).absolutePath();
    WriteAll(xdg.SettingsFile(), "<settings><recentvalues/></settings>\n");
    WriteAll(folder + QStringLiteral("/other.xml"),
             "<settings><recentvalues/><global pwd=\"abc\"/></settings>\n");
    TDM dm;
    SettingsElement(QStringLiteral("recentvalues"))
        .setAttribute(QStringLiteral("lastsel"), QStringLiteral("usb"));

    QProcess other;
    other.setWorkingDirectory(folder);
    other.start(flock, {SettingsLockFileName(xdg.SettingsFile()), QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("echo held; sleep 0.3; mv other.xml RConfig.xml")});
    ASSERT_TRUE(other.waitForStarted(5000));
    for (int i = 0; i < 100 && !other.canReadLine(); ++i)
        other.waitForReadyRead(100);
    ASSERT_EQ(other.readLine(), QByteArray("held\n")); // it has the lock
    // Without the lock this save would be long done, and then overwritten, by
    // the time the other copy puts its file in place.
    bool saved = false;
    std::thread save([&] { saved = dm.Save(); });
    EXPECT_TRUE(other.waitForFinished(10000));
    save.join();
    EXPECT_TRUE(saved);
    const QByteArray written = ReadAll(xdg.SettingsFile());
    EXPECT_TRUE(written.contains("pwd=\"abc\"")) << written.toStdString();
    EXPECT_TRUE(written.contains("lastsel=\"usb\"")) << written.toStdString();
}

TEST(Settings, AFileSpoiledWhileRunningIsLeftAlone) {
    TTempXdg xdg;
    WriteAll(xdg.SettingsFile(), "<settings><recentvalues/></settings>\n");
    const QByteArray spoiled("<settings><recentvalues lastsel=\"com\">");
    {
        TDM dm;
        ASSERT_TRUE(dm.SettingsActive);
        SettingsElement(QStringLiteral("recentvalues"))
            .setAttribute(QStringLiteral("lastsel"), QStringLiteral("tcp"));
        WriteAll(xdg.SettingsFile(), spoiled);
        EXPECT_FALSE(dm.Save());
    }
    EXPECT_EQ(ReadAll(xdg.SettingsFile()), spoiled);
}
