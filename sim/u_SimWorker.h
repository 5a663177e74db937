#pragma once
// The thread of one simulator channel with what every channel's loop needs:
// the wake-up pipe, the channel's tap of automatic messages and the stop flag.

#include "u_SimAutoTap.h"
#include "u_SimWakePipe.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class TSimWorker {
public:
    explicit TSimWorker(TSimModule& module) : module_(module) {}
    ~TSimWorker() { Halt(); }
    TSimWorker(const TSimWorker&) = delete;
    TSimWorker& operator=(const TSimWorker&) = delete;

    bool Running() const { return thread_.joinable(); }
    // Taps the module's automatic messages and runs `loop` on the thread.
    void Launch(std::function<void()> loop) {
        tap_ = std::make_unique<TSimAutoTap>(module_, wake_);
        stop_ = false;
        thread_ = std::thread(std::move(loop));
    }
    // Asks the loop to end, waits for it, and lets go of the tap.
    void Halt() {
        if (!thread_.joinable()) return;
        stop_ = true;
        wake_.Signal();
        thread_.join();
        tap_.reset();
    }
    bool Stopping() const { return stop_; }
    TSimWakePipe& Wake() { return wake_; }
    TSimAutoTap& Tap() { return *tap_; }

private:
    TSimModule& module_;
    TSimWakePipe wake_;
    std::unique_ptr<TSimAutoTap> tap_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};
