#pragma once
// The traffic observer of a monitor: it turns what the stack reports into
// lines on the reporting thread and hands them in batches to the thread that
// made it, at most every kFlushMs, so that a busy line costs one hand-over
// per batch and not one per frame.

#include "u_FrameText.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TCallTarget;

class TTrafficCollector : public ITrafficObserver, public std::enable_shared_from_this<TTrafficCollector> {
public:
    using TSink = std::function<void(std::vector<TTrafficLine>&&)>;
    // Each batch repaints a monitor's whole view (all its rows move): four a
    // second keep an open monitor under 1 % of a core and still read as live.
    static constexpr int kFlushMs = 250;
    // Lines not yet handed over beyond this many go, the oldest first.
    static constexpr size_t kMaxBatch = 100000;

    // Made on the thread that gets the lines; its event loop must run.
    static std::shared_ptr<TTrafficCollector> Create();
    // The receiver of the batches (creating thread); empty: they are dropped.
    void SetSink(TSink sink) { sink_ = std::move(sink); }
    // Hands the lines waiting now to the sink (creating thread).
    void Flush();

    void Traffic(const TTrafficEvent& event) override;

private:
    TTrafficCollector() = default;

    TCallTarget* owner_ = nullptr; // the creating thread's call target
    TSink sink_;                   // creating thread only
    int64_t lastFlushUs_ = 0;      // creating thread only

    std::mutex lock_; // guards decoder_, batch_, flushPosted_
    TTrafficDecoder decoder_;
    std::vector<TTrafficLine> batch_;
    bool flushPosted_ = false;
};
