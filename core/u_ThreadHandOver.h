#pragma once
// Calls handed from one thread to another through Qt's event queues.
//
// Qt is not built with ThreadSanitizer, and its own locks are invisible to it:
// under it, a hand-over is announced to the sanitizer as well, so that what
// the sender wrote before posting counts as seen by the receiver. Without the
// sanitizer the announcements compile to nothing.

#include <QObject>
#include <functional>

// The sender side of a hand-over over token, and the receiver side.
void AnnounceHandOver(const void* token);
void TakeHandOver(const void* token);

// An object that only runs the calls posted to it, on its own thread.
class TCallTarget : public QObject {
public:
    using QObject::QObject;

protected:
    bool event(QEvent* e) override;
};

// Queues fn to run on target's thread.
void PostCall(TCallTarget* target, std::function<void()> fn);

// The calling thread's own call target, made on first use; it lives as long
// as the thread. Calls posted to it need the thread's event loop running.
TCallTarget* ThisThreadsCallTarget();
