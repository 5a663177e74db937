// A stand-in for the FTDI D2XX library: a few FTDI devices, each backed by a
// simulated Ralvo module. Bytes written to a device are split into request
// frames and answered by its module; the answers become readable and signal
// the receive event.
//
// Environment (read when the library first serves a call, and on "reset"):
//   RALVO_FAKE_D2XX_DEVICES  "description|serial|vvvv:pppp[|address]" entries separated by ";", or
//                            by line breaks when the text has any (then a serial may hold ";");
//                            ids in hex; an empty serial makes a device whose serial cannot be read
//   RALVO_FAKE_D2XX_OMIT     function names the library pretends not to export (read at lookup time)
//   RALVO_FAKE_D2XX_FAIL     "FT_Name=status,..." functions that fail with that status
// Test controls: RalvoFakeD2xx_Control(command) and RalvoFakeD2xx_Query(what, out, size), see below.

#include "u_FTD2XXLib.h"
#include "u_SimModule.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One simulated device: how it shows up in the listing calls, whether it is plugged in, its
// module, and the state of an open session. handle is non-null exactly while the device is open.
// OpenDevice and Impl_FT_Close both reset rx, event and mask, so nothing from one session reaches
// the next.
struct TFakeDevice {
    QString description;
    QString serial;
    uint32_t id = 0;
    uint32_t locId = 0;
    bool present = true;
    // Owned by the device and created once in Configure; opening and closing leave it alone, so
    // module outputs and request counts survive a reopen.
    std::unique_ptr<TSimModule> module;
    // Holds written bytes until a whole request frame has arrived; a partial frame waits here
    // between writes. OpenDevice and a TX purge empty it.
    TSimFrameSplitter splitter;
    // Bytes waiting for FT_Read, in arrival order: frame answers, automatic messages and injected
    // bytes.
    QByteArray rx;
    FT_HANDLE handle = nullptr;
    // Set by FT_SetEventNotification. Signal fires it only when mask has FT_EVENT_RXCHAR;
    // unplugging fires it whatever the mask.
    TFTEventHandle* event = nullptr;
    FT_DWORD mask = 0;
    // Line settings are only stored; the bytes exchanged with the module do not depend on them.
    // RalvoFakeD2xx_Query reads baud, bits, dtr and rts back.
    uint32_t baud = 9600;
    uint8_t bits = 8, stopBits = 0, parity = 0;
    bool dtr = false, rts = false;
};

// All entry points take lock before touching this state. The mutex is recursive because
// Impl_FT_GetDeviceInfoList calls Impl_FT_GetDeviceInfoDetail, which locks again on the same
// thread.
struct TFakeState {
    std::recursive_mutex lock; // guards everything below
    // Stays false until the first Configure. Every entry point configures on demand, so the
    // environment is read at the first call made.
    bool ready = false;
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    // FT_Open and FT_GetDeviceInfoDetail index through this snapshot, so their numbering stays as
    // of the last FT_CreateDeviceInfoList even if devices are unplugged later. Configure fills it
    // with every device in entry order.
    std::vector<int> list; // the device list as last created: indices into devices
    // Function name to injected status; Enter returns it instead of running the call.
    std::map<std::string, FT_STATUS> failures;
    // Calls per function name since the last Configure, including calls that were failed on
    // purpose.
    std::map<std::string, int> calls;
    // Handles are increasing integers cast to FT_HANDLE. Configure does not reset the counter, so
    // a handle from an earlier session or from before a reset never matches a device opened later.
    uintptr_t nextHandle = 0x1000;
};

// A function-local static, built on first use by whichever entry point comes first; C++ makes that
// construction thread-safe.
TFakeState& S() {
    static TFakeState s;
    return s;
}

