/*
 * Wraps the ARPSystem calls in a manager that keeps copies of the neighbour table, address table,
 * interfaces and adapters. Each Get* call reloads one copy and returns its row count, or -1 after
 * an error. Errors go through CheckError, which stores the code and text, then throws
 * EARPException if RaiseErrors is set and otherwise returns false. The lookup and deletion helpers
 * search the loaded arpTable_, so GetARPTable must run first for them to find anything. Static
 * helpers convert between address text, 32-bit addresses with the first octet in the low byte,
 * masks and MAC integers.
 */
#include "u_ARPManager.h"

#include "u_ARPSystem.h"
#include "u_Helpers.h"
#include "u_HostLookup.h"

#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cerrno>

#include <arpa/inet.h>

namespace {

// Name look-ups run on their own thread; the dialog waits this long at most.
constexpr int kResolveLimitMs = 5000;

// Only six-byte hardware addresses can match; rows with any other length never do.
bool SameMAC(const TARPRow& row, const TMACBytes& mac) {
    return row.PhysAddrLen == 6 && std::equal(mac.begin(), mac.end(), row.PhysAddr.begin());
}

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// arpAny matches a row of any type.
bool TypeMatches(const TARPRow& row, uint32_t type) {
    return type == arpAny || row.Type == type;
}

} // namespace

// A zero code is replaced by errno, or by EIO when errno is also 0, so every message carries a
// nonzero code. Example: code 2 with context "GetARPTable" gives "GetARPTable:\r\n<system
// text>\r\n(#00000002)". Returning false lets callers pass the result straight on.
bool TARPManager::CheckError(int code, const QString& context, const QString& systemText) {
    if (code == 0) code = errno ? errno : EIO;
    QString text = systemText.isEmpty() ? SysErrorText(code) : systemText;
    // The code goes on a line of its own, as after the system texts it was made for.
    if (!text.endsWith(QLatin1Char('\n'))) text += QStringLiteral("\r\n");
    QString message = context.isEmpty() ? QString() : context + QStringLiteral(":\r\n");
    message += text + QStringLiteral("(#%1)").arg(uint32_t(code), 8, 16, QLatin1Char('0')).toUpper();
    lastError_ = code;
    lastErrorText_ = message;
    if (RaiseErrors) throw EARPException(message, code);
    return false;
}

int TARPManager::GetARPTable() {
    QList<TARPRow> rows;
    if (const int error = ARPSystem::ReadNeighbours(rows)) {
        CheckError(error, QStringLiteral("GetARPTable"));
        return -1;
    }
    if (SortTable)
        std::stable_sort(rows.begin(), rows.end(), [](const TARPRow& a, const TARPRow& b) {
            const uint32_t x = qFromBigEndian(a.Addr), y = qFromBigEndian(b.Addr);
            return x != y ? x < y : a.Index < b.Index;
        });
    // Each cache is replaced only after a successful read; after a failure the previous copy
    // stays.
    arpTable_ = rows;
    return int(arpTable_.size());
}

int TARPManager::GetIPTable() {
    QList<TIPAddrRow> rows;
    if (const int error = ARPSystem::ReadAddresses(rows)) {
        CheckError(error, QStringLiteral("GetIPTable"));
        return -1;
    }
    ipTable_ = rows;
    return int(ipTable_.size());
}

int TARPManager::GetInterfacesInfo() {
    QList<TInterfaceEntry> entries;
    if (const int error = ARPSystem::ReadInterfaces(entries)) {
        CheckError(error, QStringLiteral("GetInterfacesInfo"));
        return -1;
    }
    interfaces_ = entries;
    return int(interfaces_.size());
}

int TARPManager::GetAdaptersInfo() {
    QList<TAdapterInfo> list;
    if (const int error = ARPSystem::ReadAdapters(list)) {
        CheckError(error, QStringLiteral("GetAdaptersInfo"));
        return -1;
    }
    adapters_ = list;
    // This flag lets GetIPList tell a list that was never read from one that was read and is
    // empty.
    adaptersRead_ = true;
    return int(adapters_.size());
}

// Returns 0 on failure, and CreateEntry takes 0 to mean no answer.
uint32_t TARPManager::GetBestInterface(uint32_t address) {
    uint32_t index = 0;
    if (const int error = ARPSystem::BestInterface(address, index)) {
        CheckError(error, QStringLiteral("GetBestInterface"));
        return 0;
    }
    return index;
}

