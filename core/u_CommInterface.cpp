/*
 * Provides the shared base of the transports: process-wide switches, lazily created event lists,
 * notification helpers, a condition variable that wakes waiting readers, and the request/answer
 * exchange built on the subclass's Write, Read and InCount. A transport calls SignalDataArrived
 * when bytes arrive, and WaitForData sleeps until InCount reports bytes. SendAndWait holds the
 * recursive transport lock for the whole exchange, so Lock and Unlock can bracket several
 * exchanges. The buffered reads keep their own receive buffer, which is refilled from Read.
 */
#include "u_CommInterface.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

std::atomic<bool> g_TrafficLog{false};
std::atomic<bool> g_FullTimeout{false};
std::atomic<int> g_DefaultAnswerTimeout{1000};

int64_t TickCountMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// At 1.04 ms per byte, 1024 × 1.04 rounds to 1065 ms; a byte time of 0 or less falls back to the
// fixed allowance.
int64_t StreamAllowanceMs(double byteTimeMs) {
    return byteTimeMs > 0 ? std::llround(double(kLongestModuleAnswer) * byteTimeMs)
                          : kStreamAllowanceUnknownSpeedMs;
}

// logFlag_ takes the global switch once at construction; later changes of g_TrafficLog do not
// reach it.
TCommunicationInterface::TCommunicationInterface() : logFlag_(g_TrafficLog.load()) {}

TCommunicationInterface::~TCommunicationInterface() = default;

namespace {
// Creates a list on its first request, under the mutex; the Do helpers only test the pointer, so
// raising events costs nothing until someone asks for a list.
template <class L>
L& LazyList(std::unique_ptr<L>& slot, std::mutex& m) {
    std::lock_guard g(m);
    if (!slot) slot = std::make_unique<L>();
    return *slot;
}
} // namespace

TeventerCiNotify& TCommunicationInterface::DataReceivedEvents() {
    return LazyList(dataReceivedEvents_, eventsCreateLock_);
}
TeventerCiNotify& TCommunicationInterface::OpenedEvents() { return LazyList(openedEvents_, eventsCreateLock_); }
TeventerCiNotify& TCommunicationInterface::ClosedEvents() { return LazyList(closedEvents_, eventsCreateLock_); }
TeventerCiNotify& TCommunicationInterface::ParamsChangedEvents() {
    return LazyList(paramsChangedEvents_, eventsCreateLock_);
}
TeventerCiNotifyChangeEvent& TCommunicationInterface::LineChangeEvents() {
    return LazyList(lineChangeEvents_, eventsCreateLock_);
}

void TCommunicationInterface::SetActive(bool active) {
    if (active)
        Open();
    else
        Close();
}

bool TCommunicationInterface::Open() {
    // The base Open sets a byte time of 10 ms and reports failure.
    byteTime_ = 10.0;
    return false;
}

void TCommunicationInterface::SetParams(const QString&) { DoParamsChanged(); }

namespace {
// Holds a reference while listeners run, so that a listener may drop what it
// holds of the transport without freeing the list it is called from. Not
// during construction or destruction, when the count is 0.
class TKeepAlive {
public:
    explicit TKeepAlive(TMyInterfacedObject* o) : o_(o->TryAddRef() ? o : nullptr) {}
    ~TKeepAlive() {
        if (o_) o_->Release();
    }

private:
    TMyInterfacedObject* o_;
};
} // namespace

void TCommunicationInterface::DoDataReceived() {
    const TKeepAlive keep(this);
    if (dataReceivedEvents_) dataReceivedEvents_->Raise(this);
    if (onDataReceived_) onDataReceived_(this);
}
void TCommunicationInterface::DoOpened() {
    const TKeepAlive keep(this);
    if (openedEvents_) openedEvents_->Raise(this);
    if (onOpened_) onOpened_(this);
}
void TCommunicationInterface::DoClosed() {
    const TKeepAlive keep(this);
    if (closedEvents_) closedEvents_->Raise(this);
    if (onClosed_) onClosed_(this);
}
void TCommunicationInterface::DoParamsChanged() {
    const TKeepAlive keep(this);
    if (paramsChangedEvents_) paramsChangedEvents_->Raise(this);
}
void TCommunicationInterface::DoLineChange(int kind, bool state) {
    const TKeepAlive keep(this);
    if (lineChangeEvents_) lineChangeEvents_->Raise(this, kind, state);
    if (onLineChange_) onLineChange_(this, kind, state);
}

