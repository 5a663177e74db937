/*
 * Keeps bytes in a fixed array with read and write offsets that wrap modulo the size; full_ tells
 * a full ring from an empty one when the offsets meet. Writers add bytes with Write, and the
 * consumer reads LinearBlockSize bytes at ReadPtr and then drops them with Remove.
 */
#include "AfCircularBuffer.h"

#include <algorithm>
#include <cstring>

TAfCircularBuffer::TAfCircularBuffer(int size)
    : data_(new char[size > 0 ? size : 1]), size_(size > 0 ? size : 1) {}

int TAfCircularBuffer::BufUsed() const {
    if (full_) return size_;
    // With size 8, write_ 2 and read_ 6, this gives (2 - 6 + 8) % 8 = 4 bytes used.
    return (write_ - read_ + size_) % size_;
}

int TAfCircularBuffer::LinearBlockSize() const {
    if (full_) return size_ - read_;
    if (write_ >= read_) return write_ - read_;
    return size_ - read_;
}

bool TAfCircularBuffer::Write(const char* bytes, int count) {
    if (count < 1 || count > BufFree()) return false;
    const int first = std::min(count, size_ - write_);
    std::memcpy(data_.get() + write_, bytes, size_t(first));
    if (count > first) std::memcpy(data_.get(), bytes + first, size_t(count - first));
    write_ = (write_ + count) % size_;
    if (write_ == read_) full_ = true;
    return true;
}

bool TAfCircularBuffer::Remove(int count) {
    if (count < 0 || count > BufUsed()) return false;
    read_ = (read_ + count) % size_;
    if (count > 0) full_ = false;
    return true;
}

void TAfCircularBuffer::Clear() {
    read_ = write_ = 0;
    full_ = false;
}
