#pragma once
// Helpers for the simulator's tests: hex literals and reading answer frames
// from descriptors with the frame codec, under a deadline.

#include "uiTesselStack.h"

#include <QByteArray>
#include <QList>
#include <chrono>
#include <poll.h>
#include <unistd.h>

inline QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline int64_t TestNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Removes every complete valid frame from the front of buffer, skipping junk.
inline QList<QByteArray> TakeFrames(QByteArray& buffer) {
    QList<QByteArray> frames;
    qsizetype pos = 0;
    while (pos < buffer.size()) {
        const qsizetype start = buffer.indexOf("*a", pos);
        if (start < 0) {
            pos = buffer.endsWith('*') ? buffer.size() - 1 : buffer.size();
            break;
        }
        QByteArray rest = buffer.mid(start);
        const QByteArray frame = ExtractFrame(rest, false);
        if (frame.isEmpty()) {
            pos = start;
            break;
        }
        if (ValidateFrame(frame) == 0) {
            frames.append(frame);
            pos = start + frame.size();
        } else {
            pos = start + 1;
        }
    }
    buffer.remove(0, pos);
    return frames;
}

// Reads from fd until `count` valid frames arrived or timeoutMs passed.
inline QList<QByteArray> ReadFrames(int fd, int count, int timeoutMs = 2000) {
    QList<QByteArray> frames;
    QByteArray buffer;
    const int64_t deadline = TestNowMs() + timeoutMs;
    while (frames.size() < count) {
        const int64_t left = deadline - TestNowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        buffer.append(buf, n);
        frames += TakeFrames(buffer);
    }
    return frames;
}

// True when fd stays quiet for quietMs.
inline bool StaysQuiet(int fd, int quietMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, quietMs) == 0;
}