// Used when RALVO_FAKE_D2XX_DEVICES is unset. The last entry has a fourth field that sets its
// module address to 50.
const char* const kDefaultDevices = "RALVO USB 8/8|RLV00001|0403:6001;"
                                    "USB <-> Serial Converter|FT5XK3RJ|0403:6001;"
                                    "RALVO USB 4/4|RLV00002|0403:6015|50";

// Rebuilds everything from the environment. All devices are dropped, so handles opened before no
// longer match (ByHandle returns null). Failures and call counts are cleared, but nextHandle keeps
// counting.
void Configure(TFakeState& s) {
    for (auto& d : s.devices)
        if (d->event) d->event = nullptr;
    s.devices.clear();
    s.list.clear();
    s.failures.clear();
    s.calls.clear();

    const char* env = std::getenv("RALVO_FAKE_D2XX_DEVICES");
    const QString spec = QString::fromUtf8(env ? env : kDefaultDevices);
    int n = 0;
    // A line break anywhere switches the separator to line breaks, so a serial containing ";" can
    // be described.
    const QChar separator = spec.contains(QLatin1Char('\n')) ? QLatin1Char('\n') : QLatin1Char(';');
    for (const QString& entry : spec.split(separator, Qt::SkipEmptyParts)) {
        // Fields are description|serial|ids|address. QStringList::value yields an empty string for
        // a field that is not there, so the entry "X" makes a device with no serial.
        const QStringList f = entry.split(QLatin1Char('|'));
        auto d = std::make_unique<TFakeDevice>();
        d->description = f.value(0);
        d->serial = f.value(1);
        // When the ids field is missing, the default "0403:6001" is used.
        const QStringList ids = f.value(2, QStringLiteral("0403:6001")).split(QLatin1Char(':'));
        // Both halves are read as hex and packed into one value: "0403:6015" gives 0x0403 << 16 |
        // 0x6015 = 0x04036015. A part that is not hex reads as 0.
        d->id = (ids.value(0).toUInt(nullptr, 16) << 16) | (ids.value(1).toUInt(nullptr, 16) & 0xFFFF);
        // Location ids follow entry order starting at 0x101, so the third entry gets 0x103.
        // FT_OpenEx by location compares against this value.
        d->locId = 0x100 + uint32_t(++n);
        TSimOptions o;
        // The optional address is decimal, so "50" sets address 50.
        if (f.size() > 3) o.address = uint8_t(f[3].toUInt());
        // Only descriptions containing "RALVO" give the module a type text, built from the
        // description and a fixed suffix.
        if (d->description.contains(QLatin1String("RALVO")))
            o.typeText = d->description + QStringLiteral("; v0102.03.04; f97; t1");
        d->module = std::make_unique<TSimModule>(o);
        // The first list covers every device, as if FT_CreateDeviceInfoList had run with all of
        // them present.
        s.list.push_back(int(s.devices.size()));
        s.devices.push_back(std::move(d));
    }

    const char* fail = std::getenv("RALVO_FAKE_D2XX_FAIL");
    // RALVO_FAKE_D2XX_FAIL is read as comma-separated name=status pairs with a decimal status. A
    // pair with no "=" or with status 0 is stored as 0, and Enter treats 0 as "proceed".
    for (const QString& item :
         QString::fromUtf8(fail ? fail : "").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList kv = item.split(QLatin1Char('='));
        s.failures[kv.value(0).trimmed().toStdString()] = FT_STATUS(kv.value(1).toUInt());
    }
    // ready is set only after the devices and failures are in place.
    s.ready = true;
}

// Counts the call and answers an injected failure; 0 lets the call proceed.
FT_STATUS Enter(TFakeState& s, const char* name) {
    // This lazy Configure is how every FT_ call sees the environment on first use.
    if (!s.ready) Configure(s);
    // The call is counted before any injected failure is applied, so the "calls" query also counts
    // failed attempts.
    ++s.calls[name];
    auto it = s.failures.find(name);
    return it == s.failures.end() ? FT_OK : it->second;
}

