#pragma once
// Answers held back for the simulated latency, each with where it goes. The
// latency is constant, so due times only grow and a FIFO keeps them in order.

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <deque>

template <class Target> class TSimDelayQueue {
public:
    struct TItem {
        int64_t due;
        Target target;
        QByteArray bytes;
    };
    static constexpr size_t kMaxItems = 10000; // a flood of requests cannot grow it without bound

    void Push(int64_t due, const Target& target, const QByteArray& bytes) {
        if (items_.size() < kMaxItems) items_.push_back({due, target, bytes});
    }
    bool HasDue(int64_t now) const { return !items_.empty() && items_.front().due <= now; }
    TItem Pop() {
        TItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Milliseconds until the next item is due, -1 when empty.
    int MsUntilDue(int64_t now) const {
        return items_.empty() ? -1 : int(std::max<int64_t>(0, items_.front().due - now));
    }
    void Clear() { items_.clear(); }

private:
    std::deque<TItem> items_;
};
