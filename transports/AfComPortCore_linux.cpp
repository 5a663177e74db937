// The serial engine on a Linux tty: termios for the line settings, poll() for
// line events, and an eventfd per signal so that every wait can also be woken.

#include "AfComPort.h"

#include "AfCircularBuffer.h"
#include "AfDataDispatcher.h"
#include "u_CommInterface.h"
#include "u_DeviceAccess.h"
#include "u_Helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <shared_mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {

// How long DoOpen waits for each worker thread to set threadsStarted before it closes the port
// again and throws "Error creating threads".
constexpr int kStartLimitMs = 3000;
// Upper bound on waiting for the write thread to acknowledge a purge. ClearOutput returns false
// when it runs out; StopAndClose goes on with the close anyway.
constexpr int kPurgeLimitMs = 2000;
// Period of the event thread's tick. Each tick it reports unread input, re-arms input watching,
// samples the modem lines and error counters, and repeats ceDeviceLost.
constexpr int kFallbackPollMs = 200;

// A waitable flag: once set it stays set, and its descriptor polls readable, until reset.
class TPollEvent {
public:
    // The counter starts at zero, so the descriptor is not readable. Non-blocking means a Reset on
    // an unset flag returns at once instead of hanging.
    TPollEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TPollEvent() {
        if (fd_ >= 0) ::close(fd_);
    }
    TPollEvent(const TPollEvent&) = delete;
    TPollEvent& operator=(const TPollEvent&) = delete;

    int Fd() const { return fd_; }
    // Adds one to the eventfd counter. Any nonzero count polls readable, so several Set calls
    // before a Reset still count as one signal.
    void Set() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
    }
    // An eventfd read returns and zeroes the whole counter, so one Reset clears any number of
    // Sets. On an unset flag the non-blocking read just fails and nothing changes.
    void Reset() {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(fd_, &v, sizeof v);
    }
    // Waits until set or timeoutMs passed; resets it when it came.
    bool WaitAndReset(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // The deadline is fixed once, so a poll interrupted by a signal waits only the rest. For
        // example, 3000 ms interrupted after 1200 ms polls again for 1800 ms.
        const int64_t deadline = TickCountMs() + timeoutMs;
        for (;;) {
            const int r = ::poll(&p, 1, int(std::max<int64_t>(0, deadline - TickCountMs())));
            if (r > 0) {
                Reset();
                return true;
            }
            // A timeout and any error other than EINTR both give false; the flag is then left as
            // it was.
            if (r == 0 || errno != EINTR) return false;
        }
    }

private:
    int fd_;
};

// Maps the priority to a nice value, where lower runs first: 19 for idle down to -20 for
// time-critical, and 0 for normal.
int NiceOf(TAfThreadPriority p) {
    switch (p) {
    case TAfThreadPriority::tpIdle:
        return 19;
    case TAfThreadPriority::tpLowest:
        return 10;
    case TAfThreadPriority::tpLower:
        return 5;
    case TAfThreadPriority::tpNormal:
        return 0;
    case TAfThreadPriority::tpHigher:
        return -5;
    case TAfThreadPriority::tpHighest:
        return -10;
    case TAfThreadPriority::tpTimeCritical:
        return -20;
    }
    // Only reached for a value outside the enumerators, which then runs at normal priority.
    return 0;
}

// Raising a thread above normal needs a privilege most users lack; the thread
// then keeps the normal priority.
void ApplyPriority(pid_t tid, TAfThreadPriority p) {
    // A zero id means the thread has not yet stored its id, and nothing happens. On Linux a thread
    // id given to PRIO_PROCESS changes only that thread. A refused setpriority is ignored.
    if (tid > 0) setpriority(PRIO_PROCESS, id_t(tid), NiceOf(p));
}

// The termios constant for rates that have one, and B0 for every other rate. For example, 14400 of
// br14400 gives B0, so the caller sets it through AfSetLineRate.
speed_t StandardSpeed(uint32_t rate) {
    switch (rate) {
    case 50:
        return B50;
    case 75:
        return B75;
    case 110:
        return B110;
    case 134:
        return B134;
    case 150:
        return B150;
    case 200:
        return B200;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 1800:
        return B1800;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 500000:
        return B500000;
    case 576000:
        return B576000;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    case 1152000:
        return B1152000;
    case 1500000:
        return B1500000;
    case 2000000:
        return B2000000;
    default:
        return B0;
    }
}

} // namespace