// A null handle never matches. A closed device has its handle cleared, so a handle used after
// close gives FT_INVALID_HANDLE.
TFakeDevice* ByHandle(TFakeState& s, FT_HANDLE h) {
    if (!h) return nullptr;
    for (auto& d : s.devices)
        if (d->handle == h) return d.get();
    return nullptr;
}

// Takes the first device with that serial; later devices with the same serial cannot be reached
// through the test controls.
TFakeDevice* BySerial(TFakeState& s, const QString& serial) {
    for (auto& d : s.devices)
        if (d->serial == serial) return d.get();
    return nullptr;
}

// Fires the event only when one is registered and its mask asks for received characters.
void Signal(TFakeDevice& d) {
    if (d.event && (d.mask & FT_EVENT_RXCHAR)) FTSignalEvent(d.event);
}

// size counts the terminator: with size 16 and a 20-byte UTF-8 text, 15 bytes and a NUL are
// written.
void CopyText(void* dst, const QString& text, int size) {
    if (!dst) return;
    const QByteArray b = text.toUtf8().left(size - 1);
    std::memcpy(dst, b.constData(), size_t(b.size()));
    static_cast<char*>(dst)[b.size()] = 0;
}

// *h is cleared first, so every failure leaves the caller with a null handle.
FT_STATUS OpenDevice(TFakeState& s, TFakeDevice* d, FT_HANDLE* h) {
    if (!h) return FT_INVALID_PARAMETER;
    *h = nullptr;
    if (!d || !d->present) return FT_DEVICE_NOT_FOUND;
    // A second open of an open device is refused, not shared.
    if (d->handle) return FT_DEVICE_NOT_OPENED; // in use
    d->handle = reinterpret_cast<FT_HANDLE>(s.nextHandle++);
    // Each session starts empty: no queued replies, no partial frame, no notification.
    d->rx.clear();
    d->splitter = TSimFrameSplitter();
    d->event = nullptr;
    d->mask = 0;
    *h = d->handle;
    return FT_OK;
}

// The common start of every call on an open device.
#define FAKE_DEVICE_CALL(name)                                                                               \
    TFakeState& s = S();                                                                                     \
    std::lock_guard g(s.lock);                                                                               \
    if (const FT_STATUS injected = Enter(s, name)) return injected;                                          \
    TFakeDevice* d = ByHandle(s, h);                                                                         \
    if (!d) return FT_INVALID_HANDLE;                                                                        \
    if (!d->present) return FT_IO_ERROR

// Splits the written bytes into frames and queues the module's answer to each complete one. It
// then ticks the module once and queues its automatic messages. written is always count, even when
// a frame is still incomplete.
FT_STATUS Impl_FT_Write(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* written) {
    FAKE_DEVICE_CALL("FT_Write");
    if (!written || (!buffer && count)) return FT_INVALID_PARAMETER;
    // The queue size before the write shows whether anything new arrived, and only then is the
    // event signalled.
    const qsizetype before = d->rx.size();
    for (const QByteArray& frame : d->splitter.Push(QByteArray(static_cast<const char*>(buffer), count)))
        d->rx += d->module->HandleFrame(frame);
    d->module->Tick();
    d->rx += d->module->TakeAutoMessages();
    *written = count;
    if (d->rx.size() > before) Signal(*d);
    return FT_OK;
}

// Never waits: it copies at most count queued bytes, removes them, and returns FT_OK with 0 read
// when the queue is empty. Timeouts set by FT_SetTimeouts play no part.
FT_STATUS Impl_FT_Read(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* read) {
    FAKE_DEVICE_CALL("FT_Read");
    if (!read || (!buffer && count)) return FT_INVALID_PARAMETER;
    const FT_DWORD n = std::min<FT_DWORD>(count, FT_DWORD(d->rx.size()));
    std::memcpy(buffer, d->rx.constData(), n);
    d->rx.remove(0, n);
    *read = n;
    return FT_OK;
}

