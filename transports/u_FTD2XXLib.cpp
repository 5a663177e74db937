/*
 * Loads the D2XX functions once, on first use, into a shared table and wraps each one in
 * FTD2XXCall so that a function that was not found returns kFTFunctionMissing. kEntries pairs each
 * exported name with a setter for its table member and is handed out through FTD2XXEntries.
 * FTPlatformLoad fills the table, the list of missing names and the source under one lock, guarded
 * by an atomic flag. FTReloadLibrary unloads and loads again on demand.
 */
#include "u_FTD2XXLib.h"

#include <atomic>
#include <mutex>

namespace {

// The capture-less lambda converts to a plain function pointer. It casts the found address to the
// exact type of the named member.
#define FT_ENTRY(exported, member)                                                                           \
    {                                                                                                        \
        exported, [](TFTD2XXFunctions& t, void* address) {                                                   \
            t.member = reinterpret_cast<decltype(TFTD2XXFunctions::member)>(address);                        \
        }                                                                                                    \
    }

// FT_ListDevices appears three times because the single exported function serves three table
// members, one per argument shape. Each of them receives the same address.
const TFTD2XXEntry kEntries[] = {
    FT_ENTRY("FT_Write", Write),
    FT_ENTRY("FT_Open", Open),
    FT_ENTRY("FT_Close", Close),
    FT_ENTRY("FT_Read", Read),
    FT_ENTRY("FT_SetBaudRate", SetBaudRate),
    FT_ENTRY("FT_SetDataCharacteristics", SetDataCharacteristics),
    FT_ENTRY("FT_SetFlowControl", SetFlowControl),
    FT_ENTRY("FT_ResetDevice", ResetDevice),
    FT_ENTRY("FT_SetDtr", SetDtr),
    FT_ENTRY("FT_ClrDtr", ClrDtr),
    FT_ENTRY("FT_SetRts", SetRts),
    FT_ENTRY("FT_ClrRts", ClrRts),
    FT_ENTRY("FT_GetModemStatus", GetModemStatus),
    FT_ENTRY("FT_SetChars", SetChars),
    FT_ENTRY("FT_Purge", Purge),
    FT_ENTRY("FT_SetTimeouts", SetTimeouts),
    FT_ENTRY("FT_GetQueueStatus", GetQueueStatus),
    FT_ENTRY("FT_ListDevices", ListDevicesNumber),
    FT_ENTRY("FT_ListDevices", ListDevicesByIndex),
    FT_ENTRY("FT_ListDevices", ListDevicesAll),
    FT_ENTRY("FT_OpenEx", OpenEx),
    FT_ENTRY("FT_GetDeviceInfoList", GetDeviceInfoList),
    FT_ENTRY("FT_CreateDeviceInfoList", CreateDeviceInfoList),
    FT_ENTRY("FT_GetDeviceInfoDetail", GetDeviceInfoDetail),
    FT_ENTRY("FT_SetEventNotification", SetEventNotification),
    FT_ENTRY("FT_EraseEE", EraseEE),
};

#undef FT_ENTRY

struct TLoaderState {
    std::mutex lock; // guards loading and reloading
    std::atomic<bool> done{false};
    TFTD2XXFunctions table;
    QString missing = QStringLiteral("all functions");
    QString source;
};

TLoaderState& State() {
    static TLoaderState s;
    return s;
}

// Double-checked loading: the acquire load lets later callers skip the lock. The second check
// under the lock makes sure only one thread loads, and the release store publishes the filled
// table to readers on the fast path.
TLoaderState& Loaded() {
    TLoaderState& s = State();
    if (!s.done.load(std::memory_order_acquire)) {
        std::lock_guard g(s.lock);
        if (!s.done.load(std::memory_order_relaxed)) {
            // Earlier results are cleared first, so a load never mixes with leftovers.
            s.table = {};
            s.missing.clear();
            s.source.clear();
            FTPlatformLoad(s.table, s.missing, s.source);
            s.done.store(true, std::memory_order_release);
        }
    }
    return s;
}

} // namespace

const TFTD2XXEntry* FTD2XXEntries(int& count) {
    count = int(std::size(kEntries));
    return kEntries;
}

const TFTD2XXFunctions& FTD2XX() {
    return Loaded().table;
}

// True when FTPlatformLoad reported no missing names.
bool FTLibraryLoaded() {
    return Loaded().missing.isEmpty();
}

QString FTMissingFunctions() {
    return Loaded().missing;
}

QString FTLibrarySource() {
    return Loaded().source;
}

// Reloads whether or not a load happened before, but unloads only after an earlier load. done is
// true afterwards, so Loaded does not load a second time.
void FTReloadLibrary() {
    TLoaderState& s = State();
    std::lock_guard g(s.lock);
    if (s.done.load()) FTPlatformUnload();
    s.table = {};
    s.missing.clear();
    s.source.clear();
    FTPlatformLoad(s.table, s.missing, s.source);
    s.done.store(true, std::memory_order_release);
}

