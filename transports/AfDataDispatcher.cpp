#include "AfDataDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSemaphore>
#include <QThread>
#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

// One synchronous hand-over. Shared with the queued call so that a late run
// after the caller gave up touches only this object.
struct TAfSafeSync::TCallState {
    enum { Queued, Running, Abandoned };
    std::atomic<int> phase{Queued};
    QSemaphore done;
};

TAfSafeSync& AfSafeSync() {
    // Never destroyed: worker threads of ports closed during shut-down may still ask.
    static TAfSafeSync* instance = new TAfSafeSync;
    return *instance;
}

TAfSafeSync::TEntry* TAfSafeSync::FindLocked(uint32_t id, int* index) {
    if (id == 0) return nullptr;
    for (int i = 0; i < kMaxEntries; ++i) {
        if (table_[size_t(i)].id == id) {
            if (index) *index = i;
            return &table_[size_t(i)];
        }
    }
    return nullptr;
}

uint32_t TAfSafeSync::Register(const TMethod& method) {
    std::lock_guard g(lock_);
    for (auto& e : table_) {
        if (e.id != 0) continue;
        if (++nextId_ == 0) ++nextId_;
        e.id = nextId_;
        e.enabled = false;
        e.method = method;
        e.waiting.clear();
        return e.id;
    }
    return 0;
}

void TAfSafeSync::Unregister(uint32_t id) {
    std::lock_guard g(lock_);
    if (TEntry* e = FindLocked(id)) {
        for (auto& w : e->waiting)
            w->done.release();
        *e = TEntry{};
    }
}

void TAfSafeSync::Enable(uint32_t id, bool enabled) {
    std::lock_guard g(lock_);
    if (TEntry* e = FindLocked(id)) {
        e->enabled = enabled;
        // A thread without an event loop cannot take calls: the application's thread does.
        if (enabled) e->home = QAbstractEventDispatcher::instance() ? ThisThreadsCallTarget() : nullptr;
        if (!enabled) {
            for (auto& w : e->waiting)
                w->done.release();
            e->waiting.clear();
        }
    }
}

bool TAfSafeSync::IsEnabled(uint32_t id) {
    std::lock_guard g(lock_);
    const TEntry* e = FindLocked(id);
    return e && e->enabled;
}

bool TAfSafeSync::Call(uint32_t id, int limitMs) {
    QPointer<TCallTarget> home;
    QObject* target = nullptr;
    auto state = std::make_shared<TCallState>();
    {
        std::lock_guard g(lock_);
        TEntry* e = FindLocked(id);
        if (!e || !e->method || !e->enabled) return e && e->enabled;
        home = e->home;
        target = home ? static_cast<QObject*>(home.data()) : QCoreApplication::instance();
        if (target) e->waiting.push_back(state);
    }
    if (!target) {
        ++failedCalls_;
        return IsEnabled(id);
    }
    if (QThread::currentThread() == target->thread()) {
        // Already on the owner's thread: run it in place.
        state->phase = TCallState::Running;
        RunQueued(id, state);
    } else {
        if (home)
            PostCall(home, [this, id, state] { RunQueued(id, state); });
        else
            QMetaObject::invokeMethod(
                target, [this, id, state] { RunQueued(id, state); }, Qt::QueuedConnection);
        const bool answered = state->done.tryAcquire(1, limitMs);
        TakeHandOver(state.get()); // what the method wrote on the owner's thread
        // Timed out, or released because the entry was disabled: a call that has
        // not started yet must not run later, when the entry may serve a new open.
        int expected = TCallState::Queued;
        if (state->phase.compare_exchange_strong(expected, TCallState::Abandoned) || !answered)
            ++failedCalls_;
    }
    std::lock_guard g(lock_);
    TEntry* e = FindLocked(id);
    if (!e) return false;
    std::erase(e->waiting, state);
    return e->enabled;
}

void TAfSafeSync::RunQueued(uint32_t id, const std::shared_ptr<TCallState>& state) {
    int expected = TCallState::Queued;
    if (state->phase.load() != TCallState::Running &&
        !state->phase.compare_exchange_strong(expected, TCallState::Running))
        return; // the caller gave up waiting
    TMethod method;
    int index = -1;
    {
        std::lock_guard g(lock_);
        TEntry* e = FindLocked(id, &index);
        if (!e) {
            ++unknownIds_;
        } else if (e->enabled) {
            method = e->method;
        }
    }
    if (method) {
        try {
            method(index);
        } catch (const std::exception& ex) {
            ReportError(QString::fromUtf8(ex.what()));
        }
    }
    AnnounceHandOver(state.get());
    state->done.release();
}

void TAfSafeSync::CallProc(std::function<void()> proc) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !proc) return;
    QMetaObject::invokeMethod(
        app,
        [this, proc = std::move(proc)] {
            try {
                proc();
            } catch (const std::exception& ex) {
                ReportError(QString::fromUtf8(ex.what()));
            }
        },
        Qt::QueuedConnection);
}

void TAfSafeSync::SetErrorHandler(TErrorHandler handler) {
    std::lock_guard g(lock_);
    errorHandler_ = std::move(handler);
}

void TAfSafeSync::ReportError(const QString& message) {
    TErrorHandler handler;
    {
        std::lock_guard g(lock_);
        handler = errorHandler_;
    }
    if (handler)
        handler(message);
    else
        qCWarning(lcLink) << "serial port:" << message;
}
