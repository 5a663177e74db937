// Splitting a request byte stream into frames, whatever the line does to it.
#include "sim_test_util.h"
#include "u_SimModule.h"

#include <gtest/gtest.h>

namespace {

// Tests feed TSimFrameSplitter pieces of a byte stream through Push, which returns the complete
// frames found so far and keeps an incomplete tail for the next call. The cases split frames at
// any byte, join them together, and surround them with noise, a bad checksum, a truncated frame or
// a length field that cannot be right; only the intact frames must come back, in order. In kF3 the
// start bytes 2A 61 are followed by the length 00 05, which counts the five bytes after it.
const QByteArray kF3 = Hex("2A 61 00 05 31 02 F3 49 0D"); // the worked example
const QByteArray kNames = BuildFrame(49, 3, 0x3A, Hex("01"));
const QByteArray kSwitch = BuildFrame(254, 4, 0x20, Hex("81 82 83"));

// Flipping every bit of the second-to-last byte, the checksum, leaves the length intact, so only
// the checksum test can reject the frame.
QByteArray BadChecksum(QByteArray f) {
    f[f.size() - 2] = char(f[f.size() - 2] ^ 0xFF);
    return f;
}

} // namespace

TEST(SimFrameSplitter, FindsFramesHoweverTheBytesArrive) {
    struct TCase {
        const char* name;
        QList<QByteArray> pieces;
        QList<QByteArray> expected;
    };
    const QByteArray joined = kF3 + kNames + kSwitch;
    QList<QByteArray> bytewise;
    for (char c : joined)
        bytewise << QByteArray(1, c);
    // Each case runs on its own splitter, and the frames from all its pieces are gathered before
    // comparing.
    const std::vector<TCase> cases = {
        {"one frame", {kF3}, {kF3}},
        {"joined", {joined}, {kF3, kNames, kSwitch}},
        {"byte by byte", bytewise, {kF3, kNames, kSwitch}},
        {"split in the header", {kNames.left(3), kNames.mid(3)}, {kNames}},
        {"split across frames", {kF3 + kNames.left(6), kNames.mid(6) + kSwitch}, {kF3, kNames, kSwitch}},
        {"garbage around", {"xx\r\n" + kF3 + "**a\x01" + kNames + "zz"}, {kF3, kNames}},
        {"bad checksum between", {kF3 + BadChecksum(kNames) + kSwitch}, {kF3, kSwitch}},
        {"truncated frame before", {kNames.left(kNames.size() - 3) + kF3 + kSwitch}, {kF3, kSwitch}},
        {"oversized length field", {Hex("2A 61 FF FF 31") + kF3}, {kF3}},
        {"length below the minimum", {Hex("2A 61 00 01 31") + kF3}, {kF3}},
        {"a stray start at the end waits", {kF3 + "*", "a" + kNames.mid(2)}, {kF3, kNames}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSimFrameSplitter splitter;
        QList<QByteArray> got;
        for (const QByteArray& piece : c.pieces)
            got += splitter.Push(piece);
        EXPECT_EQ(got, c.expected);
    }
}

// A start with a plausible length that never completes must not hold back a
// complete frame that follows it, nor the frames after that.
TEST(SimFrameSplitter, BrokenStartDoesNotHoldBackLaterFrames) {
    TSimFrameSplitter splitter;
    // The length 0x40 promises 64 more bytes that never come; Push returns nothing yet, but it
    // must not keep waiting once a valid frame follows.
    EXPECT_TRUE(splitter.Push(Hex("2A 61 00 40 31 01 F3")).isEmpty());
    EXPECT_EQ(splitter.Push(kF3), QList<QByteArray>{kF3});
    EXPECT_EQ(splitter.Push(kNames), QList<QByteArray>{kNames});
}

TEST(SimFrameSplitter, LongNoiseLeavesItUsable) {
    TSimFrameSplitter splitter;
    QByteArray noise;
    // A fixed byte pattern of 200000 bytes with 'a' mixed in, fed in 4096-byte pieces, so false
    // frame starts turn up throughout; frames pushed afterwards must still be found.
    for (int i = 0; i < 200000; ++i)
        noise += char((i * 7919) % 251 == 42 ? 'a' : (i * 31) % 256);
    for (int i = 0; i < noise.size(); i += 4096)
        splitter.Push(noise.mid(i, 4096));
    EXPECT_EQ(splitter.Push(kNames + kF3), (QList<QByteArray>{kNames, kF3}));
}