// Reports the number of bytes FT_Read would return now.
FT_STATUS Impl_FT_GetQueueStatus(FT_HANDLE h, FT_DWORD* rxBytes) {
    FAKE_DEVICE_CALL("FT_GetQueueStatus");
    if (!rxBytes) return FT_INVALID_PARAMETER;
    *rxBytes = FT_DWORD(d->rx.size());
    return FT_OK;
}

// deviceNumber indexes the snapshot, not all devices. If device 0 was absent at the last
// FT_CreateDeviceInfoList, number 0 opens device 1.
FT_STATUS Impl_FT_Open(int deviceNumber, FT_HANDLE* h) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_Open")) return injected;
    if (deviceNumber < 0 || deviceNumber >= int(s.list.size())) return FT_DEVICE_NOT_FOUND;
    return OpenDevice(s, s.devices[s.list[deviceNumber]].get(), h);
}

// The meaning of arg depends on flags, checked in order: serial number and description are UTF-8
// strings, while for location the pointer value itself is the id. A device with no serial never
// matches by serial. Absent devices are skipped. The first match is opened even if it is in use,
// which returns FT_DEVICE_NOT_OPENED instead of trying later matches.
FT_STATUS Impl_FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* h) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_OpenEx")) return injected;
    if (!arg) return FT_INVALID_PARAMETER;
    for (auto& d : s.devices) {
        if (!d->present) continue;
        bool match = false;
        if (flags & FT_OPEN_BY_SERIAL_NUMBER)
            match = !d->serial.isEmpty() && d->serial == QString::fromUtf8(static_cast<const char*>(arg));
        else if (flags & FT_OPEN_BY_DESCRIPTION)
            match = d->description == QString::fromUtf8(static_cast<const char*>(arg));
        else if (flags & FT_OPEN_BY_LOCATION)
            match = d->locId == FT_DWORD(reinterpret_cast<uintptr_t>(arg));
        if (match) return OpenDevice(s, d.get(), h);
    }
    return FT_DEVICE_NOT_FOUND;
}

// Skips the presence check of FAKE_DEVICE_CALL, so an unplugged device can still be closed. The
// splitter is left as it is, and the next OpenDevice resets it.
FT_STATUS Impl_FT_Close(FT_HANDLE h) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_Close")) return injected;
    TFakeDevice* d = ByHandle(s, h);
    if (!d) return FT_INVALID_HANDLE;
    d->handle = nullptr; // an unplugged device closes fine: the handle is simply released
    d->event = nullptr;
    d->mask = 0;
    d->rx.clear();
    return FT_OK;
}

FT_STATUS Impl_FT_SetBaudRate(FT_HANDLE h, FT_DWORD rate) {
    FAKE_DEVICE_CALL("FT_SetBaudRate");
    // Accepts rates from 1 to 3000000.
    if (rate == 0 || rate > 3000000) return FT_INVALID_BAUD_RATE;
    d->baud = rate;
    return FT_OK;
}

FT_STATUS Impl_FT_SetDataCharacteristics(FT_HANDLE h, uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    FAKE_DEVICE_CALL("FT_SetDataCharacteristics");
    // Only the word length is checked; stop bits and parity are stored as given.
    if (wordLength != 7 && wordLength != 8) return FT_INVALID_PARAMETER;
    d->bits = wordLength;
    d->stopBits = stopBits;
    d->parity = parity;
    return FT_OK;
}

// Like the other no-op calls, this still counts the call and honours injected failures, bad
// handles and unplugged devices.
FT_STATUS Impl_FT_SetFlowControl(FT_HANDLE h, uint16_t, uint8_t, uint8_t) {
    FAKE_DEVICE_CALL("FT_SetFlowControl");
    return FT_OK;
}

FT_STATUS Impl_FT_ResetDevice(FT_HANDLE h) {
    FAKE_DEVICE_CALL("FT_ResetDevice");
    return FT_OK;
}

