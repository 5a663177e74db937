/*
 * Keeps the simulated module's configuration records 0, 2, 4 and 5 as byte arrays and answers
 * request datagrams from them. Handle dispatches on the fourth byte: its high nibble is the
 * request kind and its low nibble the record number. The requests are a record read, a search, a
 * view or set of the IP block, and a whole-record write. The accessors read the current settings
 * from record 0 at fixed offsets, with 16-bit fields stored low byte first.
 */
#include "u_SimEthRecords.h"

namespace {

// Positions inside record 0 (and the IP set record, which repeats them).
constexpr int kUnitIp = 4;
constexpr int kFlagByte = 9;
constexpr uint8_t kFlagBit = 0x40;
constexpr int kHostBits = 10;
constexpr int kPassword = 12;
constexpr int kPasswordSize = 4;
constexpr int kGateway = 16;
constexpr int kMode = 23;
constexpr int kUnitPort = 24;
// Record 2 and 4.
constexpr int kWebPort = 83;
constexpr int kIdentity = 116; // devid_prefix (2), device_version (1), device_type (2)
constexpr int kIdentitySize = 5;
// Search answer.
constexpr int kFirmware = 4;
constexpr int kSerial = 20;
constexpr int kMac = 24;

// Low byte first: Put16(r, 24, 10001) stores 0x11 at 24 and 0x27 at 25.
void Put16(QByteArray& r, int pos, uint16_t v) {
    r[pos] = char(v & 0xFF);
    r[pos + 1] = char(v >> 8);
}

uint16_t Get16(const QByteArray& r, int pos) {
    return uint16_t(uint8_t(r[pos]) | uint8_t(r[pos + 1]) << 8);
}

void SetHeader(QByteArray& r, uint8_t code) {
    r[0] = r[1] = r[2] = 0;
    r[3] = char(code);
}

bool IsSetupRecord(int n) {
    return n == 0 || n == 2 || n == 4 || n == 5;
}

} // namespace

// The MAC is cut or zero-padded to exactly 6 bytes, so SearchAnswer can always place it.
TSimEthRecords::TSimEthRecords(const TSimEthOptions& options, const QByteArray& unitIp, uint16_t unitPort)
    : mac_(options.mac.left(6).leftJustified(6, '\0')), serial_(options.serial) {
    for (int n : {0, 2, 4, 5}) {
        QByteArray r(n == 0 ? kRecordSize0 : kRecordSize, '\0');
        // Stored records carry 0xD0 plus their number, so record 4 starts 00 00 00 D4.
        SetHeader(r, uint8_t(0xD0 | n));
        records_[n] = r;
    }
    QByteArray& r0 = R0();
    // The IP and password are cut or padded to their field sizes, so the record length never
    // changes.
    r0.replace(kUnitIp, 4, unitIp.left(4).leftJustified(4, '\0'));
    r0.replace(kPassword, kPasswordSize,
               options.password.left(kPasswordSize).leftJustified(kPasswordSize, '\0'));
    r0[kMode] = char(options.mode);
    Put16(r0, kUnitPort, unitPort);
    Put16(records_[2], kWebPort, 80);
    QByteArray& r4 = records_[4];
    // The identity in record 4 is fixed here, and Handle keeps a write from changing it.
    Put16(r4, kIdentity, options.devidPrefix);
    r4[kIdentity + 2] = char(options.deviceVersion);
    Put16(r4, kIdentity + 3, options.deviceType);
}

QByteArray TSimEthRecords::SearchAnswer() const {
    QByteArray a(kSearchSize, '\0');
    SetHeader(a, 0xF7);
    a.replace(kFirmware, 16, QByteArray("RALVO-ETH 01.02 ").left(16));
    a[kSerial] = char(serial_ & 0xFF);
    a[kSerial + 1] = char(serial_ >> 8 & 0xFF);
    a[kSerial + 2] = char(serial_ >> 16 & 0xFF);
    a[kSerial + 3] = char(serial_ >> 24 & 0xFF);
    a.replace(kMac, 6, mac_);
    return a;
}

