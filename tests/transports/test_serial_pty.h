#pragma once
// Pseudo-terminal pairs for the serial tests: the test holds the master side
// (the far end of the line), the code under test opens the slave path.

#include "AfComPort.h"
#include "u_CommInterface.h"
#include "u_SimModule.h"

#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Runs the event loop for ms milliseconds, so that queued port events arrive.
inline void SerialWait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until cond holds or timeoutMs passed.
template <class F> bool WaitFor(F cond, int timeoutMs) {
    const int64_t deadline = TickCountMs() + timeoutMs;
    while (!cond()) {
        if (TickCountMs() > deadline) return false;
        SerialWait(5);
    }
    return true;
}

class TTestPty {
public:
    TTestPty() {
        char name[PATH_MAX] = {};
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        path_ = QString::fromLocal8Bit(name);
    }
    ~TTestPty() {
        StopModule();
        CloseMaster();
        if (slave_ >= 0) close(slave_);
    }
    TTestPty(const TTestPty&) = delete;
    TTestPty& operator=(const TTestPty&) = delete;

    bool IsValid() const { return master_ >= 0; }
    QString SlavePath() const { return path_; }
    // A descriptor of our own on the slave side: it keeps the master from seeing
    // a hang-up between users and lets a test read the line settings in force.
    int SlaveFd() const { return slave_; }
    int Master() const { return master_; }

    // Pulls the plug: the slave side hangs up for everyone who has it open.
    void CloseMaster() {
        StopModule();
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    bool Write(const QByteArray& bytes) {
        qsizetype done = 0;
        const int64_t deadline = TickCountMs() + 2000;
        while (done < bytes.size() && TickCountMs() < deadline) {
            const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{master_, POLLOUT, 0};
                poll(&p, 1, 100);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return done == bytes.size();
    }

    // Reads until count bytes came or timeoutMs passed.
    QByteArray Read(int count, int timeoutMs) {
        QByteArray got;
        const int64_t deadline = TickCountMs() + timeoutMs;
        char buf[4096];
        while (got.size() < count) {
            const int64_t rest = deadline - TickCountMs();
            if (rest <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, int(rest)) <= 0) continue;
            if (!(p.revents & POLLIN)) break;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
            else if (!(n < 0 && (errno == EAGAIN || errno == EINTR)))
                break;
        }
        return got;
    }

    // Answers requests with a simulated module on a thread of its own.
    void ServeModule(TSimModule& module) {
        StopModule();
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this, &module] { Serve(module); });
    }
    void StopModule() {
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        close(stopFd_);
        stopFd_ = -1;
    }

private:
    void Serve(TSimModule& module) {
        TSimFrameSplitter splitter;
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{stopFd_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[0].revents) return;
            if (!(p[1].revents & POLLIN)) {
                if (p[1].revents) return; // the line broke
                continue;
            }
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            for (const QByteArray& frame : splitter.Push(QByteArray(buf, n))) {
                const QByteArray answer = module.HandleFrame(frame);
                if (!answer.isEmpty()) Write(answer);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    QString path_;
    int stopFd_ = -1;
    std::thread thread_;
};

// Sits between the engine and the device's modem lines (a pseudo-terminal has
// none to look at) and keeps what was asked of them, as "DTR+ RTS-".
class TLineRecorder : public TAfModemLines {
public:
    bool Switch(int fd, uint32_t function) override {
        {
            std::lock_guard g(lock_);
            static const char* const kNames[] = {"RTS+", "RTS-", "DTR+", "DTR-"};
            const bool known = function >= kAfSetRts && function <= kAfClrDtr;
            calls_ << QString::fromLatin1(known ? kNames[function - kAfSetRts] : "?");
        }
        return TAfModemLines::Switch(fd, function);
    }
    // What was asked since the last Take, in order.
    std::string Take() {
        std::lock_guard g(lock_);
        const QString all = calls_.join(QLatin1Char(' '));
        calls_.clear();
        return all.toStdString();
    }

private:
    std::mutex lock_; // guards calls_
    QStringList calls_;
};

// A private per-user data folder holding the port map.
struct TTestPortMap {
    QTemporaryDir home;
    QByteArray saved = qgetenv("XDG_DATA_HOME");
    bool hadSaved = qEnvironmentVariableIsSet("XDG_DATA_HOME");

    TTestPortMap() {
        qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
        QDir().mkpath(AfPortMapFolder());
    }
    ~TTestPortMap() {
        if (hadSaved)
            qputenv("XDG_DATA_HOME", saved);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    bool Link(int number, const QString& target) {
        const QString link = AfPortMapFolder() + QStringLiteral("/com%1").arg(number);
        QFile::remove(link);
        return QFile::link(target, link);
    }
};