bool AfTermiosFromDCB(const TAfDCB& d, termios& t) {
    // Raw mode first turns off all line-discipline processing; the clears below then drop whatever
    // earlier settings in t left in the bits this function decides.
    cfmakeraw(&t);
    // CLOCAL makes the tty ignore the carrier line for open and hang-up; CREAD turns the receiver
    // on.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP);
    // ByteSize is a bit count from 5 to 8. Any other value, the 4 bits of db4 among them, makes
    // the whole block refused.
    switch (d.ByteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    case 8:
        t.c_cflag |= CS8;
        break;
    default:
        return false; // the kernel has no 4-bit characters
    }
    // Parity codes in TAfParity order: 0 none, 1 odd, 2 even, 3 mark, 4 space. CMSPAR turns odd
    // into a fixed 1 bit and even into a fixed 0 bit.
    switch (d.Parity) {
    case 0:
        break;
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
    case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        return false;
    }
    // Stop bit codes in TAfStopbits order: 0 one, 1 one and a half, 2 two.
    switch (d.StopBits) {
    case 0:
        break;
    case 1: // one and a half: the UART gives 1.5 for 5-bit characters when asked for two
    case 2:
        t.c_cflag |= CSTOPB;
        break;
    default:
        return false;
    }
    if (d.Flags & kDcbOutX) t.c_iflag |= IXON;
    if (d.Flags & kDcbInX) t.c_iflag |= IXOFF;
    // CRTSCTS switches hardware flow on in both directions at once. So either output CTS flow or
    // RTS handshake turns on the whole pair.
    if ((d.Flags & kDcbOutxCtsFlow) || (d.Flags & kDcbRtsMask) == kDcbRtsHandshake) t.c_cflag |= CRTSCTS;
    // Without INPCK the kernel does not check parity on input even when parity bits are sent.
    if (d.Flags & kDcbParity) t.c_iflag |= INPCK;
    t.c_cc[VSTART] = cc_t(d.XonChar);
    t.c_cc[VSTOP] = cc_t(d.XoffChar);
    // VMIN 0 and VTIME 0 make a read return at once with whatever is queued, possibly nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // A zero rate is refused outright; it would otherwise fall through to the 9600 below.
    if (d.BaudRate == 0) return false;
    // Rates without a constant of their own are set afterwards through AfSetLineRate.
    const speed_t speed = StandardSpeed(d.BaudRate);
    // A rate without a constant puts 9600 into the settings. ApplyToDevice then sets the real rate
    // after tcsetattr; 14400, for example, becomes B9600 here and AfSetLineRate(fd, 14400) there.
    cfsetispeed(&t, speed != B0 ? speed : B9600);
    cfsetospeed(&t, speed != B0 ? speed : B9600);
    return true;
}

namespace {

// Puts a device-control block into force on an open tty.
bool ApplyToDevice(int fd, const TAfDCB& d, TAfModemLines& lines) {
    // The current settings are read first, so every flag AfTermiosFromDCB does not touch keeps its
    // value.
    termios t{};
    if (tcgetattr(fd, &t) != 0 || !AfTermiosFromDCB(d, t)) return false;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    // This must follow tcsetattr, which has just put the 9600 of the settings into force; a failed
    // arbitrary rate fails the whole apply.
    if (StandardSpeed(d.BaudRate) == B0 && !AfSetLineRate(fd, d.BaudRate)) return false;
    // Lines under handshake belong to the driver; the others follow the block.
    if ((d.Flags & kDcbDtrMask) != kDcbDtrHandshake)
        lines.Switch(fd, (d.Flags & kDcbDtrMask) == kDcbDtrEnable ? kAfSetDtr : kAfClrDtr);
    // The result of Switch is ignored for both lines, so a refused line does not fail the apply. A
    // mode bit pattern other than enable clears the line.
    if ((d.Flags & kDcbRtsMask) != kDcbRtsHandshake)
        lines.Switch(fd, (d.Flags & kDcbRtsMask) == kDcbRtsEnable ? kAfSetRts : kAfClrRts);
    return true;
}

// Only CTS, DSR, RING and carrier (reported as RLSD) are carried over; all other modem bits are
// dropped.
uint32_t ModemBits(int tiocm) {
    uint32_t s = 0;
    if (tiocm & TIOCM_CTS) s |= kAfMsCtsOn;
    if (tiocm & TIOCM_DSR) s |= kAfMsDsrOn;
    if (tiocm & TIOCM_RNG) s |= kAfMsRingOn;
    if (tiocm & TIOCM_CAR) s |= kAfMsRlsdOn;
    return s;
}

// These errors mean no device is behind the name. Open then reports an invalid port and
// AfProbePort returns 2; any other error, such as EACCES or EBUSY, counts as a device that is
// present.
bool DeviceMissing(int err) {
    return err == ENOENT || err == ENODEV || err == ENXIO || err == EIO || err == ENOTDIR || err == ELOOP;
}

} // namespace

bool TAfModemLines::Switch(int fd, uint32_t function) {
    // Only the four codes from kAfSetRts (3) to kAfClrDtr (6) are accepted.
    if (function < kAfSetRts || function > kAfClrDtr) return false;
    int bit = (function == kAfSetDtr || function == kAfClrDtr) ? TIOCM_DTR : TIOCM_RTS;
    const bool on = function == kAfSetDtr || function == kAfSetRts;
    // TIOCMBIS sets and TIOCMBIC clears just the one bit given, so the other modem lines keep
    // their state.
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
    // ENOTTY and EINVAL mean the device has no such line, which counts as done rather than as a
    // refusal.
    return errno == ENOTTY || errno == EINVAL; // no such line (pseudo-terminal): nothing to switch
}

// --- worker threads --------------------------------------------------------------

class TAfComPortCoreThread {
public:
    // The descriptor is copied at construction, so the thread keeps using the one it was started
    // with.
    TAfComPortCoreThread(TAfComPortCore::TImpl& core, int fd) : core_(core), fd_(fd) {}
    virtual ~TAfComPortCoreThread() { Stop(); }

    // The id is stored inside the new thread before Execute runs. Each Execute sets
    // threadsStarted, so once DoOpen sees that signal, SetPriority has a real id to use.
    void Start() {
        thread_ = std::thread([this] {
            tid_ = gettid();
            try {
                // An exception thrown out of Execute ends the thread; HandleError decides who
                // hears of it.
                Execute();
            } catch (const std::exception& e) {
                HandleError(QString::fromUtf8(e.what()));
            }
        });
    }
    // terminated_ ends the loops, and stop_ wakes any poll the thread sits in, including
    // WaitWritable's. A second Stop finds the thread no longer joinable and returns.
    void Stop() {
        terminated_ = true;
        stop_.Set();
        if (thread_.joinable()) thread_.join();
    }
    void SetPriority(TAfThreadPriority p) { ApplyPriority(tid_, p); }

protected:
    virtual void Execute() = 0;
    virtual void HandleError(const QString& message) {
        // The message is captured by value, so it stays valid after this thread has ended; the
        // report is handed to AfSafeSync's CallProc.
        AfSafeSync().CallProc([message] { AfSafeSync().ReportError(message); });
    }

