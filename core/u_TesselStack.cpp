#include "u_TesselStack.h"

#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

Q_LOGGING_CATEGORY(lcLink, "ralvo.link", QtWarningMsg)

namespace {
// Index of the next "*a" at or after from, or -1.
qsizetype FindStart(const QByteArray& b, qsizetype from) {
    return from < b.size() ? b.indexOf("*a", from) : -1;
}

// Bytes set aside during a transaction are routed once this many gathered.
constexpr qsizetype kRouteWhileWaiting = 4096;

TTrafficEvent Seen(TTrafficEvent::TKind kind, QByteArray bytes, uint8_t reason = 0) {
    TTrafficEvent e;
    e.kind = kind;
    e.reason = reason;
    e.tickUs = TrafficTickUs();
    e.bytes = std::move(bytes);
    return e;
}

// Dropped bytes next to the run before them make one run.
void SeenNoise(std::vector<TTrafficEvent>& seen, const char* from, qsizetype count) {
    if (count <= 0) return;
    if (!seen.empty() && seen.back().kind == TTrafficEvent::Noise)
        seen.back().bytes.append(from, count);
    else
        seen.push_back(Seen(TTrafficEvent::Noise, QByteArray(from, count)));
}
} // namespace

int64_t TrafficTickUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

TTesselStack::~TTesselStack() {
    // A transport that outlives the stack must not call into freed memory.
    // Removing waits for a notification in progress on another thread.
    if (intf_) intf_->DataReceivedEvents().Remove(this, &TTesselStack::icDataRcv);
    std::lock_guard g(devicesLock_);
    devices_.clear(); // their links back to the stack are already empty
}

namespace {
// Some transports raise on a write they cannot take (a closed port, a full
// ring); the stack reports that as a failed request instead.
bool WriteFrame(ICommunicationInterface& intf, const QByteArray& frame) {
    try {
        intf.Write(frame);
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcLink) << "write failed:" << e.what();
        return false;
    }
}
} // namespace

bool TTesselStack::Send(uint8_t address, uint8_t signature, const QByteArray& data, uint8_t instruction) {
    const ICommunicationInterfacePtr intf = GetCommInterface();
    if (!intf) return false;
    const QByteArray frame = BuildFrame(address, signature, instruction, data);
    if (!WriteFrame(*intf, frame)) return false;
    if (const auto tap = Observer()) tap->Traffic(Seen(TTrafficEvent::Sent, frame));
    return true;
}

void TTesselStack::SetTrafficObserver(std::shared_ptr<ITrafficObserver> observer) {
    std::lock_guard g(tapLock_);
    tap_ = std::move(observer);
    tapped_.store(tap_ != nullptr, std::memory_order_release);
}

std::shared_ptr<ITrafficObserver> TTesselStack::Observer() {
    if (!tapped_.load(std::memory_order_acquire)) return {};
    std::lock_guard g(tapLock_);
    return tap_;
}

ICommunicationInterfacePtr TTesselStack::GetCommInterface() {
    std::lock_guard g(intfLock_);
    return intf_;
}

void TTesselStack::SetCommInterface(const ICommunicationInterfacePtr& intf) {
    ICommunicationInterfacePtr old;
    {
        std::lock_guard g(intfLock_);
        if (intf_ == intf) return;
        old = intf_;
    }
    if (old) old->DataReceivedEvents().Remove(this, &TTesselStack::icDataRcv);
    ProcessReceived({});
    {
        std::lock_guard g(bufferLock_);
        buffer_.clear();
        head_ = 0;
    }
    {
        std::lock_guard g(intfLock_);
        intf_ = intf;
    }
    if (intf) intf->DataReceivedEvents().Add(this, &TTesselStack::icDataRcv);
}

bool TTesselStack::AddDevice(const ITesselStackDevicePtr& device) {
    if (!device) return false;
    {
        std::lock_guard g(devicesLock_);
        devices_.append(device);
    }
    if (device->GetStack().get() != static_cast<ITesselStack*>(this)) device->SetStack(ITesselStackPtr(this));
    return true;
}

bool TTesselStack::RemoveDevice(const ITesselStackDevicePtr& device) {
    if (!device) return false;
    if (device->GetStack().get() == static_cast<ITesselStack*>(this)) device->SetStack(nullptr);
    std::lock_guard g(devicesLock_);
    return devices_.removeOne(device);
}

int TTesselStack::DeviceCount() {
    std::lock_guard g(devicesLock_);
    return int(devices_.size());
}

qsizetype TTesselStack::BufferedBytes() {
    std::lock_guard g(bufferLock_);
    return buffer_.size() - head_;
}

qsizetype TTesselStack::LastTransactionPeakBytes() {
    std::lock_guard g(bufferLock_);
    return lastPeak_;
}

