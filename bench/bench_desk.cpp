// The desktop program as a whole process: ralvo-desk started off-screen
// (QT_QPA_PLATFORM=offscreen) with a
// profile of a simulated 8/8 module on loopback TCP. Prints
//  - the time from exec to the first poll answered (the first output-state
//    request 0x30 after the module was loaded), median of several starts;
//  - the process's CPU while it polls for a while (user + system time from
//    /proc/PID/stat over wall time), and the polls seen meanwhile;
//  - its resident memory afterwards (VmRSS and VmHWM from /proc/PID/status).
// The module is served by this program (the simulator's module over a small
// TCP front), so that every request is seen the moment its answer goes out.
// Nothing is asserted.
//
//   bench_desk [--runs N] [--seconds S] [--desk PATH]
#include "u_SimModule.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

// The module behind a TCP port: one client at a time is plenty for one program.
class TFront {
public:
    explicit TFront(TSimModule& module) : module_(module) {}
    ~TFront() { Stop(); }

    bool Start() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        if (thread_.joinable()) {
            const char c = 0;
            (void)!write(wake_[1], &c, 1);
            thread_.join();
        }
        for (int fd : {listen_, client_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
        listen_ = client_ = wake_[0] = wake_[1] = -1;
    }
    uint16_t Port() const { return port_; }

    // Forgets what was seen; the next connection starts a new program's count.
    void Reset() {
        std::lock_guard g(lock_);
        firstPoll_.reset();
        polls_ = 0;
    }
    // Waits (at most `limit`) for the first answered output-state request.
    std::optional<Clock::time_point> WaitFirstPoll(std::chrono::milliseconds limit) {
        std::unique_lock g(lock_);
        changed_.wait_for(g, limit, [this] { return firstPoll_.has_value(); });
        return firstPoll_;
    }
    int Polls() {
        std::lock_guard g(lock_);
        return polls_;
    }

private:
    void Run() {
        char buf[4096];
        for (;;) {
            pollfd p[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client_, POLLIN, 0}};
            if (poll(p, client_ >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return;
            if (p[0].revents) return;
            if (p[1].revents & POLLIN) {
                const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (client_ >= 0) close(client_);
                    client_ = fd;
                    splitter_ = TSimFrameSplitter();
                }
                continue;
            }
            if (client_ < 0 || !(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(client_, buf, sizeof buf);
            if (n <= 0) {
                close(client_);
                client_ = -1;
                continue;
            }
            for (const QByteArray& frame : splitter_.Push(QByteArray(buf, int(n)))) {
                const QByteArray answer = module_.HandleFrame(frame);
                for (qsizetype done = 0; done < answer.size();) {
                    const ssize_t w = write(client_, answer.constData() + done, size_t(answer.size() - done));
                    if (w <= 0) break;
                    done += w;
                }
                if (frame.size() > 6 && uint8_t(frame[6]) == 0x30 && !answer.isEmpty()) {
                    std::lock_guard g(lock_);
                    ++polls_;
                    if (!firstPoll_) firstPoll_ = Clock::now();
                    changed_.notify_all();
                }
            }
        }
    }

    TSimModule& module_;
    int listen_ = -1, client_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    TSimFrameSplitter splitter_; // the thread's own

    std::mutex lock_; // guards firstPoll_ and polls_
    std::condition_variable changed_;
    std::optional<Clock::time_point> firstPoll_;
    int polls_ = 0;
};

struct TProcTimes {
    long long ticks = 0; // utime + stime
    bool ok = false;
};

TProcTimes ReadTimes(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray s = f.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const qsizetype close = s.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = s.mid(close + 2).split(' ');
    // The first field here is the state (field 3); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return {};
    return {fields[11].toLongLong() + fields[12].toLongLong(), true};
}

// Nanoseconds on a CPU of every thread the process has now (finer than the
// clock ticks of /proc/PID/stat).
long long RunNs(pid_t pid) {
    long long sum = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + QStringLiteral("/schedstat"));
        if (f.open(QIODevice::ReadOnly)) sum += f.readAll().split(' ').value(0).toLongLong();
    }
    return sum;
}

QString StatusField(pid_t pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(name)) return QString::fromLatin1(line.mid(qsizetype(strlen(name)))).simplified();
    return {};
}