namespace FTD2XXCall {

// The pointer is copied once, so the null check and the call use the same value.
#define FT_CALL(member, ...)                                                                                 \
    const auto fn = FTD2XX().member;                                                                         \
    return fn ? fn(__VA_ARGS__) : kFTFunctionMissing

FT_STATUS Write(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* written) {
    FT_CALL(Write, h, buffer, count, written);
}
FT_STATUS Open(int deviceNumber, FT_HANDLE* h) {
    FT_CALL(Open, deviceNumber, h);
}
FT_STATUS Close(FT_HANDLE h) {
    FT_CALL(Close, h);
}
FT_STATUS Read(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* read) {
    FT_CALL(Read, h, buffer, count, read);
}
FT_STATUS SetBaudRate(FT_HANDLE h, FT_DWORD rate) {
    FT_CALL(SetBaudRate, h, rate);
}
FT_STATUS SetDataCharacteristics(FT_HANDLE h, uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    FT_CALL(SetDataCharacteristics, h, wordLength, stopBits, parity);
}
FT_STATUS SetFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff) {
    FT_CALL(SetFlowControl, h, flow, xon, xoff);
}
FT_STATUS ResetDevice(FT_HANDLE h) {
    FT_CALL(ResetDevice, h);
}
FT_STATUS SetDtr(FT_HANDLE h) {
    FT_CALL(SetDtr, h);
}
FT_STATUS ClrDtr(FT_HANDLE h) {
    FT_CALL(ClrDtr, h);
}
FT_STATUS SetRts(FT_HANDLE h) {
    FT_CALL(SetRts, h);
}
FT_STATUS ClrRts(FT_HANDLE h) {
    FT_CALL(ClrRts, h);
}
FT_STATUS GetModemStatus(FT_HANDLE h, FT_DWORD* status) {
    FT_CALL(GetModemStatus, h, status);
}
FT_STATUS SetChars(FT_HANDLE h, uint8_t eventChar, uint8_t eventEnabled, uint8_t errorChar,
                   uint8_t errorEnabled) {
    FT_CALL(SetChars, h, eventChar, eventEnabled, errorChar, errorEnabled);
}
FT_STATUS Purge(FT_HANDLE h, FT_DWORD mask) {
    FT_CALL(Purge, h, mask);
}
FT_STATUS SetTimeouts(FT_HANDLE h, FT_DWORD readMs, FT_DWORD writeMs) {
    FT_CALL(SetTimeouts, h, readMs, writeMs);
}
FT_STATUS GetQueueStatus(FT_HANDLE h, FT_DWORD* rxBytes) {
    FT_CALL(GetQueueStatus, h, rxBytes);
}
FT_STATUS ListDevicesNumber(FT_DWORD* count) {
    // The count comes back through arg1. arg2 is unused in this mode and passed as null.
    FT_CALL(ListDevicesNumber, count, nullptr, FT_LIST_NUMBER_ONLY);
}
FT_STATUS ListDevicesByIndex(FT_DWORD index, char* buffer, FT_DWORD flags) {
    // The index travels in the pointer value, which is how FT_ListDevices reads arg1 for
    // FT_LIST_BY_INDEX.
    FT_CALL(ListDevicesByIndex, reinterpret_cast<void*>(uintptr_t(index)), buffer, FT_LIST_BY_INDEX | flags);
}
FT_STATUS ListDevicesAll(char** buffers, FT_DWORD* count, FT_DWORD flags) {
    // FT_LIST_ALL is added to the caller's flags, so callers pass only the text selector, such as
    // FT_OPEN_BY_DESCRIPTION.
    FT_CALL(ListDevicesAll, buffers, count, FT_LIST_ALL | flags);
}
FT_STATUS OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* h) {
    FT_CALL(OpenEx, arg, flags, h);
}
FT_STATUS GetDeviceInfoList(TFTDeviceListNode* list, FT_DWORD* count) {
    FT_CALL(GetDeviceInfoList, list, count);
}
FT_STATUS CreateDeviceInfoList(FT_DWORD* count) {
    FT_CALL(CreateDeviceInfoList, count);
}
FT_STATUS GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id, FT_DWORD* locId,
                              void* serialNumber, void* description, FT_HANDLE* h) {
    FT_CALL(GetDeviceInfoDetail, index, flags, type, id, locId, serialNumber, description, h);
}
FT_STATUS SetEventNotification(FT_HANDLE h, FT_DWORD mask, void* event) {
    FT_CALL(SetEventNotification, h, mask, event);
}
FT_STATUS EraseEE(FT_HANDLE h) {
    FT_CALL(EraseEE, h);
}

#undef FT_CALL

} // namespace FTD2XXCall
