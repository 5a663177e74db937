#pragma once
// The FTDI D2XX library as this program uses it: our own declarations of its
// functions, the table of their addresses, the run-time loader and wrappers
// that answer 0xFFFF when a function is missing.

#include <QString>
#include <cstdint>
#include <pthread.h>

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;
using FT_DWORD = uint32_t;

// Statuses the program tells apart; anything else non-zero is a failure.
constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
constexpr FT_STATUS FT_OTHER_ERROR = 18;

// What a wrapper answers when the library lacks the function.
constexpr FT_STATUS kFTFunctionMissing = 0xFFFF;

constexpr FT_DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr FT_DWORD FT_OPEN_BY_DESCRIPTION = 2;
constexpr FT_DWORD FT_OPEN_BY_LOCATION = 4;
constexpr FT_DWORD FT_LIST_NUMBER_ONLY = 0x80000000u;
constexpr FT_DWORD FT_LIST_BY_INDEX = 0x40000000u;
constexpr FT_DWORD FT_LIST_ALL = 0x20000000u;
constexpr FT_DWORD FT_PURGE_RX = 1;
constexpr FT_DWORD FT_PURGE_TX = 2;
constexpr FT_DWORD FT_EVENT_RXCHAR = 1;
constexpr FT_DWORD FT_EVENT_MODEM_STATUS = 2;
constexpr FT_DWORD FT_FLAGS_OPENED = 1;
constexpr FT_DWORD FT_FLAGS_HISPEED = 2;
constexpr uint16_t FT_FLOW_NONE = 0x0000;
constexpr uint16_t FT_FLOW_RTS_CTS = 0x0100;
constexpr uint16_t FT_FLOW_XON_XOFF = 0x0400;
constexpr uint8_t FT_STOP_BITS_2 = 2;

// Sizes of the text fields in the device list.
constexpr int kFTSerialSize = 16;
constexpr int kFTDescriptionSize = 64;

// The receive event handed to FT_SetEventNotification. The library locks the
// mutex, sets `signalled` and signals the condition; the waiter resets it.
struct TFTEventHandle {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int signalled;
};

struct TFTDeviceListNode {
    FT_DWORD flags;
    FT_DWORD type;
    FT_DWORD id;
    FT_DWORD locId;
    char serialNumber[kFTSerialSize];
    char description[kFTDescriptionSize];
    FT_HANDLE handle;
};

extern "C" {
using PFT_Write = FT_STATUS (*)(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* written);
using PFT_Open = FT_STATUS (*)(int deviceNumber, FT_HANDLE* h);
using PFT_Close = FT_STATUS (*)(FT_HANDLE h);
using PFT_Read = FT_STATUS (*)(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* read);
using PFT_SetBaudRate = FT_STATUS (*)(FT_HANDLE h, FT_DWORD rate);
using PFT_SetDataCharacteristics = FT_STATUS (*)(FT_HANDLE h, uint8_t wordLength, uint8_t stopBits,
                                                 uint8_t parity);
using PFT_SetFlowControl = FT_STATUS (*)(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff);
using PFT_Handle = FT_STATUS (*)(FT_HANDLE h); // ResetDevice, SetDtr, ClrDtr, SetRts, ClrRts, EraseEE
using PFT_GetModemStatus = FT_STATUS (*)(FT_HANDLE h, FT_DWORD* status);
using PFT_SetChars = FT_STATUS (*)(FT_HANDLE h, uint8_t eventChar, uint8_t eventEnabled, uint8_t errorChar,
                                   uint8_t errorEnabled);
using PFT_Purge = FT_STATUS (*)(FT_HANDLE h, FT_DWORD mask);
using PFT_SetTimeouts = FT_STATUS (*)(FT_HANDLE h, FT_DWORD readMs, FT_DWORD writeMs);
using PFT_GetQueueStatus = FT_STATUS (*)(FT_HANDLE h, FT_DWORD* rxBytes);
using PFT_ListDevices = FT_STATUS (*)(void* arg1, void* arg2, FT_DWORD flags);
using PFT_OpenEx = FT_STATUS (*)(void* arg, FT_DWORD flags, FT_HANDLE* h);
using PFT_GetDeviceInfoList = FT_STATUS (*)(TFTDeviceListNode* list, FT_DWORD* count);
using PFT_CreateDeviceInfoList = FT_STATUS (*)(FT_DWORD* count);
using PFT_GetDeviceInfoDetail = FT_STATUS (*)(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                              FT_DWORD* locId, void* serialNumber, void* description,
                                              FT_HANDLE* h);
using PFT_SetEventNotification = FT_STATUS (*)(FT_HANDLE h, FT_DWORD mask, void* event);
}

