#pragma once
// A self-pipe that wakes a channel's poll() loop from another thread.

class TSimWakePipe {
public:
    TSimWakePipe();
    ~TSimWakePipe();
    TSimWakePipe(const TSimWakePipe&) = delete;
    TSimWakePipe& operator=(const TSimWakePipe&) = delete;

    bool IsValid() const { return readFd_ >= 0; }
    int ReadFd() const { return readFd_; } // poll it for POLLIN
    void Signal();                         // safe from any thread; never blocks
    void Drain();                          // called by the loop after a wake-up

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};