    TAfComPortCore::TImpl& core_;
    const int fd_;
    TPollEvent stop_;
    std::atomic<bool> terminated_{false};

private:
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
};

// State shared by the facade and both worker threads. Flags read across threads are atomics, and
// each mutex below names what it guards.
struct TAfComPortCore::TImpl {
    explicit TImpl(TAfComPortCore* o) : owner(o) {}

    TAfComPortCore* owner;
    // Cleared first when the port closes, so sends, reads and status calls made during the close
    // see a closed port.
    std::atomic<bool> active{false}; // descriptor usable
    // Set only when the whole open, both threads included, has succeeded; OpenNumber and
    // OpenDevice do nothing while it holds.
    std::atomic<bool> opened{false}; // open completed
    int comNumber = 0;
    QString deviceName;
    // The name last opened and the by-id link that named its device then
    // (empty: none); only the opening thread uses them.
    QString openedName;
    // When the last open found no by-id link, this is empty and the next open uses the name as
    // given.
    QString openedById;
    TAfDCB dcb{};
    std::atomic<uint32_t> errors{0};
    int inQueue = 8192;
    // Size of the write ring, which each open creates anew; a change takes effect at the next
    // open.
    int outQueue = 4096;
    // -1 whenever no descriptor is held.
    int fd = -1;
    bool directWrite = false;
    TAfThreadPriority eventPriority = TAfThreadPriority::tpNormal;
    TAfThreadPriority writePriority = TAfThreadPriority::tpHigher;

    // Guards fd for reads, status, purges, line switching and close; dcb and lines.
    std::recursive_mutex portLock;
    // Never null: SetModemLines puts the default back for a null.
    std::shared_ptr<TAfModemLines> lines = std::make_shared<TAfModemLines>();
    std::mutex writeLock;     // guards ring and ringGeneration, direct writes
    std::shared_mutex fdLock; // keeps fd open while WaitReadable polls it or SendBuffer writes it
    std::unique_ptr<TAfCircularBuffer> ring;
    // Drain reads it together with a run of the ring and compares it after the write. If it
    // changed, the bytes in the ring are no longer the ones that were written.
    uint64_t ringGeneration = 0; // changes when ClearOutput empties the ring

    std::mutex callbackLock; // guards onCoreEvent
    TCoreEventHandler onCoreEvent;
    // Cleared with active at the start of a close, so no event reaches the handler once closing
    // begins.
    std::atomic<bool> deliver{false}; // cleared first when the port closes

    mutable std::mutex exceptionLock; // guards exceptionText
    QString exceptionText;

    std::unique_ptr<TAfComPortCoreThread> eventThread, writeThread;
    // One eventfd per signal, so each worker's single poll can wait for any mix of them together
    // with its stop flag.
    TPollEvent threadsStarted, outputEmpty, dataAvailable, purgeRequest, purgeDone, rxRearm, closingWake;
    // Set by the event thread once it reported input: it then leaves the input
    // alone until a read (or a purge) signals rxRearm, as the descriptor stays
    // readable until someone reads.
    std::atomic<bool> rxDisarmed{false};
    std::atomic<bool> reportOutFree{true}; // whether an emptied output is worth an event

    // The handler is copied under callbackLock and called outside it. A handler that runs long, or
    // that calls SetOnCoreEvent itself, then does not block or deadlock the setter.
    void Deliver(TAfCoreEvent kind, uint32_t data) {
        if (!deliver) return;
        TCoreEventHandler h;
        {
            std::lock_guard g(callbackLock);
            h = onCoreEvent;
        }
        if (h) h(owner, kind, data);
    }
    // Bytes waiting in the kernel's input queue; a failed query counts as none. It takes no lock,
    // and the event thread calls it.
    int InQueue() const {
        int n = 0;
        return ioctl(fd, TIOCINQ, &n) == 0 ? n : 0;
    }
    void DoOpen(const QString& name, const QString& label, int number);
    void StopAndClose();
};