// One address per function; an empty one means the library lacks it.
struct TFTD2XXFunctions {
    PFT_Write Write = nullptr;
    PFT_Open Open = nullptr;
    PFT_Close Close = nullptr;
    PFT_Read Read = nullptr;
    PFT_SetBaudRate SetBaudRate = nullptr;
    PFT_SetDataCharacteristics SetDataCharacteristics = nullptr;
    PFT_SetFlowControl SetFlowControl = nullptr;
    PFT_Handle ResetDevice = nullptr;
    PFT_Handle SetDtr = nullptr;
    PFT_Handle ClrDtr = nullptr;
    PFT_Handle SetRts = nullptr;
    PFT_Handle ClrRts = nullptr;
    PFT_GetModemStatus GetModemStatus = nullptr;
    PFT_SetChars SetChars = nullptr;
    PFT_Purge Purge = nullptr;
    PFT_SetTimeouts SetTimeouts = nullptr;
    PFT_GetQueueStatus GetQueueStatus = nullptr;
    // The same function in its three call forms: count only, one entry by index, all entries.
    PFT_ListDevices ListDevicesNumber = nullptr;
    PFT_ListDevices ListDevicesByIndex = nullptr;
    PFT_ListDevices ListDevicesAll = nullptr;
    PFT_OpenEx OpenEx = nullptr;
    PFT_GetDeviceInfoList GetDeviceInfoList = nullptr;
    PFT_CreateDeviceInfoList CreateDeviceInfoList = nullptr;
    PFT_GetDeviceInfoDetail GetDeviceInfoDetail = nullptr;
    PFT_SetEventNotification SetEventNotification = nullptr;
    PFT_Handle EraseEE = nullptr;
};

// One table entry: the exported name and the slot it fills. Kept in the order
// in which the loader looks the names up (and lists the missing ones).
struct TFTD2XXEntry {
    const char* name;
    void (*assign)(TFTD2XXFunctions& table, void* address);
};
const TFTD2XXEntry* FTD2XXEntries(int& count);

// Loads the library on first use. RALVO_FTD2XX names the file to load (the
// word "builtin" selects the built-in back end); without it the vendor's
// libftd2xx.so is tried, and when that is absent the built-in back end
// (sysfs + ttyUSB) takes over.
const TFTD2XXFunctions& FTD2XX();
// True when every function was found.
bool FTLibraryLoaded();
// The missing names, each followed by a carriage return; "all functions" when
// the file could not be loaded; empty when loaded.
QString FTMissingFunctions();
// What was loaded: the file name, "builtin", or empty.
QString FTLibrarySource();
// Drops the current table and loads again (for tests that change RALVO_FTD2XX).
void FTReloadLibrary();

// Platform part of the loader (u_FTD2XXLib_linux.cpp).
bool FTPlatformLoad(TFTD2XXFunctions& table, QString& missing, QString& source);
void FTPlatformUnload();

// Wrappers: 0xFFFF without a call when the function is missing, else the
// library's status.
namespace FTD2XXCall {
FT_STATUS Write(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* written);
FT_STATUS Open(int deviceNumber, FT_HANDLE* h);
FT_STATUS Close(FT_HANDLE h);
FT_STATUS Read(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* read);
FT_STATUS SetBaudRate(FT_HANDLE h, FT_DWORD rate);
FT_STATUS SetDataCharacteristics(FT_HANDLE h, uint8_t wordLength, uint8_t stopBits, uint8_t parity);
FT_STATUS SetFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff);
FT_STATUS ResetDevice(FT_HANDLE h);
FT_STATUS SetDtr(FT_HANDLE h);
FT_STATUS ClrDtr(FT_HANDLE h);
FT_STATUS SetRts(FT_HANDLE h);
FT_STATUS ClrRts(FT_HANDLE h);
FT_STATUS GetModemStatus(FT_HANDLE h, FT_DWORD* status);
FT_STATUS SetChars(FT_HANDLE h, uint8_t eventChar, uint8_t eventEnabled, uint8_t errorChar,
                   uint8_t errorEnabled);
FT_STATUS Purge(FT_HANDLE h, FT_DWORD mask);
FT_STATUS SetTimeouts(FT_HANDLE h, FT_DWORD readMs, FT_DWORD writeMs);
FT_STATUS GetQueueStatus(FT_HANDLE h, FT_DWORD* rxBytes);
FT_STATUS ListDevicesNumber(FT_DWORD* count);
FT_STATUS ListDevicesByIndex(FT_DWORD index, char* buffer, FT_DWORD flags);
FT_STATUS ListDevicesAll(char** buffers, FT_DWORD* count, FT_DWORD flags);
FT_STATUS OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* h);
FT_STATUS GetDeviceInfoList(TFTDeviceListNode* list, FT_DWORD* count);
FT_STATUS CreateDeviceInfoList(FT_DWORD* count);
FT_STATUS GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id, FT_DWORD* locId,
                              void* serialNumber, void* description, FT_HANDLE* h);
FT_STATUS SetEventNotification(FT_HANDLE h, FT_DWORD mask, void* event);
FT_STATUS EraseEE(FT_HANDLE h);
} // namespace FTD2XXCall

// Wakes whoever waits on a receive event; used by the back ends.
inline void FTSignalEvent(TFTEventHandle* ev) {
    if (!ev) return;
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = 1;
    pthread_cond_broadcast(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
}
