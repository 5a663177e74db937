/*
 * Lines are decoded under lock_ on the reporting thread and collected in batch_. Only the first
 * line after a flush posts to the owner thread, which arms a timer so that flushes are at least
 * kFlushMs apart. Flush swaps the batch out and hands it to the sink.
 */
#include "u_TrafficCollector.h"

#include "u_ThreadHandOver.h"

#include <QTimer>
#include <algorithm>

std::shared_ptr<TTrafficCollector> TTrafficCollector::Create() {
    std::shared_ptr<TTrafficCollector> c(new TTrafficCollector);
    c->owner_ = ThisThreadsCallTarget();
    return c;
}

void TTrafficCollector::Traffic(const TTrafficEvent& event) {
    {
        std::lock_guard g(lock_);
        // A full batch loses its oldest quarter at once, e.g. 25000 of 100000 lines, so the
        // trimming does not repeat on every new line.
        if (batch_.size() >= kMaxBatch) batch_.erase(batch_.begin(), batch_.begin() + kMaxBatch / 4);
        batch_.push_back(decoder_.Decode(event));
        if (flushPosted_) return;
        flushPosted_ = true;
    }
    // The first line of a batch asks the owner to collect it a little later.
    std::weak_ptr<TTrafficCollector> weak = weak_from_this();
    PostCall(owner_, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        const int64_t sinceUs = TrafficTickUs() - self->lastFlushUs_;
        // E.g. last flush 100 ms ago gives a delay of 150 ms; 300 ms ago gives 0.
        const int delayMs = int(std::clamp<int64_t>(kFlushMs - sinceUs / 1000, 0, kFlushMs));
        QTimer::singleShot(delayMs, self->owner_, [weak] {
            if (const auto s = weak.lock()) s->Flush();
        });
    });
}

void TTrafficCollector::Flush() {
    std::vector<TTrafficLine> lines;
    {
        std::lock_guard g(lock_);
        lines.swap(batch_);
        flushPosted_ = false;
    }
    lastFlushUs_ = TrafficTickUs();
    if (!lines.empty() && sink_) sink_(std::move(lines));
}
