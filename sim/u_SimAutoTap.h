#pragma once
// A channel's copy of the module's automatic messages: registered with the
// module for the tap's lifetime, it queues each message and wakes the loop.

#include "u_SimModule.h"
#include "u_SimWakePipe.h"

#include <QByteArray>
#include <mutex>

class TSimAutoTap {
public:
    TSimAutoTap(TSimModule& module, TSimWakePipe& wake);
    ~TSimAutoTap();
    TSimAutoTap(const TSimAutoTap&) = delete;
    TSimAutoTap& operator=(const TSimAutoTap&) = delete;

    QByteArray Take(); // everything queued since the last call

private:
    static constexpr qsizetype kMaxPending = 64 * 1024;
    TSimModule& module_;
    TSimWakePipe& wake_;
    int id_ = 0;
    std::mutex lock_; // guards pending_
    QByteArray pending_;
};
