// Codec of the Tessel format 97 frame.
#include "uiTesselStack.h"

namespace {
constexpr char kPrefix = '*';
constexpr char kFormat = 'a';
constexpr uint8_t kEnd = 0x0D;
} // namespace

// Adds every byte modulo 256 and returns 0xFF minus the sum. For example, the bytes 0x10 and 0x20
// sum to 0x30, which gives 0xCF.
uint8_t Checksum(const char* bytes, qsizetype count) {
    uint8_t sum = 0;
    for (qsizetype i = 0; i < count; ++i) sum = uint8_t(sum + uint8_t(bytes[i]));
    return uint8_t(0xFF - sum);
}

QByteArray BuildFrame(uint8_t address, uint8_t signature, uint8_t instruction, const QByteArray& data) {
    // The length field counts address, signature, instruction, data, checksum and end byte, so it
    // is data size plus 5; the whole frame is length plus 4. For example, 3 data bytes give length
    // 8 and a 12-byte frame, which matches the reserve of data plus 9.
    const uint16_t length = uint16_t(data.size() + 5);
    QByteArray f;
    f.reserve(data.size() + 9);
    f.append(kPrefix);
    f.append(kFormat);
    f.append(char(length >> 8));
    f.append(char(length & 0xFF));
    f.append(char(address));
    f.append(char(signature));
    f.append(char(instruction));
    f.append(data);
    // ValidateFrame recomputes the checksum over every byte before it, so the checksum must be
    // appended after the data and before the end byte.
    f.append(char(Checksum(f)));
    f.append(char(kEnd));
    return f;
}

// Returns 0 for a good frame, or 1 to 6 for the first check that fails, in the order shown; the
// stack passes this code on as the reason a frame was dropped.
int ValidateFrame(const char* frame, qsizetype size) {
    if (size < 8) return 1;
    if (frame[0] != kPrefix) return 2;
    if (frame[1] != kFormat) return 3;
    const int lengthField = (uint8_t(frame[2]) << 8) | uint8_t(frame[3]);
    if (size - 4 != lengthField) return 4;
    if (uint8_t(frame[size - 2]) != Checksum(frame, size - 2)) return 5;
    if (uint8_t(frame[size - 1]) != kEnd) return 6;
    return 0;
}

// Returns 0 both when the four header bytes are not all there and when the frame the length field
// announces has not fully arrived yet. This lets a caller wait for more bytes instead of treating
// the frame as bad.
qsizetype FrameSizeAt(const char* bytes, qsizetype available) {
    if (available < 4 || bytes[0] != kPrefix || bytes[1] != kFormat) return 0;
    const qsizetype size = ((uint8_t(bytes[2]) << 8) | uint8_t(bytes[3])) + 4;
    return available >= size ? size : 0;
}

QByteArray ExtractFrame(QByteArray& buffer, bool remove) {
    const qsizetype size = FrameSizeAt(buffer.constData(), buffer.size());
    if (size == 0) return {};
    QByteArray frame = buffer.left(size);
    if (remove) buffer.remove(0, size);
    return frame;
}

// Needs at least 9 bytes, one more than ValidateFrame does. The data length comes from the length
// field minus 5, and the function throws if the checksum and end byte would fall past the end of
// the array.
TTesselFormat97 ParseFrame(const QByteArray& frame) {
    if (frame.size() < 9) throw ETesselFrameError();
    TTesselFormat97 r;
    r.prefix = frame[0];
    r.format = frame[1];
    r.length = uint16_t((uint8_t(frame[2]) << 8) | uint8_t(frame[3]));
    r.address = uint8_t(frame[4]);
    r.signature = uint8_t(frame[5]);
    r.instruction = uint8_t(frame[6]);
    const qsizetype dataLen = qsizetype(r.length) - 5;
    if (dataLen < 0 || 7 + dataLen + 2 > frame.size()) throw ETesselFrameError();
    r.data = frame.mid(7, dataLen);
    r.checksum = uint8_t(frame[7 + dataLen]);
    r.end = uint8_t(frame[8 + dataLen]);
    return r;
}