QByteArray TSimEthRecords::SetIPView(uint8_t code) const {
    const QByteArray& r0 = R0();
    QByteArray a(kSetIPSize, '\0');
    SetHeader(a, code);
    a.replace(kUnitIp, 4, r0.mid(kUnitIp, 4));
    // Only bit 0x40 of the flag byte is shown.
    a[kFlagByte] = char(r0[kFlagByte] & kFlagBit);
    a[kHostBits] = r0[kHostBits];
    a.replace(kPassword, kPasswordSize, r0.mid(kPassword, kPasswordSize));
    a.replace(kGateway, 4, r0.mid(kGateway, 4));
    a.replace(kUnitPort, 2, r0.mid(kUnitPort, 2));
    return a;
}

void TSimEthRecords::TakeSetIP(const QByteArray& d) {
    QByteArray& r0 = R0();
    r0.replace(kUnitIp, 4, d.mid(kUnitIp, 4));
    // Takes only bit 0x40 from the request and keeps record 0's other bits in that byte.
    r0[kFlagByte] = char((r0[kFlagByte] & ~kFlagBit) | (d[kFlagByte] & kFlagBit));
    r0[kHostBits] = d[kHostBits];
    r0.replace(kPassword, kPasswordSize, d.mid(kPassword, kPasswordSize));
    r0.replace(kGateway, 4, d.mid(kGateway, 4));
    r0.replace(kUnitPort, 2, d.mid(kUnitPort, 2));
}

QByteArray TSimEthRecords::Handle(const QByteArray& d, bool* batchEnd) {
    if (batchEnd) *batchEnd = false;
    if (d.size() < 4) return {};
    const uint8_t code = uint8_t(d[3]);
    const int n = code & 0x0F;
    const uint8_t kind = code & 0xF0;
    // A 4-byte datagram is a request: 0xF6 asks for a search, 0xF8 for the IP view (answered with
    // code 0xF9), and 0xE0 plus a setup record number for that record (0xE4 reads record 4).
    // Anything else gets no answer.
    if (d.size() == 4) {
        if (code == 0xF6) return SearchAnswer();
        if (code == 0xF8) return SetIPView(0xF9);
        if (kind == 0xE0 && IsSetupRecord(n)) return records_[n];
        return {};
    }
    // The set must be exactly kSetIPSize bytes long. It always ends a batch and is answered with
    // the new view under code 0xFB.
    if (code == 0xFD && d.size() == kSetIPSize) {
        TakeSetIP(d);
        if (batchEnd) *batchEnd = true;
        return SetIPView(0xFB);
    }
    // A write must match the stored record's length exactly, and bytes 0 to 3 of the stored record
    // are kept.
    if (kind == 0xC0 && IsSetupRecord(n) && d.size() == records_[n].size()) {
        QByteArray& r = records_[n];
        const QByteArray identity = r.mid(kIdentity, kIdentitySize);
        r.replace(4, r.size() - 4, d.mid(4));
        if (n == 4) r.replace(kIdentity, kIdentitySize, identity);
        // A write ends a batch only when its second byte is 0, so several records can be written
        // before Apply runs.
        if (batchEnd) *batchEnd = d[1] == 0;
        QByteArray answer = r;
        // A write of 0xC2 is answered with the stored record under code 0xB2.
        SetHeader(answer, uint8_t(0xB0 | n));
        return answer;
    }
    return {};
}

QByteArray TSimEthRecords::UnitIP() const {
    return R0().mid(kUnitIp, 4);
}

QString TSimEthRecords::UnitIPText() const {
    const QByteArray ip = UnitIP();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(uint8_t(ip[0]))
        .arg(uint8_t(ip[1]))
        .arg(uint8_t(ip[2]))
        .arg(uint8_t(ip[3]));
}

uint16_t TSimEthRecords::UnitPort() const {
    return Get16(R0(), kUnitPort);
}

uint8_t TSimEthRecords::Mode() const {
    return uint8_t(R0()[kMode]);
}

QByteArray TSimEthRecords::Password() const {
    QByteArray p = R0().mid(kPassword, kPasswordSize);
    // Cut at the first zero, so a short password comes back without its padding.
    if (const qsizetype z = p.indexOf('\0'); z >= 0) p.truncate(z);
    return p;
}

QByteArray TSimEthRecords::MAC() const {
    return mac_;
}

QByteArray TSimEthRecords::Record(int n) const {
    const auto it = records_.find(n);
    return it == records_.end() ? QByteArray() : it->second;
}