// Waits for line events, reports input that nobody took every 200 ms, and
// notices a device that went away.
class TAfComPortEventThread : public TAfComPortCoreThread {
public:
    using TAfComPortCoreThread::TAfComPortCoreThread;

protected:
    void Execute() override {
        TAfComPortCore::TImpl& c = core_;
        // An empty-output signal left from before this thread ran would otherwise raise a
        // ceOutFree at once.
        c.outputEmpty.Reset();
        c.threadsStarted.Set();
        bool armed = true, lost = false;
        int emptyWakes = 0;
        int modem = 0;
        // The modem lines and error counters are sampled as a baseline, so the first tick reports
        // only changes made after the open. Devices that fail either query skip it for good.
        haveModem_ = ioctl(fd_, TIOCMGET, &modem) == 0;
        lastModem_ = modem;
        haveCounts_ = ioctl(fd_, TIOCGICOUNT, &lastCounts_) == 0;
        int64_t nextTick = TickCountMs() + kFallbackPollMs;
        while (!terminated_) {
            // A negative fd is ignored by poll, so a lost device drops out. Zero events while
            // disarmed still report hang-up and errors, which poll always returns.
            pollfd p[4] = {{stop_.Fd(), POLLIN, 0},
                           {c.outputEmpty.Fd(), POLLIN, 0},
                           {c.rxRearm.Fd(), POLLIN, 0},
                           {lost ? -1 : fd_, short(armed ? POLLIN : 0), 0}};
            // The wait is clamped to between 0 and 200 ms, so a clock jump can neither stall the
            // tick nor make the wait negative.
            const int wait = int(std::clamp<int64_t>(nextTick - TickCountMs(), 0, kFallbackPollMs));
            const int r = ::poll(p, 4, wait);
            if (r < 0) {
                if (errno == EINTR) continue;
                // The thrown error ends the thread, and HandleError turns it into ceException.
                throw std::runtime_error("poll failed on the serial port");
            }
            // A stop wins over anything else that is pending in the same wake-up.
            if (p[0].revents) break;
            // A read or input purge since the last report: input may be watched again.
            if (p[2].revents) {
                c.rxRearm.Reset();
                armed = true;
                c.rxDisarmed = false;
            }
            if (p[1].revents) {
                c.outputEmpty.Reset();
                c.Deliver(ceOutFree, 0);
            }
            // Checked before POLLIN, so a hung-up descriptor never produces a read report.
            if (p[3].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // Unplugged (or the other side of a pseudo-terminal closed): stop
                // watching the descriptor, it would report this forever.
                lost = true;
                c.Deliver(ceDeviceLost, 0);
                // Pushes the tick back, so ceDeviceLost repeats from the tick every 200 ms rather
                // than at once.
                nextTick = TickCountMs() + kFallbackPollMs;
                continue;
            }
            if (p[3].revents & POLLIN) {
                // Input is level-triggered here: report it once, then wait for a
                // read (or the 200 ms poll) before watching it again.
                armed = false;
                c.rxDisarmed = true;
                if (c.InQueue() > 0) {
                    emptyWakes = 0;
                    c.Deliver(ceLineEvent, kAfEvRxChar);
                } else if (++emptyWakes <= 2) {
                    armed = true; // another thread read it first
                    c.rxDisarmed = false;
                }
            }
            // The tick runs at most every 200 ms, whatever else woke the poll.
            if (TickCountMs() >= nextTick) {
                nextTick = TickCountMs() + kFallbackPollMs;
                emptyWakes = 0;
                if (lost) {
                    c.Deliver(ceDeviceLost, 0); // until the port is closed
                    continue;
                }
                // Input nobody read for a whole tick is reported again as ceNeedReadData, carrying
                // the byte count.
                const int waiting = c.InQueue();
                if (waiting > 0) {
                    c.Deliver(ceNeedReadData, uint32_t(waiting));
                } else if (!armed) {
                    armed = true;
                    c.rxDisarmed = false;
                }
                if (const uint32_t mask = LineChanges()) c.Deliver(ceLineEvent, mask);
            }
        }
    }

    // The text is stored before the event goes out, so a handler that asks ExceptionText on
    // ceException finds it. This runs on the event thread itself.
    void HandleError(const QString& message) override {
        {
            std::lock_guard g(core_.exceptionLock);
            core_.exceptionText = message;
        }
        core_.Deliver(ceException, 0);
    }

private:
    // Modem lines and line error counters compared with the previous poll;
    // devices without them are skipped.
    uint32_t LineChanges() {
        // Changed lines are found by XOR with the last sample; for example, CTS dropping while
        // carrier rises gives kAfEvCts | kAfEvRlsd.
        uint32_t mask = 0;
        int modem = 0;
        if (haveModem_ && ioctl(fd_, TIOCMGET, &modem) == 0) {
            const int diff = modem ^ lastModem_;
            if (diff & TIOCM_CTS) mask |= kAfEvCts;
            if (diff & TIOCM_DSR) mask |= kAfEvDsr;
            if (diff & TIOCM_CAR) mask |= kAfEvRlsd;
            if (diff & TIOCM_RNG) mask |= kAfEvRing;
            lastModem_ = modem;
        }
        serial_icounter_struct n{};
        // The kernel counters only grow, so any difference since the last tick means new errors.
        // Their flags are ORed into errors, where they stay until TakeErrors.
        if (haveCounts_ && ioctl(fd_, TIOCGICOUNT, &n) == 0) {
            uint32_t e = 0;
            if (n.frame != lastCounts_.frame) e |= kAfCeFrame;
            if (n.overrun != lastCounts_.overrun) e |= kAfCeOverrun;
            if (n.parity != lastCounts_.parity) e |= kAfCeRxParity;
            if (n.brk != lastCounts_.brk) e |= kAfCeBreak;
            if (n.buf_overrun != lastCounts_.buf_overrun) e |= kAfCeRxOver;
            if (e) {
                core_.errors |= e;
                mask |= kAfEvErr;
            }
            lastCounts_ = n;
        }
        return mask;
    }

    bool haveModem_ = false;
    int lastModem_ = 0;
    bool haveCounts_ = false;
    serial_icounter_struct lastCounts_{};
};