FT_STATUS Impl_FT_SetDtr(FT_HANDLE h) {
    FAKE_DEVICE_CALL("FT_SetDtr");
    d->dtr = true;
    return FT_OK;
}

FT_STATUS Impl_FT_ClrDtr(FT_HANDLE h) {
    FAKE_DEVICE_CALL("FT_ClrDtr");
    d->dtr = false;
    return FT_OK;
}

FT_STATUS Impl_FT_SetRts(FT_HANDLE h) {
    FAKE_DEVICE_CALL("FT_SetRts");
    d->rts = true;
    return FT_OK;
}

FT_STATUS Impl_FT_ClrRts(FT_HANDLE h) {
    FAKE_DEVICE_CALL("FT_ClrRts");
    d->rts = false;
    return FT_OK;
}

FT_STATUS Impl_FT_GetModemStatus(FT_HANDLE h, FT_DWORD* status) {
    FAKE_DEVICE_CALL("FT_GetModemStatus");
    if (!status) return FT_INVALID_PARAMETER;
    *status = 0x30; // CTS and DSR on
    return FT_OK;
}

FT_STATUS Impl_FT_SetChars(FT_HANDLE h, uint8_t, uint8_t, uint8_t, uint8_t) {
    FAKE_DEVICE_CALL("FT_SetChars");
    return FT_OK;
}

FT_STATUS Impl_FT_Purge(FT_HANDLE h, FT_DWORD mask) {
    FAKE_DEVICE_CALL("FT_Purge");
    // Writes are answered at once, so the only transmit-side data is the partial frame in the
    // splitter, which a TX purge drops.
    if (mask & FT_PURGE_RX) d->rx.clear();
    if (mask & FT_PURGE_TX) d->splitter = TSimFrameSplitter();
    return FT_OK;
}

FT_STATUS Impl_FT_SetTimeouts(FT_HANDLE h, FT_DWORD, FT_DWORD) {
    FAKE_DEVICE_CALL("FT_SetTimeouts");
    return FT_OK;
}

// Replaces any earlier registration. The event pointer is kept but not owned, and it is dropped on
// close and on reopen.
FT_STATUS Impl_FT_SetEventNotification(FT_HANDLE h, FT_DWORD mask, void* event) {
    FAKE_DEVICE_CALL("FT_SetEventNotification");
    d->mask = mask;
    d->event = static_cast<TFTEventHandle*>(event);
    return FT_OK;
}

FT_STATUS Impl_FT_EraseEE(FT_HANDLE h) {
    FAKE_DEVICE_CALL("FT_EraseEE");
    return FT_OK;
}

// Takes a new snapshot of the devices present now. count is optional.
FT_STATUS Impl_FT_CreateDeviceInfoList(FT_DWORD* count) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_CreateDeviceInfoList")) return injected;
    s.list.clear();
    for (int i = 0; i < int(s.devices.size()); ++i)
        if (s.devices[i]->present) s.list.push_back(i);
    if (count) *count = FT_DWORD(s.list.size());
    return FT_OK;
}

// Works on the snapshot, so it can still describe a device unplugged since. Any null output
// pointer is skipped. flags carries only the opened bit.
FT_STATUS Impl_FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                      FT_DWORD* locId, void* serialNumber, void* description, FT_HANDLE* h) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_GetDeviceInfoDetail")) return injected;
    if (index >= s.list.size()) return FT_DEVICE_NOT_FOUND;
    const TFakeDevice& d = *s.devices[s.list[index]];
    if (flags) *flags = d.handle ? FT_FLAGS_OPENED : 0;
    if (type) *type = 5;
    if (id) *id = d.id;
    if (locId) *locId = d.locId;
    CopyText(serialNumber, d.serial, kFTSerialSize);
    CopyText(description, d.description, kFTDescriptionSize);
    if (h) *h = d.handle;
    return FT_OK;
}

