/*
 * Keeps one channel's queue of the module's automatic frames. The constructor registers a listener
 * that appends each frame under lock_ and then signals the wake pipe. Take() hands over the whole
 * batch, and the destructor unregisters the listener.
 */
#include "u_SimAutoTap.h"

TSimAutoTap::TSimAutoTap(TSimModule& module, TSimWakePipe& wake) : module_(module), wake_(wake) {
    id_ = module_.AddAutoListener([this](const QByteArray& frame) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // A frame that would push the queue past 64 KiB first discards the whole backlog, so
            // the newest frame is always kept.
            if (pending_.size() + frame.size() > kMaxPending)
                pending_.clear(); // the loop is stuck; keep news
            pending_.append(frame);
        }
        wake_.Signal();
    });
}

TSimAutoTap::~TSimAutoTap() {
    module_.RemoveAutoListener(id_);
}

QByteArray TSimAutoTap::Take() {
    std::lock_guard<std::mutex> g(lock_);
    QByteArray out;
    out.swap(pending_);
    return out;
}
