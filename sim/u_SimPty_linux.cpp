#include "u_SimPty.h"

#include "u_SimClock.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// The speed the program set on the slave side (termios ioctls on the master
// reach the slave's settings); 0 when it cannot be read.
uint32_t SimPtyLineRate(int masterFd);

TSimPty::TSimPty(TSimModule& module) : module_(module), worker_(module) {}

TSimPty::~TSimPty() {
    Stop();
}

bool TSimPty::Start(QString* error) {
    if (worker_.Running()) return true;
    char name[PATH_MAX] = {};
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (!worker_.Wake().IsValid() || openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        if (error)
            *error = QStringLiteral("cannot open a pseudo-terminal: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slavePath_ = QString::fromLocal8Bit(name);
    worker_.Launch([this] { Run(); });
    return true;
}

void TSimPty::Stop() {
    if (!worker_.Running()) return;
    worker_.Halt();
    delayed_.Clear();
    out_.clear();
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
}

QString TSimPty::SlavePath() const {
    return slavePath_;
}

void TSimPty::Queue(const QByteArray& bytes) {
    out_.append(bytes);
    if (out_.size() > kMaxOutput) out_.remove(0, out_.size() - kMaxOutput);
}

void TSimPty::Flush() {
    qsizetype done = 0;
    while (done < out_.size()) {
        const ssize_t n = write(master_, out_.constData() + done, size_t(out_.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    out_.remove(0, done);
}

void TSimPty::Run() {
    char buf[4096];
    int64_t pausedUntil = 0; // the line reported an error: look again later instead of spinning
    while (!worker_.Stopping()) {
        module_.Tick();
        int64_t now = SimNowMs();
        Queue(worker_.Tap().Take());
        while (delayed_.HasDue(now))
            Queue(delayed_.Pop().bytes);
        Flush();
        const bool paused = now < pausedUntil;
        pollfd fds[2] = {{worker_.Wake().ReadFd(), POLLIN, 0},
                         {paused ? -1 : master_, short(POLLIN | (out_.isEmpty() ? 0 : POLLOUT)), 0}};
        const int timeout = SimPollTimeout(
            {module_.MsUntilNextEvent(), delayed_.MsUntilDue(now), paused ? int(pausedUntil - now) : -1});
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (worker_.Stopping()) break;
        now = SimNowMs();
        if (fds[0].revents) worker_.Wake().Drain();
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) pausedUntil = now + 100;
            continue;
        }
        // A module at another speed sees only garbage: nothing it could answer.
        if (lineRate_ != 0 && SimPtyLineRate(master_) != lineRate_) {
            splitter_ = TSimFrameSplitter();
            continue;
        }
        const int latency = module_.LatencyMs();
        for (const QByteArray& frame : splitter_.Push(QByteArray(buf, n))) {
            const QByteArray answer = module_.HandleFrame(frame);
            if (answer.isEmpty()) continue;
            if (latency > 0)
                delayed_.Push(now + latency, 0, answer);
            else
                Queue(answer);
        }
    }
}
