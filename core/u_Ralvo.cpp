// Record layouts of the Ralvo instructions.
#include "u_Ralvo.h"

#include "u_ModuleText.h"

#include <cmath>

// When states is empty, it gets one entry per bit. Otherwise its size is kept and only entries
// covered by data are set. Example: data {0x01, 0x80} gives number 8 on (bit 7 of the last byte)
// and number 9 on (bit 0 of the first).
TRalvoIOArray DecodeIOBits(const QByteArray& data, TRalvoIOArray states) {
    // The last byte holds numbers 1-8, the one before it 9-16, and so on.
    const qsizetype bits = data.size() * 8;
    if (states.isEmpty()) states.resize(bits);
    for (qsizetype n = 0; n < states.size() && n < bits; ++n) {
        const uint8_t byte = uint8_t(data[data.size() - 1 - n / 8]);
        states[n] = (byte >> (n % 8)) & 1;
    }
    return states;
}

TRalvoOutputMode DecodeOutputMode(uint8_t mode) {
    TRalvoOutputMode m{0, 0, 0, 0};
    m[0] = mode >> 7;
    // The fields under the high bit depend on it. Mode 0xA3 gives m = {1, 1, 1, 1}, while 0x03
    // gives {0, 3, 0, 0}.
    if (mode & 0x80) {
        m[1] = (mode >> 5) & 0x03;
        if (m[1] == 1) {
            m[2] = (mode >> 1) & 0x03;
            m[3] = mode & 0x01;
        }
    } else {
        m[1] = mode & 0x03;
    }
    return m;
}

bool DecodeNameRecord(const QByteArray& data, QString& name, uint8_t& kind) {
    // The record is exactly 21 bytes. Trailing NUL padding is removed before the kind digit and
    // name are read.
    if (data.size() != 21) return false;
    QByteArray t = data;
    while (!t.isEmpty() && t.back() == '\0') t.chop(1);
    // The first byte is always dropped from the name, even when it is not a digit and the kind
    // becomes 0.
    kind = (!t.isEmpty() && t[0] >= '0' && t[0] <= '9') ? uint8_t(t[0] - '0') : 0;
    QByteArray bytes = t.mid(1);
    // A control character would move or hide the rest of the name on screen.
    for (char& c : bytes)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = ' ';
    name = ModuleBytesToText(bytes);
    return true;
}

bool EncodeNameRecord(const QString& name, uint8_t kind, QByteArray& record, QString* unwritable) {
    record.clear();
    QByteArray r = QByteArray::number(kind).left(21);
    QByteArray bytes;
    if (!TextToModuleBytes(name, bytes, 21 - r.size(), unwritable)) return false;
    r += bytes;
    // The kind digits come first, then up to the remaining room in name bytes, then NUL padding to
    // 21. Kind 3 leaves 20 bytes for the name.
    r.append(QByteArray(21 - r.size(), '\0'));
    record = r;
    return true;
}

QString UnwritableCharText(const QString& character) {
    return QStringLiteral("Znak „%1“ nelze do zařízení uložit.").arg(character);
}

namespace {
// A big-endian signed pair of bytes: 0xFF 0x38 gives -200, which is -20.0 degrees after division
// by 10.
int16_t SBE16(const char* p) { return int16_t((uint8_t(p[0]) << 8) | uint8_t(p[1])); }
void PutSBE16(QByteArray& out, long v) {
    // Values outside the 16-bit range are clamped rather than wrapped.
    const int16_t s = int16_t(std::clamp<long>(v, INT16_MIN, INT16_MAX));
    out.append(char(uint16_t(s) >> 8)).append(char(uint16_t(s) & 0xFF));
}
} // namespace

// r must hold at least 8 bytes. Byte 0 (the output number in EncodeThermostat) is not read.
TRalvoThermostatSettings DecodeThermostat(const char* r) {
    TRalvoThermostatSettings s;
    const uint8_t flags = uint8_t(r[1]);
    s.F0 = flags >> 7;
    s.F1 = (flags >> 5) & 0x03;
    s.F2 = (flags >> 4) & 0x01;
    s.F3 = flags & 0x0F;
    s.Upper = SBE16(r + 2) / 10.0f;
    s.Lower = SBE16(r + 4) / 10.0f;
    // Time is stored in half units: byte 5 gives 2.5.
    s.Time = uint8_t(r[6]) / 2.0f;
    s.E = uint8_t(r[7]);
    return s;
}

QByteArray EncodeThermostat(const TRalvoThermostatSettings& s, uint8_t outputNumber) {
    QByteArray r;
    r.append(char(outputNumber));
    r.append(char(((s.F0 & 1) << 7) | ((s.F1 & 3) << 5) | ((s.F2 & 1) << 4) | (s.F3 & 0x0F)));
    PutSBE16(r, std::lround(s.Upper * 10));
    PutSBE16(r, std::lround(s.Lower * 10));
    // 21.5 degrees is stored as 215. A Time of 2.5 becomes 5, clamped to 0–255.
    r.append(char(std::clamp<long>(std::lround(s.Time * 2), 0, 255)));
    r.append(char(s.E));
    return r;
}