// Fills one node per snapshot entry, so list must have room for the count from the last
// FT_CreateDeviceInfoList. Each node goes through Impl_FT_GetDeviceInfoDetail, which re-enters the
// lock, counts as its own call, and has its status left unchecked here.
FT_STATUS Impl_FT_GetDeviceInfoList(TFTDeviceListNode* list, FT_DWORD* count) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_GetDeviceInfoList")) return injected;
    if (!list || !count) return FT_INVALID_PARAMETER;
    for (size_t i = 0; i < s.list.size(); ++i) {
        TFTDeviceListNode& n = list[i];
        Impl_FT_GetDeviceInfoDetail(FT_DWORD(i), &n.flags, &n.type, &n.id, &n.locId, n.serialNumber,
                                    n.description, &n.handle);
    }
    *count = FT_DWORD(s.list.size());
    return FT_OK;
}

// Unlike FT_Open, this works on the devices present now, not on the snapshot. Texts are
// descriptions when FT_OPEN_BY_DESCRIPTION is set, else serials. Modes are tried in order: number
// only, by index, then all.
FT_STATUS Impl_FT_ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    if (const FT_STATUS injected = Enter(s, "FT_ListDevices")) return injected;
    std::vector<TFakeDevice*> present;
    for (auto& d : s.devices)
        if (d->present) present.push_back(d.get());
    auto textOf = [flags](const TFakeDevice* d) {
        return flags & FT_OPEN_BY_DESCRIPTION ? d->description : d->serial;
    };
    if (flags & FT_LIST_NUMBER_ONLY) {
        if (!arg1) return FT_INVALID_PARAMETER;
        *static_cast<FT_DWORD*>(arg1) = FT_DWORD(present.size());
        return FT_OK;
    }
    if (flags & FT_LIST_BY_INDEX) {
        // For FT_LIST_BY_INDEX the index travels in arg1's pointer value.
        const auto index = size_t(reinterpret_cast<uintptr_t>(arg1));
        if (index >= present.size()) return FT_DEVICE_NOT_FOUND;
        if (!arg2) return FT_INVALID_PARAMETER;
        // With FT_OPEN_BY_LOCATION the location id is written as a number instead of text.
        if (flags & FT_OPEN_BY_LOCATION)
            *static_cast<FT_DWORD*>(arg2) = present[index]->locId;
        else
            CopyText(arg2, textOf(present[index]), kFTDescriptionSize);
        return FT_OK;
    }
    if (flags & FT_LIST_ALL) {
        if (!arg1 || !arg2) return FT_INVALID_PARAMETER;
        auto** buffers = static_cast<char**>(arg1);
        // Stops at the first null buffer pointer, so the caller's array may be null-terminated.
        // The count written still covers all present devices.
        for (size_t i = 0; i < present.size() && buffers[i]; ++i)
            CopyText(buffers[i], textOf(present[i]), kFTDescriptionSize);
        *static_cast<FT_DWORD*>(arg2) = FT_DWORD(present.size());
        return FT_OK;
    }
    // A call with none of the three list modes is rejected.
    return FT_INVALID_PARAMETER;
}

// True when RALVO_FAKE_D2XX_OMIT lists the name. Runs inside the symbol
// look-up, so it keeps to plain C.
bool Omitted(const char* name) {
    // The variable is read at every lookup, so a change affects symbols resolved afterwards.
    const char* list = std::getenv("RALVO_FAKE_D2XX_OMIT");
    if (!list) return false;
    const size_t len = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += len) {
        // A match counts only as a whole item bounded by the text's ends, a comma, a space or a
        // semicolon, so "FT_Open" does not match inside "FT_OpenEx".
        const bool startOk = p == list || std::strchr(", ;", p[-1]);
        const bool endOk = p[len] == 0 || std::strchr(", ;", p[len]);
        if (startOk && endOk) return true;
    }
    return false;
}

} // namespace

