#pragma once
// Shared by the ARP tests: running programs (also as the unprivileged user
// "nobody" when the tests run as root), and a private pair of network
// namespaces joined by a veth pair, so that ARP traffic never leaves them.

#include "u_NetOps.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arptest {

inline QString HelperBuildPath() {
    return QStringLiteral(RALVO_BIN_DIR "/nethelper/ralvo-net-helper");
}
inline QString SelfPath() {
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

// Set in the copy of this test program that a test starts as "nobody".
inline bool IsInnerRun() {
    return qEnvironmentVariableIsSet("RALVO_ARP_INNER");
}

struct TRun {
    int exitCode = -1;
    QString out, err;
};

// Runs a program without a shell; a program still running after 60 s is killed.
inline TRun RunProgram(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    TRun result;
    if (!process.waitForStarted(10000)) {
        result.err = process.errorString();
        return result;
    }
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = QStringLiteral("killed after 60 s");
        return result;
    }
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// The arguments that run a program as "nobody" (no capabilities) when we are
// root: in no group, or in the one group given.
inline QStringList AsNobody(const QString& program, const QStringList& arguments, gid_t group = 0) {
    if (::geteuid() != 0) return QStringList{program} + arguments;
    return QStringList{
               QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
               group ? QStringLiteral("--groups=%1").arg(group) : QStringLiteral("--clear-groups"), program} +
           arguments;
}

inline TRun RunList(const QStringList& command,
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return RunProgram(command.first(), command.mid(1), environment);
}

// Runs one test of this program again, in a process of its own (as "nobody"
// when we are root, in the group when one is given, inside the namespace when
// one is named), and expects it to pass.
inline void RunInnerTest(const QString& filter, const QProcessEnvironment& extra, const QString& netns = {},
                         gid_t group = 0) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RALVO_ARP_INNER"), QStringLiteral("1"));
    for (const QString& key : extra.keys())
        environment.insert(key, extra.value(key));
    QStringList command = AsNobody(SelfPath(), {QStringLiteral("--gtest_filter=") + filter}, group);
    if (!netns.isEmpty())
        command = QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), netns} +
                  command;
    const TRun run = RunList(command, environment);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.out.toStdString();
}

// A copy of the helper with its file capabilities, laid out as the package
// installs it: owner root, a group of its own, mode 0750, in a folder of the same
// owner, group and mode. So only root and a process given that group (no
// account has it) may run it, never any other local user.
class TCapableHelper {
public:
    TCapableHelper() {
        if (::geteuid() != 0) {
            why_ = QStringLiteral("needs root to give a copy of the helper its capabilities");
            return;
        }
        for (gid_t g = 64000; g < 65000 && !group_; ++g)
            if (!::getgrgid(g)) group_ = g;
        if (!group_ || !dir_.isValid()) {
            why_ = QStringLiteral("no free group id or no temporary folder");
            return;
        }
        path_ = dir_.filePath(QStringLiteral("ralvo-net-helper"));
        const QByteArray folder = QFile::encodeName(dir_.path()), file = QFile::encodeName(path_);
        if (!QFile::copy(HelperBuildPath(), path_) || ::chown(folder.constData(), 0, group_) != 0 ||
            ::chmod(folder.constData(), 0750) != 0 || ::chown(file.constData(), 0, group_) != 0 ||
            ::chmod(file.constData(), 0750) != 0) {
            why_ = QStringLiteral("could not lay out the copy of the helper");
            return;
        }
        // Last: a change of owner drops file capabilities.
        const TRun granted =
            RunProgram(QStringLiteral("setcap"), {QStringLiteral("cap_net_admin,cap_net_raw+ep"), path_});
        if (granted.exitCode != 0) {
            why_ = QStringLiteral("setcap (libcap2-bin) is missing or refused: ") + granted.err;
            return;
        }
        ok_ = true;
    }
    TCapableHelper(const TCapableHelper&) = delete;
    TCapableHelper& operator=(const TCapableHelper&) = delete;

    bool Ok() const { return ok_; }
    const QString& Why() const { return why_; }
    const QString& Path() const { return path_; }
    gid_t Group() const { return group_; }

private:
    QTemporaryDir dir_;
    QString path_, why_;
    gid_t group_ = 0;
    bool ok_ = false;
};

inline bool Ip(const QStringList& arguments) {
    const TRun run = RunProgram(QStringLiteral("ip"), arguments);
    EXPECT_EQ(run.exitCode, 0) << "ip " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                               << run.err.toStdString();
    return run.exitCode == 0;
}

// Two namespaces "A" and "B" joined by veth "va" (A) - "vb" (B):
// A has 192.0.2.1/24 and 198.51.100.1/24, B has 192.0.2.2/24. Both are deleted
// again by the destructor; ones left by a test run that was killed are deleted
// when the next one starts.
class TNetnsPair {
public:
    static constexpr const char* kPrefix = "ralvo-arp-";

