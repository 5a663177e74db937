/*
 * Tells a window when to try a lost link again, using one single-shot timer. Start arms the timer
 * for attempt 1, Fire numbers the attempt and marks it in flight, and AttemptDone either ends the
 * run or arms the wait before the next number. The inFlight_ flag keeps the timer and AttemptNow
 * from starting two attempts at once. Every schedule in the process shares the same list of waits.
 */
#include "u_ReconnectSchedule.h"

#include <algorithm>

namespace {
const std::vector<int> kDelaysMs = {1000, 2000, 5000, 10000};

std::vector<int>& Delays() {
    // One list for the whole process, so SetDelays changes the waits of every schedule.
    static std::vector<int> delays = kDelaysMs;
    return delays;
}
} // namespace

TReconnectSchedule::TReconnectSchedule(QObject* parent, TAttempt attempt)
    : QObject(parent), attempt_(std::move(attempt)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &TReconnectSchedule::Fire);
}

void TReconnectSchedule::Start() {
    if (running_) return;
    running_ = true;
    attempts_ = 0;
    // With an attempt still in flight, nothing is armed here; its AttemptDone arms the timer,
    // because running_ is now true.
    if (!inFlight_) timer_.start(DelayBefore(1));
}

void TReconnectSchedule::Stop() {
    running_ = false;
    timer_.stop();
}

void TReconnectSchedule::Reset() {
    Stop();
    inFlight_ = false;
    attempts_ = 0;
}

bool TReconnectSchedule::AttemptNow() {
    if (inFlight_) return false;
    timer_.stop();
    Fire();
    return true;
}

void TReconnectSchedule::AttemptDone(bool back) {
    inFlight_ = false;
    if (back) {
        Stop();
        attempts_ = 0;
    } else if (running_) {
        timer_.start(DelayBefore(attempts_ + 1));
    }
}

void TReconnectSchedule::Fire() {
    if (inFlight_) return;
    inFlight_ = true;
    attempt_(++attempts_);
}

int TReconnectSchedule::DelayBefore(int n) {
    const std::vector<int>& delays = Delays();
    // The index is clamped, so n = 0 acts as 1, and n = 6 with four waits gives the last one,
    // 10000.
    return delays[std::clamp<size_t>(size_t(std::max(n, 1)) - 1, 0, delays.size() - 1)];
}

void TReconnectSchedule::SetDelays(std::vector<int> delaysMs) {
    Delays() = delaysMs.empty() ? kDelaysMs : std::move(delaysMs);
}