pid_t StartDesk(const QString& desk, const QString& profile, const QString& home) {
    std::vector<QByteArray> env;
    for (char** e = environ; *e; ++e) {
        const QByteArray v(*e);
        if (v.startsWith("XDG_DATA_HOME=") || v.startsWith("XDG_CONFIG_HOME=") ||
            v.startsWith("XDG_RUNTIME_DIR=") || v.startsWith("QT_QPA_PLATFORM=") ||
            v.startsWith("DISPLAY=") || v.startsWith("WAYLAND_DISPLAY="))
            continue;
        env.push_back(v);
    }
    env.push_back("XDG_DATA_HOME=" + (home + QStringLiteral("/data")).toLocal8Bit());
    env.push_back("XDG_CONFIG_HOME=" + (home + QStringLiteral("/config")).toLocal8Bit());
    env.push_back("XDG_RUNTIME_DIR=" + (home + QStringLiteral("/run")).toLocal8Bit());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (QByteArray& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    QByteArray path = desk.toLocal8Bit(), arg = profile.toLocal8Bit();
    char* argv[] = {path.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's chatter about the off-screen platform is not ours to print.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void StopDesk(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) { // 5 s, then no more asking
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5, seconds = 30;
    QString desk = QCoreApplication::applicationDirPath() + QStringLiteral("/../app/ralvo-desk");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            runs = std::clamp(args[++i].toInt(), 1, 100);
        else if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = std::clamp(args[++i].toInt(), 1, 3600);
        else if (args[i] == QLatin1String("--desk") && i + 1 < args.size())
            desk = args[++i];
        else {
            std::fprintf(stderr, "usage: bench_desk [--runs N] [--seconds S] [--desk PATH]\n");
            return 2;
        }
    }
    desk = QDir::cleanPath(desk);
    if (!QFile::exists(desk)) {
        std::fprintf(stderr, "%s not found (build the target ralvo-desk)\n", qPrintable(desk));
        return 1;
    }

    QByteArray homeTemplate = QDir::tempPath().toLocal8Bit() + "/bench_desk.XXXXXX";
    if (!mkdtemp(homeTemplate.data())) return 1;
    const QString home = QString::fromLocal8Bit(homeTemplate);
    for (const char* sub : {"/data/RalvoDesk/Favorities", "/config", "/run"})
        QDir().mkpath(home + QLatin1String(sub));
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    TSimModule module; // RALVO ETH 8/8 with names, counters and a thermometer
    TFront front(module);
    if (!front.Start()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    const QString profile = home + QStringLiteral("/data/RalvoDesk/Favorities/Bench.rdk");
    {
        QFile f(profile);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(QStringLiteral("[RalvoDesk]\r\nConnDef=CONN:provider=TCP;host=127.0.0.1;port=%1;RAddr=49\r\n"
                               "Description=bench\r\nName=Bench\r\n")
                    .arg(front.Port())
                    .toUtf8());
    }

    std::printf("ralvo-desk off-screen with a profile of an 8/8 module on loopback TCP\n");
    std::vector<double> firstPollMs;
    pid_t pid = -1;
    for (int run = 0; run < runs; ++run) {
        front.Reset();
        const Clock::time_point started = Clock::now();
        pid = StartDesk(desk, profile, home);
        if (pid < 0) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(desk));
            return 1;
        }
        const auto first = front.WaitFirstPoll(std::chrono::seconds(20));
        if (!first) {
            std::fprintf(stderr, "no poll within 20 s\n");
            StopDesk(pid);
            return 1;
        }
        firstPollMs.push_back(std::chrono::duration<double, std::milli>(*first - started).count());
        std::printf("  start %d: first poll answered %.0f ms after exec\n", run + 1, firstPollMs.back());
        if (run + 1 < runs) StopDesk(pid);
    }
    std::printf("exec to first poll answered: median %.0f ms over %d starts (goal < 500 ms)\n",
                Median(firstPollMs), runs);

    // The last program keeps polling: settle, then measure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long hz = sysconf(_SC_CLK_TCK);
    const TProcTimes before = ReadTimes(pid);
    const long long runBefore = RunNs(pid);
    const int pollsBefore = front.Polls();
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const TProcTimes after = ReadTimes(pid);
    const long long runAfter = RunNs(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    const int polls = front.Polls() - pollsBefore;
    if (before.ok && after.ok && hz > 0) {
        const double cpu = double(after.ticks - before.ticks) / double(hz);
        std::printf("polling for %.1f s: %d polls (one every %.0f ms), CPU %.2f s = %.2f %% of one core "
                    "(goal < 1 %%)\n",
                    wall, polls, polls ? wall * 1000 / polls : 0.0, cpu, 100.0 * cpu / wall);
    }
    if (runBefore > 0 && runAfter >= runBefore)
        std::printf(
            "  the same from the threads' run times: %.1f ms = %.3f %% of one core, %.2f ms per poll\n",
            (runAfter - runBefore) / 1e6, 100.0 * (runAfter - runBefore) / 1e9 / wall,
            polls ? (runAfter - runBefore) / 1e6 / polls : 0.0);
    std::printf("resident memory afterwards: VmRSS %s, peak VmHWM %s (goal < 80 MB)\n",
                qPrintable(StatusField(pid, "VmRSS:")), qPrintable(StatusField(pid, "VmHWM:")));
    StopDesk(pid);
    front.Stop();
    QDir(home).removeRecursively();
    return 0;
}