void TTesselStack::icDataRcv(ICommunicationInterface* sender) {
    QByteArray bytes;
    // Under the transport lock, so that a notification raised on another
    // thread never takes bytes that a running transaction is waiting for.
    sender->Lock();
    sender->Read(bytes);
    sender->Unlock();
    ProcessReceived(bytes);
}

void TTesselStack::Deliver(const QByteArray& frame) {
    TTesselFormat97 parsed;
    try {
        parsed = ParseFrame(frame);
    } catch (const ETesselFrameError&) {
        return; // validated frames parse; a too-short one is dropped like noise
    }
    std::lock_guard g(devicesLock_);
    for (qsizetype i = 0; i < devices_.size(); ++i) {
        const ITesselStackDevicePtr dev = devices_[i];
        const uint8_t a = dev->GetAddress();
        if (parsed.address == a || parsed.address == kUniversalAddress || a == kUniversalAddress)
            dev->ProcessFrame(parsed);
    }
}

void TTesselStack::ProcessReceived(const QByteArray& newBytes) {
    // Frames are delivered after the buffer lock is let go: a device's own
    // locks are taken inside delivery, and must never be waited for while
    // holding the buffer.
    QList<QByteArray> ready;
    const std::shared_ptr<ITrafficObserver> tap = Observer();
    std::vector<TTrafficEvent> seen;
    {
        std::lock_guard g(bufferLock_);
        TakeFrames(newBytes, ready, tap ? &seen : nullptr);
    }
    // Heard before delivered: an answer's line comes before what it causes.
    for (const TTrafficEvent& e : seen)
        tap->Traffic(e);
    for (const QByteArray& f : ready)
        Deliver(f);
}

void TTesselStack::TakeFrames(const QByteArray& newBytes, QList<QByteArray>& ready,
                              std::vector<TTrafficEvent>* seen) {
    buffer_.append(newBytes);
    qsizetype frameLen = 0;
    for (;;) {
        const char* base = buffer_.constData();
        if (frameLen > 0) {
            qsizetype drop = frameLen;
            // The end byte first: on a line full of would-be frame starts the
            // checksum over each claimed length would cost a whole frame per byte.
            if (base[head_ + frameLen - 1] != '\r' || ValidateFrame(base + head_, frameLen) != 0) {
                // Cut the bad frame up to the byte before the next "*".
                const char* star =
                    static_cast<const char*>(memchr(base + head_ + 1, '*', size_t(frameLen - 1)));
                if (star) {
                    const qsizetype p = (star - (base + head_)) + 1; // 1-based position
                    drop = std::max<qsizetype>(p - 2, 1);
                }
                if (seen)
                    seen->push_back(Seen(TTrafficEvent::Broken, buffer_.mid(head_, drop),
                                         uint8_t(ValidateFrame(base + head_, frameLen))));
            } else {
                ready.append(buffer_.mid(head_, frameLen));
                if (seen) seen->push_back(Seen(TTrafficEvent::Frame, ready.back()));
            }
            head_ += drop;
        }
        const qsizetype avail = buffer_.size() - head_;
        frameLen = FrameSizeAt(base + head_, avail);
        if (frameLen == 0 && avail > 0) {
            // Resynchronise on the first "*a" that yields a whole frame.
            qsizetype firstHit = -1;
            for (qsizetype hit = FindStart(buffer_, head_); hit >= 0; hit = FindStart(buffer_, hit + 1)) {
                if (firstHit < 0) firstHit = hit;
                const qsizetype len = FrameSizeAt(base + hit, buffer_.size() - hit);
                if (len > 0) {
                    if (seen) SeenNoise(*seen, base + head_, hit - head_);
                    head_ = hit;
                    frameLen = len;
                    break;
                }
            }
            if (frameLen == 0) {
                // Bytes before the first frame start can never become part of
                // a frame; letting them go keeps noise from piling up.
                const qsizetype from = head_;
                if (firstHit > head_)
                    head_ = firstHit;
                else if (firstHit < 0)
                    head_ = buffer_.endsWith('*') ? buffer_.size() - 1 : buffer_.size();
                if (seen) SeenNoise(*seen, base + from, head_ - from);
            }
        }
        if (frameLen == 0) break;
    }
    if (head_ > 0) {
        buffer_.remove(0, head_);
        head_ = 0;
    }
}

