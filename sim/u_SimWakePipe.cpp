#include "u_SimWakePipe.h"

#include <fcntl.h>
#include <unistd.h>

TSimWakePipe::TSimWakePipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
}

TSimWakePipe::~TSimWakePipe() {
    if (readFd_ >= 0) close(readFd_);
    if (writeFd_ >= 0) close(writeFd_);
}

void TSimWakePipe::Signal() {
    const char c = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t r = write(writeFd_, &c, 1);
}

void TSimWakePipe::Drain() {
    char buf[256];
    for (int i = 0; i < 64 && read(readFd_, buf, sizeof buf) > 0; ++i) {
    }
}
