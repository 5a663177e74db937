#pragma once
// What the trends chart shows: each counter's and the temperature's values over
// time, taken from the polling rounds the device window runs anyway. No widgets,
// so that the window, the bound and the decimation are tested directly.
//
// Memory is bounded by decimation in two tiers per series: a ring of the last
// kRawCapacity samples as polled (an hour at the fastest polling, 0.5 s) and a
// ring of ten-second buckets holding each bucket's lowest and highest value, for
// 24 hours. Older than the raw ring reaches, the chart draws the buckets.

#include "u_RalvoAgreg.h"

#include <QVector>
#include <cstdint>
#include <vector>

struct TTrendPoint {
    qint64 ms = 0; // milliseconds since the epoch
    double value = 0;
    bool operator==(const TTrendPoint&) const = default;
};

// A fixed-capacity ring: the oldest element goes when a new one comes to a full ring.
template <class T> class TRing {
public:
    explicit TRing(int capacity) : capacity_(capacity) {}
    void Push(const T& item) {
        // Reserved whole at once: no copy on growth, and pages are only touched as used.
        if (items_.empty()) items_.reserve(size_t(capacity_));
        if (int(items_.size()) < capacity_) {
            items_.push_back(item);
            return;
        }
        items_[size_t(head_)] = item;
        head_ = (head_ + 1) % capacity_;
    }
    int Size() const { return int(items_.size()); }
    int Capacity() const { return capacity_; }
    // 0 is the oldest.
    const T& operator[](int i) const { return items_[size_t((head_ + i) % int(items_.size()))]; }
    const T& Last() const { return (*this)[Size() - 1]; }
    void Clear() {
        items_.clear();
        head_ = 0;
    }

private:
    int capacity_;
    int head_ = 0; // index of the oldest once full
    std::vector<T> items_;
};

class TTrendSeries {
public:
    static constexpr int kRawCapacity = 7200;
    static constexpr qint64 kBucketMs = 10000;
    static constexpr int kBucketCapacity = int(24 * 3600 * 1000 / kBucketMs) + 1;

    TTrendSeries() : raw_(kRawCapacity), buckets_(kBucketCapacity) {}

    // Samples come in time order; one from before the last (the clock was set
    // back) starts the series anew.
    void Add(qint64 ms, double value);
    bool Empty() const { return raw_.Size() == 0; }
    TTrendPoint Latest() const { return raw_.Size() ? raw_.Last() : TTrendPoint{}; }
    // Samples and buckets held: never more than the two rings' capacities.
    int Stored() const { return raw_.Size() + buckets_.Size() + (open_.count ? 1 : 0); }

    // The points to draw from fromMs to toMs, the last one before fromMs
    // included so that the line enters the picture: raw samples where the raw
    // ring reaches, buckets before that; thinned to about maxPoints by keeping
    // the lowest and highest value of each stretch, so that no peak is lost.
    QVector<TTrendPoint> Points(qint64 fromMs, qint64 toMs, int maxPoints) const;

private:
    struct TBucket {
        qint64 key = 0; // ms / kBucketMs
        TTrendPoint low, high;
        int count = 0;
    };
    void Collect(qint64 fromMs, qint64 toMs, QVector<TTrendPoint>& out) const;

    TRing<TTrendPoint> raw_;
    TRing<TBucket> buckets_;
    TBucket open_; // the bucket samples go to now
};

// One series per counter and one for the temperature.
class TTrendStore {
public:
    void Add(qint64 ms, const TModuleValues& values);
    int CounterCount() const { return int(counters_.size()); }
    const TTrendSeries& Counter(int index) const { return counters_[index]; }
    const TTrendSeries& Temperature() const { return temperature_; }
    // The time of the newest sample of any series, 0 when none.
    qint64 LatestMs() const { return latestMs_; }

private:
    std::vector<TTrendSeries> counters_;
    TTrendSeries temperature_;
    qint64 latestMs_ = 0;
};