bool TARPManager::DeleteEntry(const TARPRow& row) {
    QString text;
    const int error = ARPSystem::DeleteEntry(row, text);
    // An entry that the kernel dropped meanwhile is as gone as one deleted here.
    if (error && error != ENOENT) return CheckError(error, QStringLiteral("DeleteARPEntry"), text);
    // Deleted rows leave the loaded table, so that a later deletion by another
    // key does not try them again and fail.
    arpTable_.removeIf([&](const TARPRow& r) { return r.Index == row.Index && r.Addr == row.Addr; });
    return true;
}

bool TARPManager::DeleteEntryAt(int index) {
    if (index < 0 || index >= arpTable_.size()) {
        const QString message = QStringLiteral("DeleteARPEntry:\r\nIndex out of bounds.");
        lastError_ = EINVAL;
        lastErrorText_ = message;
        if (RaiseErrors) throw EARPException(message, 0);
        return false;
    }
    // The row is copied because DeleteEntry removes rows from arpTable_ while it still uses its
    // argument.
    const TARPRow row = arpTable_.at(index);
    return DeleteEntry(row);
}

// An interface index of -1 means "choose one": first the best interface for the address, with any
// exception caught so the fallbacks can run, then the interface of the first loaded row. If both
// fail, the error reported is the last stored code, or ENODEV if there is none.
bool TARPManager::CreateEntry(uint32_t address, const TMACBytes& mac, int interfaceIndex, uint32_t type) {
    if (interfaceIndex == -1) {
        try {
            if (const uint32_t best = GetBestInterface(address)) interfaceIndex = int(best);
        } catch (const EARPException&) {
        }
        if (interfaceIndex == -1 && !arpTable_.isEmpty()) interfaceIndex = int(arpTable_.first().Index);
        if (interfaceIndex == -1)
            return CheckError(lastError_ ? lastError_ : ENODEV, QStringLiteral("CreateARPEntry"));
    }
    // Only permanent entries are made: the one kind the configuration needs and
    // the helper program offers.
    if (interfaceIndex <= 0 || type != arpStatic) return CheckError(EINVAL, QStringLiteral("CreateARPEntry"));
    TARPRow row;
    row.Index = uint32_t(interfaceIndex);
    row.PhysAddrLen = 6;
    std::copy(mac.begin(), mac.end(), row.PhysAddr.begin());
    row.Addr = address;
    row.Type = type;
    QString text;
    if (const int error = ARPSystem::CreateStaticEntry(row, text))
        return CheckError(error, QStringLiteral("CreateARPEntry"), text);
    return true;
}

// The reply buffer is zeroed first, so a failure leaves zeros. On success length ends at 6. On
// failure it stays 6 if the caller passed 6 and is 8 otherwise.
bool TARPManager::SendARP(uint32_t destination, std::array<uint8_t, 8>& mac, uint32_t source,
                          uint32_t& length) {
    mac.fill(0);
    if (length != 6) length = 8;
    TMACBytes reply{};
    QString text;
    if (const int error = ARPSystem::SendArp(destination, source, reply, text))
        return CheckError(error, QStringLiteral("SendARP"), text);
    std::copy(reply.begin(), reply.end(), mac.begin());
    length = 6;
    return true;
}

// Returns the index of the first matching row, or -1 if none matches.
int TARPManager::FindIndexByIP(uint32_t address, uint32_t type) const {
    for (int i = 0; i < arpTable_.size(); ++i)
        if (arpTable_[i].Addr == address && TypeMatches(arpTable_[i], type)) return i;
    return -1;
}

int TARPManager::FindIndex(uint32_t address, const TMACBytes& mac, uint32_t type) const {
    for (int i = 0; i < arpTable_.size(); ++i)
        if (arpTable_[i].Addr == address && SameMAC(arpTable_[i], mac) && TypeMatches(arpTable_[i], type))
            return i;
    return -1;
}

// Matches are collected first because each deletion shrinks arpTable_. Writing DeleteEntry before
// || makes every deletion run even after one has succeeded; with RaiseErrors set, the first
// failure throws and the remaining rows are not tried.
bool TARPManager::DeleteByIP(uint32_t address, uint32_t type) {
    QList<TARPRow> matching;
    for (const TARPRow& row : std::as_const(arpTable_))
        if (row.Addr == address && TypeMatches(row, type)) matching.append(row);
    bool any = false;
    for (const TARPRow& row : std::as_const(matching))
        any = DeleteEntry(row) || any;
    return any;
}

