#pragma once
// The ARP cache, ARP requests, the local interfaces, addresses and adapters,
// and the small address functions the Ethernet dialogs share.
//
// IPv4 addresses are 32-bit values in network order (first octet in the lowest
// byte). Reading needs no privilege. Adding and deleting entries and ARP
// requests need CAP_NET_ADMIN / CAP_NET_RAW: a process that holds them does the
// work itself, any other runs ralvo-net-helper (see NetHelperPath).

#include "u_Errors.h"

#include <QList>
#include <QString>
#include <array>
#include <cstdint>

// One ARP cache row.
struct TARPRow {
    uint32_t Index = 0;       // interface index
    uint32_t PhysAddrLen = 0; // 6 for Ethernet, 0 while unresolved
    std::array<uint8_t, 8> PhysAddr{};
    uint32_t Addr = 0;
    uint32_t Type = 0; // TARPEntryType
};

enum TARPEntryType : uint32_t {
    arpAny = 0, // as a filter only
    arpOther = 1,
    arpInvalid = 2,
    arpDynamic = 3,
    arpStatic = 4,
};

using TMACBytes = std::array<uint8_t, 6>;

struct TInterfaceEntry {
    uint32_t Index = 0;
    QString Name;
};

// One local IPv4 address.
struct TIPAddrRow {
    uint32_t Addr = 0;
    uint32_t Index = 0;
    uint32_t Mask = 0;
    uint32_t BCastAddr = 0;
    uint32_t ReasmSize = 65535;
    uint16_t Type = 0; // ipAddrPrimary for the first address of an interface
};
constexpr uint16_t ipAddrPrimary = 0x0001;

struct TIPAddrString {
    QString IpAddress;
    QString IpMask;
};

// A network adapter (any interface but loopback) and its IPv4 addresses.
struct TAdapterInfo {
    QString AdapterName;
    QString Description;
    uint32_t Index = 0;
    uint32_t Type = 1;  // 6 Ethernet, 1 other
    QByteArray Address; // hardware address
    QList<TIPAddrString> IpAddressList;
};

struct TIPListEntry {
    QString Address;
    QString Mask;
    QString AdapterName;
    QString AdapterDescription;
};

class EARPException : public ERalvoError {
public:
    EARPException(const QString& message, int code) : ERalvoError(message), code_(code) {}
    int Code() const { return code_; } // errno value, 0 for our own checks

private:
    int code_;
};

class TARPManager {
public:
    TARPManager() = default;
    TARPManager(const TARPManager&) = delete;
    TARPManager& operator=(const TARPManager&) = delete;

    bool RaiseErrors = true; // failures raise EARPException, otherwise only results tell
    bool SortTable = true;   // ARP rows by address, then interface

    const QList<TARPRow>& ARPTable() const { return arpTable_; }
    int ARPCount() const { return int(arpTable_.size()); }
    const QList<TInterfaceEntry>& Interfaces() const { return interfaces_; }
    int InterfaceCount() const { return int(interfaces_.size()); }
    const QList<TIPAddrRow>& IPTable() const { return ipTable_; }
    int IPCount() const { return int(ipTable_.size()); }
    const QList<TAdapterInfo>& Adapters() const { return adapters_; }
    // errno of the last failure (0 after success or a swallowed probe), and its text.
    int LastError() const { return lastError_; }
    QString LastErrorText() const { return lastErrorText_; }

    // Table reads: the row count, or -1 on failure (the previous rows kept).
    int GetARPTable();
    int GetIPTable();
    int GetInterfacesInfo();
    int GetAdaptersInfo();
    uint32_t GetBestInterface(uint32_t address); // 0 on failure

    bool DeleteEntry(const TARPRow& row);
    bool DeleteEntryAt(int index);
    bool CreateEntry(uint32_t address, const TMACBytes& mac, int interfaceIndex = -1,
                     uint32_t type = arpStatic);
    // mac gets the reply's address; length is 6 then.
    bool SendARP(uint32_t destination, std::array<uint8_t, 8>& mac, uint32_t source, uint32_t& length);

    // Over the loaded ARP table; type arpAny matches every row.
    int FindIndexByIP(uint32_t address, uint32_t type = arpAny) const;
    int FindIndex(uint32_t address, const TMACBytes& mac, uint32_t type = arpAny) const;
    bool DeleteByIP(uint32_t address, uint32_t type = arpAny);
    bool DeleteByMAC(const TMACBytes& mac, uint32_t type = arpAny);
    bool DeleteEntryFor(uint32_t address, const TMACBytes& mac, uint32_t type = arpAny);

    bool IsLocalSubnet(uint32_t address);
    // Whether anyone answers an ARP request for the address; mac as MACToInt64 gives it. Never raises.
    bool ProbeIP(uint32_t address, uint64_t& mac);
    int GetIPList(QList<TIPListEntry>& entries, bool reload);
    uint32_t ResolveHost(const QString& name); // 0 when not found

    static bool IsValidIP(const QString& text);
    static char AddressClass(uint32_t address); // 'A'..'E', 0 for none
    static uint32_t ClassMask(char addressClass);
    static uint32_t DefaultMask(uint32_t address) { return ClassMask(AddressClass(address)); }
    static QString DefaultMaskText(const QString& text);
    static int MaskToHostBits(uint32_t mask);
    static uint32_t HostBitsToMask(int hostBits);
    static uint64_t MACToInt64(const QString& text); // raises EConvertError on a non-hexadecimal pair
    static uint64_t MACToInt64(const TMACBytes& mac);
    static TMACBytes Int64ToMAC(uint64_t value);
    static bool TextToMACBytes(const QString& text, uint8_t* dest, int n);
    static QString MACBytesToText(const uint8_t* bytes, int n);
    static QString IPToText(uint32_t address);
    static uint32_t TextToIP(const QString& text); // 255.255.255.255 for a text that is no address

    // The helper program run for the privileged operations: $RALVO_NET_HELPER,
    // else beside the executable, else in the build tree's nethelper folder.
    static QString NetHelperPath();

private:
    // Records the failure and raises it when RaiseErrors; always returns false.
    bool CheckError(int code, const QString& context, const QString& systemText = {});

    QList<TARPRow> arpTable_;
    QList<TInterfaceEntry> interfaces_;
    QList<TIPAddrRow> ipTable_;
    QList<TAdapterInfo> adapters_;
    bool adaptersRead_ = false;
    int lastError_ = 0;
    QString lastErrorText_;
};

// The one instance of the program, created on first use without reading any table.
TARPManager& GetARPManager();
