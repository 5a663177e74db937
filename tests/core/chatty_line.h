#pragma once
// A line whose peer never falls silent: one chunk becomes readable every
// millisecond, counted from the start, however late the reader looks, as the
// bytes of a real line gather while nobody reads. No thread: a stalled test
// process cannot make the line look quiet. It stops by itself after about a
// minute.

#include "support/LoopbackInterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class TChattyLine : public TLoopbackInterface {
public:
    using Chunk = std::function<QByteArray(int n)>;

    explicit TChattyLine(double byteTimeMs) : byteTime_(byteTimeMs) {}

    bool Open() override {
        TLoopbackInterface::Open();
        SetByteTime(byteTime_);
        return true;
    }
    // Starts streaming chunk(0), chunk(1), ...
    void StartStreaming(Chunk chunk) {
        chunk_ = std::move(chunk);
        start_ = TickCountMs();
        delivered_ = 0;
        streaming_ = true;
    }
    void StopStreaming() { streaming_ = false; }
    // True when the peer stopped by its own limit: whatever waited ended only
    // because the line fell silent.
    bool RanOut() const { return streaming_ && Due() >= kSafetyChunks; }
    qsizetype Streamed() const { return streamed_; }

    int InCount() override { return Pending() > 0 ? 1 : TLoopbackInterface::InCount(); }
    void Read(QByteArray& data) override {
        if (Pending() == 0) return TLoopbackInterface::Read(data);
        data.clear();
        // About 4 KiB per read, as a driver hands out what its buffer holds.
        while (Pending() > 0 && data.size() < 4096)
            data += chunk_(delivered_++);
        streamed_ += data.size();
        LogReceived(data);
    }
    // Sleeps a millisecond at a time: the next chunk is never further away.
    bool WaitForData(int timeoutMs) override {
        if (InCount() > 0) return true;
        if (timeoutMs <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return InCount() > 0;
    }

private:
    static constexpr int kSafetyChunks = 60000; // about a minute
    int Due() const { return int(std::min<int64_t>(TickCountMs() - start_ + 1, kSafetyChunks)); }
    int Pending() const { return streaming_ ? Due() - delivered_ : 0; }

    double byteTime_;
    Chunk chunk_;
    int64_t start_ = 0;
    int delivered_ = 0;
    bool streaming_ = false;
    qsizetype streamed_ = 0;
};
