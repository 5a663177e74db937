#pragma once
// The configuration records of a simulated Ethernet module and its answers to
// configuration datagrams, as the module's firmware sees them: fixed byte
// layouts, no definition file. No threads, no sockets (see TSimEthModule).

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>

struct TSimEthOptions {
    QByteArray mac = QByteArray::fromHex("02524c000001"); // locally administered unicast
    QString unitIp;      // empty: the configuration host when it names one address, else 0.0.0.0
    int unitPort = 0;    // 0: whatever port the data channel gets
    uint8_t mode = 0;    // 0 TCP server, 1 TCP client, 2 UDP, 3 WEB
    QByteArray password; // up to 4 bytes; empty: none
    uint16_t deviceType = 231;
    uint8_t deviceVersion = 1;
    uint16_t devidPrefix = 60931; // what makes the module recognised
    uint32_t serial = 258;
    int restartMs = 1500; // a mode change takes the module off the network this long
};

// Header codes (4th byte): query E0|n, answer D0|n, set C0|n, set-answer B0|n for
// the setup records n = 0, 2, 4, 5; search F6 → F7; IP query F8 → F9; IP set FD → FB.
// Behaviour where the protocol leaves a choice:
// - Queries are exactly 4 bytes, sets exactly the record's size; anything else,
//   and answer codes sent to the module, get no answer.
// - Only the 4th header byte is compared (a bulk write puts 01 into byte 1).
// - A set-answer carries the whole record as stored after the set.
// - The identity (devid_prefix, device_version, device_type: bytes 116-120 of
//   record 4) is the module's own: sets never change it.
// - An IP set takes unit_ip, bit 6 of byte 9, num_host_bits, telnet_password,
//   gateway_ip and unit_port into record 0; the rest of its bytes are ignored.
// - Settings take effect at the end of a set batch: a set whose header byte 1 is 00.
class TSimEthRecords {
public:
    static constexpr uint16_t kRecordSize0 = 124;
    static constexpr uint16_t kRecordSize = 130; // records 2, 4, 5
    static constexpr uint16_t kSearchSize = 30;
    static constexpr uint16_t kSetIPSize = 124;

    // unitIp: the four address bytes, first octet first.
    TSimEthRecords(const TSimEthOptions& options, const QByteArray& unitIp, uint16_t unitPort);

    // The answer to one datagram (empty: none). batchEnd, when given, is set
    // when the datagram was a set that ends a batch (its settings now apply).
    QByteArray Handle(const QByteArray& datagram, bool* batchEnd = nullptr);

    QByteArray UnitIP() const; // 4 bytes, first octet first
    QString UnitIPText() const;
    uint16_t UnitPort() const;
    uint8_t Mode() const;
    QByteArray Password() const; // without padding
    QByteArray MAC() const;
    // A setup record (n = 0, 2, 4, 5) as stored, with its answer code in the header.
    QByteArray Record(int n) const;

private:
    QByteArray& R0() { return records_[0]; }
    const QByteArray& R0() const { return records_.at(0); }
    QByteArray SearchAnswer() const;
    QByteArray SetIPView(uint8_t code) const;
    void TakeSetIP(const QByteArray& d);

    QByteArray mac_;
    uint32_t serial_;
    std::map<int, QByteArray> records_; // by n
};
