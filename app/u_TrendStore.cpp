/*
 * Keeps time series of polled values, each in two rings: raw samples as added, and ten-second
 * buckets that keep each bucket's lowest and highest point. The current bucket stays open until a
 * sample with another key closes it into its ring. Points collects buckets for the time before the
 * first raw sample and raw samples from there on. It keeps one point before fromMs and thins the
 * result when there are more than maxPoints. TTrendStore feeds one series per counter and one for
 * the temperature from each round of values.
 */
#include "u_TrendStore.h"

#include <algorithm>
#include <limits>

namespace {
// The first index of a time-ordered ring whose time (as `timeOf` gives it) is at least ms.
template <class T, class TimeOf> int FirstAtOrAfter(const TRing<T>& ring, qint64 ms, TimeOf timeOf) {
    int lo = 0, hi = ring.Size();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (timeOf(ring[mid]) < ms)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The ring must be in time order; Size() is returned when every element is earlier than ms.
    return lo;
}

// Keeps the first point (the one before the picture) and, of each of about
// maxPoints / 2 stretches of time, the lowest and the highest point in time order.
QVector<TTrendPoint> Thin(const QVector<TTrendPoint>& points, qint64 fromMs, qint64 toMs, int maxPoints) {
    const int stretches = std::max(1, maxPoints / 2);
    const qint64 span = std::max<qint64>(1, toMs - fromMs);
    QVector<TTrendPoint> out;
    out.reserve(maxPoints + 2);
    int stretch = -1;
    TTrendPoint low, high;
    auto flushStretch = [&] {
        if (stretch < 0) return;
        if (low.ms == high.ms) {
            out.append(low);
        } else {
            // The two extremes go out in time order, so the drawn line never steps back in time.
            out.append(low.ms < high.ms ? low : high);
            out.append(low.ms < high.ms ? high : low);
        }
    };
    for (const TTrendPoint& p : points) {
        if (p.ms < fromMs) {
            out.append(p);
            continue;
        }
        // For fromMs 0, toMs 1000 and maxPoints 10 there are 5 stretches, and a point at 650 falls
        // in stretch 3. A point at toMs would give 5, so it is clamped to 4.
        const int s = int(std::min<qint64>(stretches - 1, (p.ms - fromMs) * stretches / span));
        if (s != stretch) {
            flushStretch();
            stretch = s;
            low = high = p;
        } else {
            if (p.value < low.value) low = p;
            if (p.value > high.value) high = p;
        }
    }
    flushStretch();
    return out;
}
} // namespace

void TTrendSeries::Add(qint64 ms, double value) {
    // A sample older than the newest one drops both rings and the open bucket.
    if (raw_.Size() && ms < raw_.Last().ms) {
        raw_.Clear();
        buckets_.Clear();
        open_ = {};
    }
    const TTrendPoint p{ms, value};
    raw_.Push(p);
    const qint64 key = ms / kBucketMs;
    // A key change closes the open bucket into the ring before the new sample opens the next one.
    if (open_.count && open_.key != key) {
        buckets_.Push(open_);
        open_ = {};
    }
    if (!open_.count) {
        open_.key = key;
        open_.low = open_.high = p;
    } else {
        if (value < open_.low.value) open_.low = p;
        if (value > open_.high.value) open_.high = p;
    }
    ++open_.count;
}

void TTrendSeries::Collect(qint64 fromMs, qint64 toMs, QVector<TTrendPoint>& out) const {
    const qint64 rawStart = raw_.Size() ? raw_[0].ms : std::numeric_limits<qint64>::max();
    if (fromMs < rawStart) {
        // Older than the raw ring reaches: the buckets' lowest and highest points.
        auto addBucket = [&](const TBucket& b) {
            const TTrendPoint& first = b.low.ms <= b.high.ms ? b.low : b.high;
            const TTrendPoint& second = b.low.ms <= b.high.ms ? b.high : b.low;
            for (const TTrendPoint* p : {&first, &second}) {
                // Points at or after rawStart come from the raw ring instead, so nothing is drawn
                // twice.
                if (p->ms >= rawStart || p->ms > toMs) return;
                // A bucket whose low and high are the same point gives one point.
                if (p == &second && second.ms == first.ms) return;
                out.append(*p);
            }
        };
        // Buckets are searched by their later point; the one before is kept so that the line
        // enters the picture.
        const int start = std::max(0, FirstAtOrAfter(buckets_, fromMs, [](const TBucket& b) {
                                          return std::max(b.low.ms, b.high.ms);
                                      }) - 1);
        for (int i = start; i < buckets_.Size(); ++i)
            addBucket(buckets_[i]);
        if (open_.count) addBucket(open_);
    }
    const int start =
        std::max(0, FirstAtOrAfter(raw_, fromMs, [](const TTrendPoint& p) { return p.ms; }) - 1);
    for (int i = start; i < raw_.Size() && raw_[i].ms <= toMs; ++i)
        out.append(raw_[i]);
}

QVector<TTrendPoint> TTrendSeries::Points(qint64 fromMs, qint64 toMs, int maxPoints) const {
    QVector<TTrendPoint> all;
    Collect(fromMs, toMs, all);
    // Only the last point before the picture is kept of those before it.
    qsizetype before = 0;
    // For times 5, 8 and 12 with fromMs 10, before becomes 1 and only the point at 8 stays before
    // the picture.
    while (before + 1 < all.size() && all[before + 1].ms < fromMs)
        ++before;
    if (before > 0) all.remove(0, before);
    if (maxPoints <= 0 || all.size() <= maxPoints) return all;
    return Thin(all, fromMs, toMs, maxPoints);
}

void TTrendStore::Add(qint64 ms, const TModuleValues& values) {
    // A round with no counters leaves the series as they are; a different count resizes the list.
    if (!values.counters.isEmpty() && size_t(values.counters.size()) != counters_.size())
        counters_.resize(size_t(values.counters.size()));
    for (qsizetype i = 0; i < values.counters.size(); ++i)
        counters_[size_t(i)].Add(ms, double(values.counters[i]));
    if (values.hasTemperature) temperature_.Add(ms, double(values.temperature));
    latestMs_ = ms;
}
