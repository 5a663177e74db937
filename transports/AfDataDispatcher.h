#pragma once
// Process-wide dispatcher that runs serial-port events on the thread that
// opened the port (its owner: the link thread, or the user-interface thread)
// and makes the worker that asked wait for it, with a time limit.

#include "u_Eventer.h"
#include "u_ThreadHandOver.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TAfSafeSync {
public:
    // Called on the owner's thread with the index of its table entry.
    using TMethod = TMethodPtr<int>;
    using TErrorHandler = std::function<void(const QString&)>;
    static constexpr int kMaxEntries = 64;

    // Stores the method disabled; 0 when the table is full.
    uint32_t Register(const TMethod& method);
    void Unregister(uint32_t id);
    // Enabling makes the calling thread the entry's owner (the application's
    // thread when it runs no event loop). Disabling also releases every
    // worker waiting in Call for this entry.
    void Enable(uint32_t id, bool enabled);
    bool IsEnabled(uint32_t id);

    // Runs the entry's method on its owner's thread and waits up to
    // limitMs for it. True when the entry is still enabled afterwards. A call
    // that was not taken in time is abandoned: it will not run later.
    bool Call(uint32_t id, int limitMs);

    // Runs proc on the user-interface thread later, without waiting.
    void CallProc(std::function<void()> proc);

    // Where errors raised by methods and worker threads end up (the user-interface
    // thread shows them); by default they are logged.
    void SetErrorHandler(TErrorHandler handler);
    void ReportError(const QString& message);

    int FailedCalls() const { return failedCalls_.load(); }
    int UnknownIds() const { return unknownIds_.load(); }

private:
    friend TAfSafeSync& AfSafeSync();
    TAfSafeSync() = default;

    struct TCallState;
    struct TEntry {
        uint32_t id = 0;
        bool enabled = false;
        TMethod method;
        QPointer<TCallTarget> home; // the owner thread's call target; null: the application's thread
        std::vector<std::shared_ptr<TCallState>> waiting;
    };
    TEntry* FindLocked(uint32_t id, int* index = nullptr);
    void RunQueued(uint32_t id, const std::shared_ptr<TCallState>& state);

    std::mutex lock_; // guards table_, nextId_ and errorHandler_; never held while a method runs
    std::array<TEntry, kMaxEntries> table_;
    uint32_t nextId_ = 0;
    TErrorHandler errorHandler_;
    std::atomic<int> failedCalls_{0};
    std::atomic<int> unknownIds_{0};
};

// The one dispatcher of the process.
TAfSafeSync& AfSafeSync();
