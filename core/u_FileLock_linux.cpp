#include "u_FileLock.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

TFileLock::TFileLock(const QString& lockFileName, int timeoutMs) {
    const QByteArray path = QFile::encodeName(lockFileName);
    // Read-only is enough for flock, and works on a file system mounted read-only.
    do {
        fd_ = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    // flock has no timed wait: try again every few milliseconds until the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TFileLock::~TFileLock() {
    if (fd_ >= 0) ::close(fd_); // closing the last descriptor releases the lock
}