// Each FT_ function is an indirect symbol: its resolver runs when the loader
// looks the name up, and answers "no such function" for omitted names.
#define FAKE_EXPORT(name, params)                                                                            \
    extern "C" __attribute__((visibility("default"))) decltype(&Impl_##name) resolve_##name() {              \
        return Omitted(#name) ? nullptr : &Impl_##name;                                                      \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"), ifunc("resolve_" #name))) FT_STATUS name params;

// The parameter lists here repeat the Impl_ signatures, while the resolver's return type comes
// from the Impl_ function, so the two must be kept in step by hand. Only functions listed here can
// be resolved.
FAKE_EXPORT(FT_Write, (FT_HANDLE, void*, FT_DWORD, FT_DWORD*))
FAKE_EXPORT(FT_Open, (int, FT_HANDLE*))
FAKE_EXPORT(FT_Close, (FT_HANDLE))
FAKE_EXPORT(FT_Read, (FT_HANDLE, void*, FT_DWORD, FT_DWORD*))
FAKE_EXPORT(FT_SetBaudRate, (FT_HANDLE, FT_DWORD))
FAKE_EXPORT(FT_SetDataCharacteristics, (FT_HANDLE, uint8_t, uint8_t, uint8_t))
FAKE_EXPORT(FT_SetFlowControl, (FT_HANDLE, uint16_t, uint8_t, uint8_t))
FAKE_EXPORT(FT_ResetDevice, (FT_HANDLE))
FAKE_EXPORT(FT_SetDtr, (FT_HANDLE))
FAKE_EXPORT(FT_ClrDtr, (FT_HANDLE))
FAKE_EXPORT(FT_SetRts, (FT_HANDLE))
FAKE_EXPORT(FT_ClrRts, (FT_HANDLE))
FAKE_EXPORT(FT_GetModemStatus, (FT_HANDLE, FT_DWORD*))
FAKE_EXPORT(FT_SetChars, (FT_HANDLE, uint8_t, uint8_t, uint8_t, uint8_t))
FAKE_EXPORT(FT_Purge, (FT_HANDLE, FT_DWORD))
FAKE_EXPORT(FT_SetTimeouts, (FT_HANDLE, FT_DWORD, FT_DWORD))
FAKE_EXPORT(FT_GetQueueStatus, (FT_HANDLE, FT_DWORD*))
FAKE_EXPORT(FT_ListDevices, (void*, void*, FT_DWORD))
FAKE_EXPORT(FT_OpenEx, (void*, FT_DWORD, FT_HANDLE*))
FAKE_EXPORT(FT_GetDeviceInfoList, (TFTDeviceListNode*, FT_DWORD*))
FAKE_EXPORT(FT_CreateDeviceInfoList, (FT_DWORD*))
FAKE_EXPORT(FT_GetDeviceInfoDetail,
            (FT_DWORD, FT_DWORD*, FT_DWORD*, FT_DWORD*, FT_DWORD*, void*, void*, FT_HANDLE*))
FAKE_EXPORT(FT_SetEventNotification, (FT_HANDLE, FT_DWORD, void*))
FAKE_EXPORT(FT_EraseEE, (FT_HANDLE))

// Test controls; 0 on success, -1 for an unknown command or device.
//   reset                       read the environment again, close everything
//   fail FT_Name status         make a function answer status (0 heals it)
//   unplug serial / plug serial the device leaves (its calls give an I/O error) or returns
//   inject serial hexbytes      bytes arrive from the device
//   input serial n 0|1          the module's input n changes
extern "C" __attribute__((visibility("default"))) int RalvoFakeD2xx_Control(const char* command) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    // The controls share the lazy set-up, so a test can call them before any FT_ function.
    if (!s.ready) Configure(s);
    const QStringList w = QString::fromUtf8(command).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = w.value(0);
    // Re-reading the environment drops all devices, which also invalidates every open handle.
    if (verb == QLatin1String("reset")) {
        Configure(s);
        return 0;
    }
    // The status is decimal; 0 removes the entry. Any name is accepted, including one that nothing
    // calls.
    if (verb == QLatin1String("fail") && w.size() == 3) {
        const FT_STATUS status = w[2].toUInt();
        if (status)
            s.failures[w[1].toStdString()] = status;
        else
            s.failures.erase(w[1].toStdString());
        return 0;
    }
    // Every remaining command needs a known serial as its second word. An unknown serial gives -1
    // before the verb is even looked at.
    TFakeDevice* d = BySerial(s, w.value(1));
    if (!d) return -1;
    if (verb == QLatin1String("unplug") || verb == QLatin1String("plug")) {
        // The handle stays open. While a device is out, calls through FAKE_DEVICE_CALL return
        // FT_IO_ERROR, and listing and FT_OpenEx skip it.
        d->present = verb == QLatin1String("plug");
        if (!d->present && d->event) FTSignalEvent(d->event); // the reader looks and finds the error
        return 0;
    }
    if (verb == QLatin1String("inject") && w.size() == 3) {
        // Bytes are queued even when the device is not open; the next OpenDevice clears them.
        d->rx += QByteArray::fromHex(w[2].toLatin1());
        Signal(*d);
        return 0;
    }
    if (verb == QLatin1String("input") && w.size() == 4) {
        // Automatic messages are always taken from the module but queued only while a handle is
        // open, so messages caused while closed are dropped.
        d->module->SetInput(w[2].toInt(), w[3].toInt() != 0);
        const QByteArray auto_ = d->module->TakeAutoMessages();
        if (!auto_.isEmpty() && d->handle) {
            d->rx += auto_;
            Signal(*d);
        }
        return 0;
    }
    return -1;
}

// Test queries: the answer as decimal text in out; its length, or -1.
//   calls FT_Name       how often the function was called since reset
//   baud|bits|dtr|rts|open|notify|queued serial
//   output serial n     the module's output n (1 = on)
//   requests serial     requests the module received
extern "C" __attribute__((visibility("default"))) int RalvoFakeD2xx_Query(const char* what, char* out,
                                                                          int size) {
    TFakeState& s = S();
    std::lock_guard g(s.lock);
    // Queries also configure on demand, so "calls" gives 0 before any use instead of failing.
    if (!s.ready) Configure(s);
    const QStringList w = QString::fromUtf8(what).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = w.value(0);
    long long value = 0;
    if (verb == QLatin1String("calls")) {
        auto it = s.calls.find(w.value(1).toStdString());
        value = it == s.calls.end() ? 0 : it->second;
    } else {
        TFakeDevice* d = BySerial(s, w.value(1));
        if (!d) return -1;
        if (verb == QLatin1String("baud"))
            value = d->baud;
        else if (verb == QLatin1String("bits"))
            value = d->bits;
        else if (verb == QLatin1String("dtr"))
            value = d->dtr;
        else if (verb == QLatin1String("rts"))
            value = d->rts;
        else if (verb == QLatin1String("open"))
            value = d->handle != nullptr;
        else if (verb == QLatin1String("notify"))
            value = d->event != nullptr ? d->mask : 0;
        else if (verb == QLatin1String("queued"))
            value = d->rx.size();
        else if (verb == QLatin1String("output"))
            value = d->module->Output(w.value(2).toInt());
        else if (verb == QLatin1String("requests"))
            value = d->module->RequestCount();
        else
            return -1;
    }
    // out must hold the digits plus a NUL: 9600 needs size 5 or more, otherwise -1 and nothing is
    // written.
    const QByteArray text = QByteArray::number(value);
    if (!out || size <= text.size()) return -1;
    std::memcpy(out, text.constData(), size_t(text.size()) + 1);
    return int(text.size());
}