    TNetnsPair() {
        RemoveStale();
        const QString base = QLatin1String(kPrefix) + QString::number(::getpid()) + QLatin1Char('-') +
                             QString::number(counter_++);
        a_ = base + QStringLiteral("-a");
        b_ = base + QStringLiteral("-b");
        ok_ =
            Ip({QStringLiteral("netns"), QStringLiteral("add"), a_}) &&
            Ip({QStringLiteral("netns"), QStringLiteral("add"), b_}) &&
            Ip({QStringLiteral("-n"), a_, QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("va"),
                QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                QStringLiteral("name"), QStringLiteral("vb"), QStringLiteral("netns"), b_}) &&
            Ip({QStringLiteral("-n"), a_, QStringLiteral("addr"), QStringLiteral("add"),
                QStringLiteral("192.0.2.1/24"), QStringLiteral("dev"), QStringLiteral("va")}) &&
            Ip({QStringLiteral("-n"), a_, QStringLiteral("addr"), QStringLiteral("add"),
                QStringLiteral("198.51.100.1/24"), QStringLiteral("dev"), QStringLiteral("va")}) &&
            Ip({QStringLiteral("-n"), b_, QStringLiteral("addr"), QStringLiteral("add"),
                QStringLiteral("192.0.2.2/24"), QStringLiteral("dev"), QStringLiteral("vb")});
        for (const QString& ns : {a_, b_})
            for (const char* link : {"lo", ns == a_ ? "va" : "vb"})
                ok_ = ok_ && Ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"),
                                 QLatin1String(link), QStringLiteral("up")});
        // The kernel turns a link on (and starts its queue) a moment after both ends are up.
        ok_ = ok_ && WaitUp(a_, QStringLiteral("va")) && WaitUp(b_, QStringLiteral("vb"));
        if (ok_) {
            macA_ = LinkMAC(a_, QStringLiteral("va"));
            macB_ = LinkMAC(b_, QStringLiteral("vb"));
            ok_ = !macA_.isEmpty() && !macB_.isEmpty();
        }
    }
    ~TNetnsPair() {
        for (const QString& ns : {a_, b_})
            RunProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), ns});
    }
    TNetnsPair(const TNetnsPair&) = delete;
    TNetnsPair& operator=(const TNetnsPair&) = delete;

    bool Ok() const { return ok_; }
    const QString& A() const { return a_; }
    const QString& B() const { return b_; }
    const QString& MacA() const { return macA_; } // "xx:xx:xx:xx:xx:xx"
    const QString& MacB() const { return macB_; }

    // True when this process may make namespaces; otherwise why not.
    static bool Possible(QString& why) {
        if (::geteuid() != 0 || !NetOps::HasCapability(CAP_SYS_ADMIN)) {
            why = QStringLiteral("needs root to create network namespaces");
            return false;
        }
        if (RunProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")}).exitCode !=
            0) {
            why = QStringLiteral("the ip program (iproute2) is missing");
            return false;
        }
        return true;
    }

private:
    static QString LinkMAC(const QString& ns, const QString& link) {
        const TRun run =
            RunProgram(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-o"),
                                              QStringLiteral("link"), QStringLiteral("show"), link});
        const QStringList words = run.out.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype at = words.indexOf(QStringLiteral("link/ether"));
        return at >= 0 && at + 1 < words.size() ? words[at + 1] : QString();
    }

    static bool WaitUp(const QString& ns, const QString& link) {
        for (int i = 0; i < 100; ++i) {
            const TRun run =
                RunProgram(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-o"),
                                                  QStringLiteral("link"), QStringLiteral("show"), link});
            if (run.out.contains(QStringLiteral(" state UP "))) return true;
            ::usleep(20000);
        }
        ADD_FAILURE() << link.toStdString() << " did not come up";
        return false;
    }

    static void RemoveStale() {
        const TRun list = RunProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
        for (const QString& line : list.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString name = line.section(QLatin1Char(' '), 0, 0);
            if (!name.startsWith(QLatin1String(kPrefix))) continue;
            const pid_t owner = name.mid(int(strlen(kPrefix))).section(QLatin1Char('-'), 0, 0).toInt();
            if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
                RunProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name});
        }
    }

    static inline int counter_ = 0;
    QString a_, b_, macA_, macB_;
    bool ok_ = false;
};

// Moves the calling thread into a named namespace for its lifetime; whatever
// the thread opens meanwhile (netlink, packet and UDP sockets) lives there.
class TInNamespace {
public:
    explicit TInNamespace(const QString& name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target =
            ::open(QByteArray("/run/netns/" + name.toLocal8Bit()).constData(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~TInNamespace() {
        if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort(); // never go on in the wrong namespace
        if (home_ >= 0) ::close(home_);
    }
    TInNamespace(const TInNamespace&) = delete;
    TInNamespace& operator=(const TInNamespace&) = delete;
    bool Entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

} // namespace arptest
