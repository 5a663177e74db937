#pragma once
// Fixed-size byte ring between the writers of a serial port and its write
// thread. Not locked: the port's write lock guards it.

#include <cstdint>
#include <memory>

class TAfCircularBuffer {
public:
    explicit TAfCircularBuffer(int size);
    TAfCircularBuffer(const TAfCircularBuffer&) = delete;
    TAfCircularBuffer& operator=(const TAfCircularBuffer&) = delete;

    int Size() const { return size_; }
    int BufUsed() const;
    int BufFree() const { return size_ - BufUsed(); }
    // Bytes readable in one run from ReadPtr() without wrapping.
    int LinearBlockSize() const;
    const char* ReadPtr() const { return data_.get() + read_; }

    // All or nothing: refused when count < 1 or above the free space.
    bool Write(const char* bytes, int count);
    // Refused when count exceeds the used space.
    bool Remove(int count);
    void Clear();

private:
    std::unique_ptr<char[]> data_;
    int size_;
    int read_ = 0;
    int write_ = 0;
    bool full_ = false; // read_ == write_ means empty unless this is set
};
