// A serial device the user's account may not open: besides the message of the
// failed connection, the user learns how to get access.
#include <QProcess>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Needs root: a pty is given the case's group and mode, then the tool is run through setpriv as
// uid and gid 65534 with no extra groups, so opening the device fails. The expected hint depends
// on the mode: 0600 for root only, or 0660 for the dialout group.
TEST(DeviceAccess, ALineTheAccountMayNotOpenSaysHowToGetAccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const group* dialout = ::getgrnam("dialout");
    struct Case {
        gid_t group;
        mode_t mode;
        const char* hint;
    } cases[] = {
        {0, 0600, "Převodníkům modulů dává přístup pro skupinu dialout pravidlo udev"},
        {dialout ? dialout->gr_gid : 0, 0660,
         "Přidejte ho do skupiny dialout (sudo usermod -aG dialout $USER)"},
    };
    for (const Case& c : cases) {
        // The 0660 case needs a dialout group; without one, its gid would have fallen back to 0.
        if (c.mode == 0660 && !dialout) continue; // no such group on this machine
        int master = -1, slave = -1;
        char name[256] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        // Owner root and the case's group, so the user running the tool has no right to the device
        // through either.
        ASSERT_EQ(::chown(name, 0, c.group), 0);
        ASSERT_EQ(::chmod(name, c.mode), 0);
        QProcess p; // as "nobody", in no group
        p.start(QStringLiteral("setpriv"),
                {"--reuid=65534", "--regid=65534", "--clear-groups",
                 QStringLiteral(RALVO_BIN_DIR "/cli/ralvo"), "--conn",
                 QStringLiteral("provider=COM;comport=%1").arg(QString::fromLocal8Bit(name)), "info"});
        ASSERT_TRUE(p.waitForFinished(20000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
        EXPECT_TRUE(err.startsWith(QStringLiteral("Nelze se připojit k zařízení.\n"))) << err.toStdString();
        EXPECT_TRUE(
            err.contains(QStringLiteral("nemá k zařízení %1 přístup").arg(QString::fromLocal8Bit(name))))
            << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromUtf8(c.hint))) << err.toStdString();
        ::close(slave);
        ::close(master);
    }
}

} // namespace