bool TARPManager::DeleteByMAC(const TMACBytes& mac, uint32_t type) {
    // A MAC of all zero bytes deletes nothing and returns false.
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) return false;
    QList<TARPRow> matching;
    for (const TARPRow& row : std::as_const(arpTable_))
        if (SameMAC(row, mac) && TypeMatches(row, type)) matching.append(row);
    bool any = false;
    for (const TARPRow& row : std::as_const(matching))
        any = DeleteEntry(row) || any;
    return any;
}

bool TARPManager::DeleteEntryFor(uint32_t address, const TMACBytes& mac, uint32_t type) {
    const int index = FindIndex(address, mac, type);
    if (index < 0) return false;
    const TARPRow row = arpTable_.at(index);
    return DeleteEntry(row);
}

bool TARPManager::IsLocalSubnet(uint32_t address) {
    if (ipTable_.isEmpty()) GetIPTable();
    for (const TIPAddrRow& row : std::as_const(ipTable_))
        if (row.Addr != 0 && (address & row.Mask) == (row.Addr & row.Mask)) return true;
    return false;
}

// Errors and exceptions are swallowed, and lastError_, the error text and errno are cleared, so a
// missing reply does not show up as an error. The first six reply bytes become the 64-bit MAC.
bool TARPManager::ProbeIP(uint32_t address, uint64_t& mac) {
    // The request always goes out on the wire (the cache is never asked), so a
    // cached entry for the address needs no deleting first.
    mac = 0;
    bool replied = false;
    try {
        std::array<uint8_t, 8> reply{};
        uint32_t length = 6;
        replied = SendARP(address, reply, 0, length);
        if (replied) {
            TMACBytes bytes;
            std::copy_n(reply.begin(), 6, bytes.begin());
            mac = MACToInt64(bytes);
        }
    } catch (const EARPException&) {
        replied = false;
    }
    lastError_ = 0;
    lastErrorText_.clear();
    errno = 0;
    return replied;
}

// Addresses that parse to 0 or to the all-ones failure value are left out of the list.
int TARPManager::GetIPList(QList<TIPListEntry>& entries, bool reload) {
    entries.clear();
    // A list never read is read now rather than reported empty.
    if (reload || !adaptersRead_) GetAdaptersInfo();
    for (const TAdapterInfo& adapter : std::as_const(adapters_))
        for (const TIPAddrString& address : adapter.IpAddressList) {
            const uint32_t value = TextToIP(address.IpAddress);
            if (value == 0 || value == 0xFFFFFFFFu) continue;
            entries.append({address.IpAddress, address.IpMask, adapter.AdapterName, adapter.Description});
        }
    return int(entries.size());
}

// A blank name returns 0 without a lookup; a lookup that is not Resolved within the limit also
// gives 0.
uint32_t TARPManager::ResolveHost(const QString& name) {
    if (name.trimmed().isEmpty()) return 0;
    THostLookup lookup(name.trimmed());
    return lookup.Wait(kResolveLimitMs) == THostLookup::Resolved ? lookup.Address() : 0;
}

bool TARPManager::IsValidIP(const QString& text) {
    if (text == QStringLiteral("255.255.255.255")) return true;
    return TextToIP(text) != 0xFFFFFFFFu;
}

// Reads the low byte, which holds the first octet in this byte order. A first octet of 0, 127 or
// 255 gives 0.
char TARPManager::AddressClass(uint32_t address) {
    const unsigned first = address & 0xFFu;
    if (first >= 1 && first <= 126) return 'A';
    if (first >= 128 && first <= 191) return 'B';
    if (first >= 192 && first <= 223) return 'C';
    if (first >= 224 && first <= 247) return 'D';
    if (first >= 248 && first <= 254) return 'E';
    return 0;
}

// The mask comes back in network byte order, the same order as the addresses. Classes D and E, and
// any other letter, give 0.
uint32_t TARPManager::ClassMask(char addressClass) {
    switch (addressClass) {
    case 'A':
    case 'a':
        return qToBigEndian(0xFF000000u);
    case 'B':
    case 'b':
        return qToBigEndian(0xFFFF0000u);
    case 'C':
    case 'c':
        return qToBigEndian(0xFFFFFF00u);
    default:
        return 0;
    }
}

QString TARPManager::DefaultMaskText(const QString& text) {
    return IPToText(DefaultMask(TextToIP(text)));
}

