#pragma once
// Time helpers shared by the simulator's channel loops.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>

inline int64_t SimNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t SimNowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The poll() time-out for the nearest of several waits (-1 = nothing pending).
// Capped so that a loop still looks around now and then.
inline int SimPollTimeout(std::initializer_list<int> waits, int cap = 1000) {
    int t = cap;
    for (int w : waits)
        if (w >= 0) t = std::min(t, w);
    return t;
}
