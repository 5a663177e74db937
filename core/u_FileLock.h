#pragma once
// An exclusive advisory lock that cooperating processes take before they read,
// change and replace a shared file.

#include <QString>

class TFileLock {
public:
    // Locks `lockFileName` (created when missing, never removed: removing it
    // would let two processes lock two different files of one name). Waits at
    // most `timeoutMs` for another holder; Locked() tells whether it was had.
    TFileLock(const QString& lockFileName, int timeoutMs);
    ~TFileLock(); // releases the lock
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

    bool Locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};
