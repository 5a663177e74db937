#include "u_SimPty.h"

#include "u_SimClock.h"

#include <algorithm>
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
// How long one byte takes on that line (start, data, parity and stop bits) in
// microseconds; 0 when the speed cannot be read or is 0.
int64_t SimPtyByteTimeUs(int masterFd);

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
    inFreeUs_ = outFreeUs_ = 0;
    outStartUs_ = -1;
    outBlocked_ = false;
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

qsizetype TSimPty::Write(qsizetype count) {
    qsizetype done = 0;
    while (done < count) {
        const ssize_t n = write(master_, out_.constData() + done, size_t(count - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    out_.remove(0, done);
    return done;
}

void TSimPty::Flush() {
    Write(out_.size());
    outStartUs_ = -1;
}

int64_t TSimPty::FlushPaced(int64_t nowUs, int64_t byteUs) {
    if (out_.isEmpty()) {
        outStartUs_ = -1;
        return -1;
    }
    if (outStartUs_ < 0)
        outStartUs_ = std::max(nowUs, outFreeUs_);
    else if (outBlocked_)
        outStartUs_ = nowUs - byteUs; // the reader made room: go on from now, without a burst of the backlog
    outBlocked_ = false;
    const qsizetype due =
        qsizetype(std::min<int64_t>(out_.size(), std::max<int64_t>(0, nowUs - outStartUs_) / byteUs));
    const qsizetype done = Write(due);
    outStartUs_ += done * byteUs;
    if (done < due) {
        outBlocked_ = true;
        return 0;
    }
    if (out_.isEmpty()) {
        outFreeUs_ = outStartUs_;
        outStartUs_ = -1;
        return -1;
    }
    return outStartUs_ + byteUs - nowUs;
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
        // Paced, the next byte is waited for in poll(); POLLOUT only once a due byte found the line full.
        const int64_t byteUs = paced_ ? SimPtyByteTimeUs(master_) : 0;
        int paceWait = -1;
        bool wantOut = false;
        if (byteUs > 0) {
            const int64_t waitUs = FlushPaced(SimNowUs(), byteUs);
            wantOut = waitUs == 0;
            if (waitUs > 0) paceWait = int(std::min<int64_t>((waitUs + 999) / 1000, 1000));
        } else {
            Flush();
            wantOut = !out_.isEmpty();
        }
        const bool paused = now < pausedUntil;
        pollfd fds[2] = {{worker_.Wake().ReadFd(), POLLIN, 0},
                         {paused ? -1 : master_, short(POLLIN | (wantOut ? POLLOUT : 0)), 0}};
        const int timeout = SimPollTimeout({module_.MsUntilNextEvent(), delayed_.MsUntilDue(now),
                                            paused ? int(pausedUntil - now) : -1, paceWait});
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
        // The program's write lands at once; on a real line these bytes are still
        // arriving, so whatever they complete is answered only when the last is in.
        int64_t readyAt = now;
        if (const int64_t inByteUs = paced_ ? SimPtyByteTimeUs(master_) : 0; inByteUs > 0) {
            inFreeUs_ = std::max(inFreeUs_, SimNowUs()) + n * inByteUs;
            readyAt = (inFreeUs_ + 999) / 1000;
        }
        const int latency = module_.LatencyMs();
        for (const QByteArray& frame : splitter_.Push(QByteArray(buf, n))) {
            const QByteArray answer = module_.HandleFrame(frame);
            if (answer.isEmpty()) continue;
            if (latency > 0 || readyAt > now)
                delayed_.Push(readyAt + latency, 0, answer);
            else
                Queue(answer);
        }
    }
}