int TARPManager::MaskToHostBits(uint32_t mask) {
    const uint32_t host = qFromBigEndian(mask);
    return host == 0 ? 0 : std::countr_zero(host);
}

// The inverse of MaskToHostBits: 8 gives 0xFFFFFF00 in network order. The range checks come before
// the shift because shifting by 32 bits is undefined.
uint32_t TARPManager::HostBitsToMask(int hostBits) {
    if (hostBits >= 32) return 0;
    if (hostBits <= 0) return 0xFFFFFFFFu;
    return qToBigEndian(0xFFFFFFFFu << hostBits);
}

// Byte 0 lands in the low byte: 00-11-22-33-44-55 gives 0x554433221100. Bytes missing from a short
// text stay 0, and a non-hex pair makes TextToMACBytes throw EConvertError.
uint64_t TARPManager::MACToInt64(const QString& text) {
    uint8_t bytes[6];
    TextToMACBytes(text, bytes, 6);
    uint64_t value = 0;
    for (int i = 5; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

uint64_t TARPManager::MACToInt64(const TMACBytes& mac) {
    uint64_t value = 0;
    for (int i = 5; i >= 0; --i)
        value = (value << 8) | mac[size_t(i)];
    return value;
}

// The inverse of MACToInt64: the low byte comes first, and the top two bytes of value are dropped.
TMACBytes TARPManager::Int64ToMAC(uint64_t value) {
    TMACBytes mac;
    for (uint8_t& b : mac) {
        b = uint8_t(value & 0xFFu);
        value >>= 8;
    }
    return mac;
}

// Dashes and whitespace are removed, then the text is read in pairs, and an odd trailing digit is
// dropped. n is clamped to 0..8 and dest is zero-filled up to that count. Returns true only when
// exactly that many bytes were read: "00-11-22" with n 6 fills three bytes and returns false. A
// non-hex pair throws EConvertError.
bool TARPManager::TextToMACBytes(const QString& text, uint8_t* dest, int n) {
    QString clean;
    for (const QChar c : text)
        if (c != QLatin1Char('-') && c != QLatin1Char(' ') && c != QLatin1Char('\r') &&
            c != QLatin1Char('\n') && c != QLatin1Char('\t'))
            clean += c;
    QByteArray bytes;
    for (int i = 0; i + 1 < clean.size(); i += 2) {
        const QString pair = clean.mid(i, 2);
        const int high = HexDigit(pair.at(0)), low = HexDigit(pair.at(1));
        if (high < 0 || low < 0)
            throw EConvertError(QStringLiteral("'$%1' is not a valid integer value").arg(pair));
        bytes.append(char(high * 16 + low));
    }
    const int wanted = std::clamp(n, 0, 8);
    std::fill_n(dest, wanted, uint8_t(0));
    std::copy_n(reinterpret_cast<const uint8_t*>(bytes.constData()), std::min<int>(wanted, bytes.size()),
                dest);
    return bytes.size() == wanted;
}

// Writes lowercase hex pairs joined by '-', for at most 8 bytes.
QString TARPManager::MACBytesToText(const uint8_t* bytes, int n) {
    QStringList pairs;
    for (int i = 0; i < std::clamp(n, 0, 8); ++i)
        pairs << QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0'));
    return pairs.join(QLatin1Char('-'));
}

// Prints the low byte first, which matches the network-order value inet_aton stores.
QString TARPManager::IPToText(uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address & 0xFFu)
        .arg((address >> 8) & 0xFFu)
        .arg((address >> 16) & 0xFFu)
        .arg((address >> 24) & 0xFFu);
}

// Returns the inet_aton result in network byte order; any failure gives 0xFFFFFFFF, the same value
// as the broadcast address.
uint32_t TARPManager::TextToIP(const QString& text) {
    // A text with characters the byte form cannot carry (or a NUL that would end
    // it early) is no address.
    for (const QChar c : text)
        if (c.unicode() == 0 || c.unicode() > 0x7F) return 0xFFFFFFFFu;
    in_addr parsed{};
    if (::inet_aton(text.toLatin1().constData(), &parsed) == 0) return 0xFFFFFFFFu;
    return parsed.s_addr;
}

QString TARPManager::NetHelperPath() {
    return ARPSystem::HelperPath();
}

// A function-local static, created on the first call and shared by every caller after that.
TARPManager& GetARPManager() {
    static TARPManager manager;
    return manager;
}