void TCommunicationInterface::SignalDataArrived() {
    { std::lock_guard g(waitLock_); }
    dataCv_.notify_all();
}

bool TCommunicationInterface::WaitForData(int timeoutMs) {
    // Bytes already waiting return at once without locking; a timeout of 0 or less is a plain
    // poll.
    if (InCount() > 0) return true;
    if (timeoutMs <= 0) return false;
    std::unique_lock l(waitLock_);
    // The predicate is checked again after each wake-up, so a spurious wake-up does not end the
    // wait early.
    return dataCv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return InCount() > 0; });
}

void TCommunicationInterface::Log(uint8_t kind, const QByteArray& data) {
    // Only the global switch is tested here, not logFlag_.
    if (!g_TrafficLog.load()) return;
    SendTrafficLog(kind, data);
}

void TCommunicationInterface::SendAndWait(const QByteArray& data, int timeoutMs, QByteArray& answer,
                                          const TNeedMore& needMore) {
    answer.clear();
    std::lock_guard g(lock_);
    if (!GetActive()) return;
    BeforeSend1();
    BeforeSend2();
    Write(data);
    const double bt = GetByteTime();
    // The first deadline adds the wire time of the request plus five bytes: 8 bytes at 1.04 ms per
    // byte add 14 ms to the timeout.
    int64_t deadline = TickCountMs() + timeoutMs + std::llround((data.size() + 5) * bt);
    const int64_t bound = deadline + StreamAllowanceMs(bt);
    bool cut = false; // bytes were still coming when the bound ended the wait
    for (;;) {
        const int64_t remaining = deadline - TickCountMs();
        if (remaining > 0) WaitForData(int(std::min<int64_t>(remaining, INT_MAX)));
        if (InCount() > 0) {
            QByteArray chunk;
            Read(chunk);
            answer += chunk;
            // Only the latest bytes can still end an answer.
            if (answer.size() > kLargestAnswer) answer.remove(0, answer.size() - kLargestAnswer);
            // Each chunk moves the deadline to ten byte times plus 50 ms from now, 60 ms at 1.04
            // ms per byte, but never past bound.
            const int64_t renewed = TickCountMs() + std::llround(bt * 10) + 50;
            // cut records whether the latest renewal was clipped by bound; if the deadline then
            // passes, the bytes are dropped as a stream.
            cut = renewed > bound;
            deadline = std::min(renewed, bound);
        }
        if (TickCountMs() > deadline) {
            if (cut) answer.clear(); // a stream, not an answer
            break;
        }
        // needMore is asked after every pass, even without new bytes; returning false ends the
        // wait with what has arrived so far.
        if (needMore && !needMore(answer)) break;
    }
}

void TCommunicationInterface::TopUp(bool refill) {
    // Read is called only when InCount reports bytes.
    if (refill && InCount() > 0) {
        QByteArray chunk;
        Read(chunk);
        receiveBuffer_ += chunk;
    }
}

int TCommunicationInterface::BufferedCount(bool refill) {
    TopUp(refill);
    return int(receiveBuffer_.size());
}

void TCommunicationInterface::ReadBuffered(int count, QByteArray& data) {
    TopUp(true);
    // A count between 0 and the size takes that many bytes, a negative count or one at least the
    // size takes all, and 0 on a non-empty buffer takes nothing: with 10 bytes buffered, count 4
    // leaves 6.
    if (count > 0 && count < receiveBuffer_.size()) {
        data = receiveBuffer_.left(count);
        receiveBuffer_.remove(0, count);
    } else if (count < 0 || count >= receiveBuffer_.size()) {
        data = receiveBuffer_;
        receiveBuffer_.clear();
    } else {
        data.clear();
    }
}

void TCommunicationInterface::PeekBuffered(int count, QByteArray& data) {
    TopUp(true);
    // Makes the same choice as ReadBuffered but leaves the buffer unchanged.
    if (count > 0 && count < receiveBuffer_.size())
        data = receiveBuffer_.left(count);
    else if (count < 0 || count >= receiveBuffer_.size())
        data = receiveBuffer_;
    else
        data.clear();
}
