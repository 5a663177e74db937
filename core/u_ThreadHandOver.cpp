/*
 * Wraps a std::function in a private Qt event type, posts it to a TCallTarget, and runs it when
 * that target's thread delivers the event. Under ThreadSanitizer the event pointer is the
 * hand-over token: it is released before posting and acquired before the receiver reads the event.
 */
#include "u_ThreadHandOver.h"

#include <QCoreApplication>
#include <memory>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RALVO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RALVO_TSAN 1
#endif

#ifdef RALVO_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

void AnnounceHandOver(const void* token) {
#ifdef RALVO_TSAN
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

void TakeHandOver(const void* token) {
#ifdef RALVO_TSAN
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

namespace {
// registerEventType returns a type number no other registration in this process gets, so event()
// can tell call events from all others.
const QEvent::Type kCallEvent = QEvent::Type(QEvent::registerEventType());

class TCallEvent : public QEvent {
public:
    explicit TCallEvent(std::function<void()> fn) : QEvent(kCallEvent), fn_(std::move(fn)) {}
    std::function<void()> fn_;
};
} // namespace

void PostCall(TCallTarget* target, std::function<void()> fn) {
    auto* e = new TCallEvent(std::move(fn));
    AnnounceHandOver(e);
    QCoreApplication::postEvent(target, e);
}

bool TCallTarget::event(QEvent* e) {
    // Before anything of the event is read: it was written on the sender's thread.
    TakeHandOver(e);
    if (e->type() != kCallEvent) return QObject::event(e);
    auto* call = static_cast<TCallEvent*>(e);
    if (call->fn_) call->fn_();
    // Freed by Qt on this thread; the call's captures go with it here.
    call->fn_ = nullptr;
    return true;
}

TCallTarget* ThisThreadsCallTarget() {
    thread_local std::unique_ptr<TCallTarget> target;
    // The target is made on the calling thread, so its thread affinity is that thread; the
    // unique_ptr deletes it when the thread exits.
    if (!target) target = std::make_unique<TCallTarget>();
    return target.get();
}