bool TTesselStack::Transaction(uint8_t address, uint8_t signature, int timeoutMs, QByteArray& answer,
                               const QByteArray& data, uint8_t instruction) {
    answer.clear();
    const ICommunicationInterfacePtr intf = GetCommInterface();
    if (!intf) return false;
    intf->Lock();
    struct Unlocker {
        ICommunicationInterface* i;
        ~Unlocker() { i->Unlock(); }
    } unlocker{intf.get()};
    if (!intf->GetActive()) return false;

    QByteArray unconsumed; // bytes that are not this answer, routed afterwards
    intf->Read(unconsumed);
    const QByteArray request = BuildFrame(address, signature, instruction, data);
    if (!WriteFrame(*intf, request)) {
        ProcessReceived(unconsumed);
        return false;
    }
    const std::shared_ptr<ITrafficObserver> tap = Observer();
    if (tap) tap->Traffic(Seen(TTrafficEvent::Sent, request));

    const double byteTime = intf->GetByteTime();
    int64_t deadline = TickCountMs() + timeoutMs + std::llround((data.size() + 15) * byteTime);
    const int64_t bound = deadline + StreamAllowanceMs(byteTime);
    QByteArray pending;
    qsizetype scanFrom = 0;      // where to look for new frame starts
    QList<qsizetype> candidates; // frame starts in pending that may still be the answer, ascending
    qsizetype peak = 0;

    // 1: the header names this address and signature; 0: it does not; -1: not here yet.
    // A module's automatic messages carry a signature of their own choosing, which
    // may be this request's: they are never the answer.
    auto headerFits = [&](qsizetype p) {
        if (pending.size() - p < 7) return -1;
        const char* f = pending.constData() + p;
        if (uint8_t(f[5]) != signature || IsAutomaticMessageCode(uint8_t(f[6]))) return 0;
        return address == kUniversalAddress || uint8_t(f[4]) == address ? 1 : 0;
    };
    // Looks at every frame start in pending, not only the first, so that an
    // answer behind noise or behind another frame of the same read is found.
    auto findAnswer = [&]() -> bool {
        for (qsizetype p = FindStart(pending, scanFrom); p >= 0; p = FindStart(pending, p + 1))
            candidates.append(p);
        scanFrom = std::max<qsizetype>(pending.size() - 1, 0);
        qsizetype kept = 0;
        for (qsizetype i = 0; i < candidates.size(); ++i) {
            const qsizetype p = candidates[i];
            const int fits = headerFits(p);
            if (fits == 0) continue; // never the answer: left for the devices
            const qsizetype len = FrameSizeAt(pending.constData() + p, pending.size() - p);
            if (fits < 0 || len == 0) {
                candidates[kept++] = p;
                continue;
            }
            // The end byte first: a cheap no for most would-be frames in noise.
            if (pending[p + len - 1] == '\r' && ValidateFrame(pending.constData() + p, len) == 0) {
                answer = pending.mid(p, len);
                // Heard when found; the bytes around it are heard as they are routed.
                if (tap) tap->Traffic(Seen(TTrafficEvent::Frame, answer));
                unconsumed += pending.left(p);
                pending.remove(0, p + len);
                candidates.clear();
                return true;
            }
        }
        candidates.resize(kept);
        return false;
    };
    // Bytes before the first start that may still be the answer are only for
    // the devices; they are set aside so that pending stays within one frame.
    auto setAside = [&] {
        const qsizetype keepFrom = candidates.isEmpty() ? scanFrom : std::min(candidates.first(), scanFrom);
        if (keepFrom <= 0) return;
        unconsumed += pending.left(keepFrom);
        pending.remove(0, keepFrom);
        for (qsizetype& p : candidates)
            p -= keepFrom;
        scanFrom -= keepFrom;
        if (unconsumed.size() >= kRouteWhileWaiting) {
            ProcessReceived(unconsumed); // the frames reach the devices in order, just earlier
            unconsumed.clear();
        }
    };

    for (;;) {
        bool arrived = false;
        const int64_t remaining = deadline - TickCountMs();
        // Blocks until bytes are readable or the deadline: no spinning.
        if (!intf->WaitForData(int(std::clamp<int64_t>(remaining, 0, INT_MAX)))) {
            if (!intf->GetActive()) break; // nothing more can arrive on a closed link
        } else {
            QByteArray chunk;
            intf->Read(chunk);
            arrived = !chunk.isEmpty();
            pending += chunk;
            peak = std::max(peak, unconsumed.size() + pending.size());
        }
        if (arrived) {
            if (findAnswer()) break;
            setAside();
            const int64_t t = TickCountMs() + std::llround(byteTime * 15) + 50;
            deadline = std::min(g_FullTimeout.load() ? std::max(deadline, t) : t, bound);
        }
        const int64_t now = TickCountMs();
        if (now <= deadline) continue;
        if (!arrived || now > bound) break;
    }
    {
        std::lock_guard g(bufferLock_);
        lastPeak_ = peak;
    }
    if (answer.isEmpty()) qCDebug(lcLink) << "no answer, address" << address << "signature" << signature;
    if (!unconsumed.isEmpty() || !pending.isEmpty()) ProcessReceived(unconsumed + pending);
    // After the frames that came meanwhile: a wrong answer shows before the time-out.
    if (tap && answer.isEmpty()) tap->Traffic(Seen(TTrafficEvent::Timeout, request));
    return !answer.isEmpty();
}