// Drains the write ring into the descriptor.
class TAfComPortWriteThread : public TAfComPortCoreThread {
public:
    using TAfComPortCoreThread::TAfComPortCoreThread;

protected:
    void Execute() override {
        TAfComPortCore::TImpl& c = core_;
        // This thread polls without a timeout; only the stop, a purge request or new data wakes
        // it.
        c.threadsStarted.Set();
        while (!terminated_) {
            pollfd p[3] = {
                {stop_.Fd(), POLLIN, 0}, {c.purgeRequest.Fd(), POLLIN, 0}, {c.dataAvailable.Fd(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("poll failed on the serial port");
            }
            if (p[0].revents) break;
            // A purge that finds the thread idle is only acknowledged; ClearOutput empties the
            // ring itself under writeLock.
            if (p[1].revents) {
                c.purgeRequest.Reset();
                c.purgeDone.Set();
                continue;
            }
            if (p[2].revents) {
                c.dataAvailable.Reset();
                Drain();
            }
        }
    }

private:
    // Writes the ring out; bytes a failed write did not take stay for the next request.
    void Drain() {
        TAfComPortCore::TImpl& c = core_;
        for (;;) {
            const char* run;
            int count;
            uint64_t generation;
            {
                std::lock_guard g(c.writeLock);
                count = c.ring->LinearBlockSize();
                run = c.ring->ReadPtr();
                generation = c.ringGeneration;
            }
            if (count == 0) return;
            const ssize_t written = ::write(fd_, run, size_t(count));
            if (written < 0) {
                if (errno == EINTR) continue;
                // On EAGAIN it waits for room and tries again. Any other error, or a wait ended by
                // stop or purge, leaves the unwritten bytes in the ring.
                if (errno != EAGAIN || !WaitWritable()) return;
                continue;
            }
            std::lock_guard g(c.writeLock);
            // ClearOutput emptied the ring meanwhile; removing bytes now would drop data queued
            // after the purge.
            if (generation != c.ringGeneration) return; // purged meanwhile
            c.ring->Remove(int(written));
            if (c.ring->BufUsed() == 0) {
                // The event thread turns this into ceOutFree, unless SetReportOutFree turned that
                // off.
                if (c.reportOutFree) c.outputEmpty.Set();
                return;
            }
        }
    }

    // The driver's queue is full: wait for room, a purge or the stop.
    bool WaitWritable() {
        // Unlike the idle loop, this wait also acknowledges a purge itself, so ClearOutput is not
        // kept waiting behind a full driver queue.
        TAfComPortCore::TImpl& c = core_;
        for (;;) {
            pollfd p[3] = {{stop_.Fd(), POLLIN, 0}, {c.purgeRequest.Fd(), POLLIN, 0}, {fd_, POLLOUT, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (p[0].revents) return false;
            if (p[1].revents) {
                c.purgeRequest.Reset();
                c.purgeDone.Set();
                return false; // the write is abandoned
            }
            // A device that hung up or failed ends the drain; the bytes stay in the ring.
            if (p[2].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            if (p[2].revents & POLLOUT) return true;
        }
    }
};

// --- open and close ----------------------------------------------------------------

void TAfComPortCore::TImpl::DoOpen(const QString& name, const QString& label, int number) {
    // Number 0 means a device opened by its path; it also selects the wording of the errors below.
    const bool byNumber = number > 0;
    // The same converter, wherever it is now: without its stable name it is not there.
    const bool sameName = name == openedName && !openedById.isEmpty();
    const QString path = sameName ? openedById : name;
    const QByteArray native = path.toLocal8Bit();
    // O_NONBLOCK keeps open from waiting for a carrier and makes every read and write return at
    // once; O_NOCTTY keeps the tty from becoming the process's controlling terminal.
    const int f = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        const int openError = errno;
        if (DeviceMissing(openError))
            throw EAfComPortCoreError(byNumber ? QStringLiteral("Invalid port number (%1)").arg(label)
                                               : QStringLiteral("Invalid port name (%1)").arg(label));
        // The access hint comes only with a permission error, never with a busy or failing device.
        const bool denied = openError == EACCES || openError == EPERM;
        throw EAfComPortCoreError(QStringLiteral("Can't open device %1").arg(label),
                                  denied ? DeviceAccessHint(path) : QString());
    }
    // Until fd is stored, the descriptor is only in f, so every failure before that point must
    // close it here.
    auto fail = [&](const QString& text) {
        ::close(f);
        throw EAfComPortCoreError(text);
    };
    if (!isatty(f)) fail(QStringLiteral("Can't open device %1").arg(label));
    serial_struct ss{};
    // The open succeeds on such a node, but there is no hardware behind it, so it is reported like
    // a missing port.
    if (ioctl(f, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN) // a ttyS node without a UART
        fail(byNumber ? QStringLiteral("Invalid port number (%1)").arg(label)
                      : QStringLiteral("Invalid port name (%1)").arg(label));
    // Nobody else may use the line while we hold it: the lock is honoured by
    // other serial programs, exclusive mode by every open but root's.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) fail(QStringLiteral("Can't open device %1").arg(label));
    // The result is ignored; the flock above already decided whether the port is taken.
    ioctl(f, TIOCEXCL);
    termios t{};
    if (tcgetattr(f, &t) != 0) fail(QStringLiteral("Error setting timeouts"));
    // Raw mode with non-blocking reads is set before the block is applied, so the port reads raw
    // even if the block leaves parts of the settings alone.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0; // reads return at once with what is there
    t.c_cc[VTIME] = 0;
    if (tcsetattr(f, TCSANOW, &t) != 0) fail(QStringLiteral("Error setting timeouts"));
    // The kernel sizes its own queues and reports every line event through
    // poll(); the output size only sizes our write ring.
    {
        // The line settings, DTR and RTS among them, are in force before anyone can use the port.
        std::lock_guard g(portLock);
        // The stored block is read under portLock, as ApplyDCB may change it from another thread.
        if (!ApplyToDevice(f, dcb, *lines)) fail(QStringLiteral("Error setting parameters from DCB"));
    }
    // Line errors from an earlier session are not reported for this one.
    errors = 0;

    fd = f;
    comNumber = number;
    deviceName = name;
    // A reopen through the recorded link keeps the original name and link, so the next reopen goes
    // through the same link again.
    if (!sameName) {
        openedName = name;
        openedById = AfSerialByIdLink(path);
    }
    {
        std::lock_guard g(writeLock);
        // A fresh ring of outQueue bytes; the generation changes too, so nothing from a previous
        // session counts as written into it.
        ring = std::make_unique<TAfCircularBuffer>(outQueue);
        ++ringGeneration;
    }
    // Signals left from a previous session would otherwise wake the new threads with stale work.
    for (TPollEvent* e :
         {&threadsStarted, &outputEmpty, &dataAvailable, &purgeRequest, &purgeDone, &rxRearm, &closingWake})
        e->Reset();
    rxDisarmed = false;
    // Both threads report through the one threadsStarted, so they are started one after the other.
    // The priority is applied only after the wait, when the thread's id is known.
    auto startThread = [&](std::unique_ptr<TAfComPortCoreThread> thread, TAfThreadPriority prio) {
        thread->Start();
        const bool started = threadsStarted.WaitAndReset(kStartLimitMs);
        thread->SetPriority(prio);
        return std::pair(std::move(thread), started);
    };
    if (!directWrite) {
        auto [writer, ok] = startThread(std::make_unique<TAfComPortWriteThread>(*this, f), writePriority);
        writeThread = std::move(writer);
        if (!ok) {
            // StopAndClose stops any thread already running and closes f, which fd now holds.
            StopAndClose();
            throw EAfComPortCoreError(QStringLiteral("Error creating threads"));
        }
    }
    // active and deliver are set before the event thread starts, so its very first events reach
    // the handler.
    active = true;
    deliver = true;
    auto [watcher, ok] = startThread(std::make_unique<TAfComPortEventThread>(*this, f), eventPriority);
    eventThread = std::move(watcher);
    if (!ok) {
        StopAndClose();
        throw EAfComPortCoreError(QStringLiteral("Error creating threads"));
    }
    // Only now do OpenNumber and OpenDevice treat the port as open.
    opened = true;
}

void TAfComPortCore::TImpl::StopAndClose() {
    active = false;
    deliver = false;
    // Wakes WaitReadable, so it releases its shared hold on fdLock; otherwise the exclusive lock
    // below would wait out the caller's whole timeout.
    closingWake.Set();
    std::lock_guard g(portLock);
    // Discarding both queues keeps a close on a blocked line from waiting for output that cannot
    // drain.
    if (fd >= 0) tcflush(fd, TCIOFLUSH); // also keeps close() from waiting for unsent output
    if (writeThread) {
        // The purge pulls the writer out of a wait for room before it is stopped. A missing
        // acknowledgement is not fatal, as Stop also wakes it.
        purgeDone.Reset();
        purgeRequest.Set();
        purgeDone.WaitAndReset(kPurgeLimitMs);
        writeThread->Stop();
        writeThread.reset();
    }
    if (eventThread) {
        eventThread->Stop();
        eventThread.reset();
    }
    {
        // The exclusive lock waits for any SendBuffer write or WaitReadable poll still using the
        // descriptor.
        std::unique_lock fg(fdLock);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    {
        std::lock_guard wg(writeLock);
        ring.reset();
    }
    // Cleared last, so Opened stays true until the descriptor is gone.
    opened = false;
}

// --- TAfComPortCore ------------------------------------------------------------------

TAfComPortCore::TAfComPortCore() : d_(std::make_unique<TImpl>(this)) {}

TAfComPortCore::~TAfComPortCore() {
    // A port still open is closed, and its threads are joined, before the members go away.
    ClosePort();
}

void TAfComPortCore::OpenNumber(int number) {
    // An open port makes this do nothing, with no error, even when another number is asked for.
    if (d_->opened) return;
    const QString label = QStringLiteral("COM%1").arg(number);
    // Numbers below 1 are refused before any device name is looked up; COM1 is the lowest.
    if (number < 1) throw EAfComPortCoreError(QStringLiteral("Invalid port number (%1)").arg(label));
    d_->DoOpen(AfComDeviceName(number), label, number);
}

void TAfComPortCore::OpenDevice(const QString& path) {
    if (d_->opened) return;
    d_->DoOpen(path, path, 0);
}

void TAfComPortCore::ClosePort() {
    // A descriptor still held counts as open here, even when the opened flag is not set.
    if (!d_->opened && d_->fd < 0) return;
    d_->StopAndClose();
}

bool TAfComPortCore::SendBuffer(const char* buffer, int size) {
    // Direct mode writes the whole buffer on the calling thread, polling for room when the
    // driver's queue is full. It holds writeLock throughout, so other senders wait. A size of 0
    // gives false.
    if (!d_->active) return false;
    std::lock_guard g(d_->writeLock);
    if (d_->directWrite) {
        int done = 0;
        while (done < size) {
            const ssize_t w = ::write(d_->fd, buffer + done, size_t(size - done));
            if (w > 0) {
                done += int(w);
            } else if (w < 0 && errno == EAGAIN) {
                pollfd p{d_->fd, POLLOUT, 0};
                // A failed poll other than EINTR gives false, with part of the buffer possibly
                // already sent.
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
                if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            } else if (!(w < 0 && errno == EINTR)) {
                return false;
            }
        }
        d_->outputEmpty.Set();
        return size > 0;
    }
    TAfCircularBuffer* ring = d_->ring.get();
    // Refused whole when it could not wait in the ring, even if the line might take it now.
    if (!ring || size < 1 || size > ring->BufFree()) return false;
    // The fast path applies only when nothing waits in the ring, or the new bytes would overtake
    // the queued ones.
    if (ring->BufUsed() == 0) {
        // Nothing queued before it: straight to the line, which saves waking the
        // write thread; what the driver does not take now goes through the ring.
        ssize_t w = -1;
        {
            // The shared lock keeps StopAndClose from closing, and the number being reused, during
            // this write.
            std::shared_lock fg(d_->fdLock); // a close meanwhile must not leave us a stale descriptor
            if (d_->active && d_->fd >= 0) {
                do {
                    w = ::write(d_->fd, buffer, size_t(size));
                } while (w < 0 && errno == EINTR);
            }
        }
        if (w == size) {
            if (d_->reportOutFree) d_->outputEmpty.Set();
            return true;
        }
        // What the driver took is skipped. For example, of 100 bytes with 60 taken, the other 40
        // go to the ring.
        if (w > 0) {
            buffer += w;
            size -= int(w);
        }
    }
    if (!ring->Write(buffer, size)) return false;
    // Wakes the write thread to drain what was just queued.
    d_->dataAvailable.Set();
    return true;
}

void TAfComPortCore::SetReportOutFree(bool on) {
    d_->reportOutFree = on;
}

int TAfComPortCore::ReceiveBuffer(char* buffer, int size) {
    // Reads go under portLock, so a close cannot pull the descriptor away during the read.
    std::lock_guard g(d_->portLock);
    if (!d_->active || d_->fd < 0) return -1;
    ssize_t n;
    do {
        // A negative size reads nothing; an error or an empty queue both give 0, so only a closed
        // port gives -1.
        n = ::read(d_->fd, buffer, size_t(std::max(size, 0)));
    } while (n < 0 && errno == EINTR);
    // The exchange makes only the first read after a report wake the event thread; later reads
    // find the flag already clear.
    if (d_->rxDisarmed.exchange(false)) d_->rxRearm.Set();
    return n > 0 ? int(n) : 0;
}

TAfComStat TAfComPortCore::QueryStatus() {
    std::lock_guard g(d_->portLock);
    TAfComStat s;
    // A closed port reports zero for both queues, as does any failed or negative query.
    if (!d_->active || d_->fd < 0) return s;
    int in = 0, out = 0;
    if (ioctl(d_->fd, TIOCINQ, &in) == 0 && in > 0) s.cbInQue = uint32_t(in);
    if (ioctl(d_->fd, TIOCOUTQ, &out) == 0 && out > 0) s.cbOutQue = uint32_t(out);
    return s;
}

int TAfComPortCore::InputCount() {
    std::lock_guard g(d_->portLock);
    int in = 0;
    if (!d_->active || d_->fd < 0 || ioctl(d_->fd, TIOCINQ, &in) != 0) return 0;
    return std::max(in, 0);
}

uint32_t TAfComPortCore::TakeErrors() {
    // Read and clear happen as one step, so an error the event thread adds in between is never
    // lost.
    return d_->errors.exchange(0);
}

uint32_t TAfComPortCore::ModemLines() {
    std::lock_guard g(d_->portLock);
    int m = 0;
    // A closed port, or a device without modem lines, reports no line as on.
    if (!d_->active || d_->fd < 0 || ioctl(d_->fd, TIOCMGET, &m) != 0) return 0;
    return ModemBits(m);
}

bool TAfComPortCore::SwitchLine(uint32_t function) {
    std::lock_guard g(d_->portLock);
    if (!d_->active || d_->fd < 0) return false;
    return d_->lines->Switch(d_->fd, function);
}

void TAfComPortCore::SetModemLines(std::shared_ptr<TAfModemLines> lines) {
    std::lock_guard g(d_->portLock);
    // A null restores the default, which switches the device's own lines.
    d_->lines = lines ? std::move(lines) : std::make_shared<TAfModemLines>();
}

void TAfComPortCore::ClearInput() {
    std::lock_guard g(d_->portLock);
    if (!d_->active || d_->fd < 0) return;
    // The kernel's input queue is discarded. Since nothing is left to read, input watching is
    // re-armed as a read would.
    tcflush(d_->fd, TCIFLUSH);
    if (d_->rxDisarmed.exchange(false)) d_->rxRearm.Set();
}

bool TAfComPortCore::ClearOutput() {
    std::lock_guard g(d_->portLock);
    if (!d_->active || d_->fd < 0) return false;
    // The writer acknowledges only when it is not in a write: when idle, or while waiting for
    // room. After the acknowledgement the ring can be emptied without racing Drain, and the new
    // generation makes any run Drain still holds count as purged.
    if (d_->writeThread) {
        d_->purgeDone.Reset();
        d_->purgeRequest.Set();
        if (!d_->purgeDone.WaitAndReset(kPurgeLimitMs)) return false;
        std::lock_guard wg(d_->writeLock);
        d_->dataAvailable.Reset();
        d_->ring->Clear();
        ++d_->ringGeneration;
    }
    // The kernel's output queue is discarded as well, in both write modes.
    tcflush(d_->fd, TCOFLUSH);
    return true;
}

int TAfComPortCore::OutputFree() {
    std::lock_guard g(d_->writeLock);
    // 0 while closed. The ring exists in direct-write mode too, and then reports its free room.
    return d_->active && d_->ring ? d_->ring->BufFree() : 0;
}

bool TAfComPortCore::ApplyDCB(const TAfDCB& dcb) {
    std::lock_guard g(d_->portLock);
    // The block is kept even while closed, and the next open applies it; a closed port always
    // gives true.
    d_->dcb = dcb;
    if (!d_->active || d_->fd < 0) return true;
    return ApplyToDevice(d_->fd, dcb, *d_->lines);
}

TAfDCB TAfComPortCore::DCB() const {
    std::lock_guard g(d_->portLock);
    return d_->dcb;
}

bool TAfComPortCore::WaitReadable(int timeoutMs) {
    // The deadline is fixed once, so EINTR retries and a lost device only use up the remaining
    // time.
    const int64_t deadline = TickCountMs() + std::max(timeoutMs, 0);
    {
        std::shared_lock g(d_->fdLock); // a close meanwhile waits until this poll is done
        if (d_->active && d_->fd >= 0) {
            pollfd p[2] = {{d_->fd, POLLIN, 0}, {d_->closingWake.Fd(), POLLIN, 0}};
            for (;;) {
                const int r = ::poll(p, 2, int(std::max<int64_t>(0, deadline - TickCountMs())));
                if (r < 0 && errno == EINTR) continue;
                // A timeout, a poll error or a close in progress all end the wait with false.
                if (r <= 0 || p[1].revents) return false;
                if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    // A negative fd makes poll ignore that entry, so only the close signal or the
                    // deadline can end the wait.
                    p[0].fd = -1; // gone: nothing more will come, wait for the close or the deadline
                    continue;
                }
                if (p[0].revents & POLLIN) return true;
            }
        }
    }
    // Closed: nothing will arrive; keep the caller from spinning until its deadline.
    const int64_t rest = deadline - TickCountMs();
    // A caller looping on this with a timeout would otherwise spin at full speed while the port is
    // closed.
    if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
    return false;
}

void TAfComPortCore::SetInQueueSize(int size) {
    d_->inQueue = size;
}
void TAfComPortCore::SetOutQueueSize(int size) {
    // Used for the write ring at the next open; an open port keeps its ring.
    d_->outQueue = size;
}

void TAfComPortCore::SetEventThreadPriority(TAfThreadPriority p) {
    d_->eventPriority = p;
    // A running thread changes priority at once; the stored value serves the next open.
    if (d_->eventThread) d_->eventThread->SetPriority(p);
}

void TAfComPortCore::SetWriteThreadPriority(TAfThreadPriority p) {
    d_->writePriority = p;
    if (d_->writeThread) d_->writeThread->SetPriority(p);
}

void TAfComPortCore::SetDirectWrite(bool on) {
    // SendBuffer follows it at once; whether a write thread exists is decided only at the next
    // open.
    d_->directWrite = on;
}

void TAfComPortCore::SetOnCoreEvent(const TCoreEventHandler& handler) {
    std::lock_guard g(d_->callbackLock);
    d_->onCoreEvent = handler;
}

bool TAfComPortCore::Active() const {
    return d_->active;
}
bool TAfComPortCore::Opened() const {
    return d_->opened;
}
int TAfComPortCore::ComNumber() const {
    return d_->comNumber;
}
QString TAfComPortCore::DeviceName() const {
    return d_->deviceName;
}

QString TAfComPortCore::ExceptionText() const {
    std::lock_guard g(d_->exceptionLock);
    return d_->exceptionText;
}

// --- device names ----------------------------------------------------------------------

QString AfPortMapFolder() {
    return UserFolder(TUserFolderKind::AppData, QStringLiteral("RalvoDesk/ports"), false);
}

QString AfComDeviceName(int number) {
    const QString link = AfPortMapFolder() + QStringLiteral("/com%1").arg(number);
    struct stat st {};
    // lstat finds the link even when its target is missing; opening it then fails as a missing
    // device, and no fallback is tried. For example, COM3 uses the map's com3 link if present,
    // else /dev/ttyS2.
    if (lstat(link.toLocal8Bit().constData(), &st) == 0) return link;
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

QString AfSerialByIdFolder() {
    const QString folder = qEnvironmentVariable("RALVO_SERIAL_BY_ID");
    // An unset or empty variable both give the system folder.
    return folder.isEmpty() ? QStringLiteral("/dev/serial/by-id") : folder;
}

QString AfSerialByIdLink(const QString& path) {
    // Every link in the path is resolved; a path that does not exist gives an empty name, and then
    // no link.
    const QString node = QFileInfo(path).canonicalFilePath();
    if (node.isEmpty()) return {};
    const QFileInfoList links =
        QDir(AfSerialByIdFolder())
            .entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& link : links)
        if (link.isSymLink() && link.canonicalFilePath() == node) return link.absoluteFilePath();
    return {};
}

int AfProbePort(const QString& device) {
    // The probe only opens the device, checks it and tries the lock; it changes no settings. A
    // denied open counts as in use, not absent.
    const int f = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return DeviceMissing(errno) ? 2 : 0;
    int state = 1;
    serial_struct ss{};
    // A node that is no tty, or a serial node without a UART, counts as absent, as in DoOpen. A
    // lock held elsewhere means in use. The close then releases this probe's own lock.
    if (!isatty(f) || (ioctl(f, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN))
        state = 2;
    else if (flock(f, LOCK_EX | LOCK_NB) != 0)
        state = 0;
    ::close(f);
    return state;
}
