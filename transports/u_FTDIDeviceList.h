#pragma once
// The FTDI device list: helpers for the new-connection dialog, the search
// that turns connection-string keys into a device index, and the process-wide
// error state of these helpers.

#include "u_FTD2XXLib.h"

class TParamSet;

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

// Error codes of the helpers; a failed library status S is kFTErrStatusBase + S.
enum : uint32_t {
    kFTErrDllNotLoaded = 0x20000000,
    kFTErrUndefined = 0x20000001,
    kFTErrException = 0x20000002,
    kFTErrApi = 0x20000003,
    kFTErrBufferSize = 0x20000004,
    kFTErrInvalidHandle = 0x20000005,
    kFTErrBadConnectionString = 0x20000006,
    kFTErrIndexOutOfBand = 0x20000007,
    kFTErrDataNotAvailable = 0x20000008,
    kFTErrInvalidParameters = 0x20000009,
    kFTErrDeviceNotAvailable = 0x20000010,
    kFTErrNoResponse = 0x20000011,
    kFTErrConnectionFailure = 0x20000012,
    kFTErrNotSupported = 0x20000013,
    kFTErrNotSuccessful = 0x20000014,
    kFTErrLibraryMissing = 0x20000015,
    kFTErrCritical = 0x20000016,
    kFTErrStatusBase = 0x20000064,
};

// Texts of the device search.
inline QString FTTextLibraryNotLoaded() {
    return QStringLiteral("Library ftd2xx.dll was not loaded.");
}
inline QString FTTextIndexDoesNotExist() {
    return QStringLiteral("FTD device index doesn't exists.");
}
inline QString FTTextDeviceNotFound() {
    return QStringLiteral("FTD device not found.");
}

// The error state (one per process). A code without a text takes the code's own text.
void FTClearError();
void FTSetError(uint32_t code, const QString& text = {});
void FTSetStatusError(FT_STATUS status);
uint32_t FTLastError();
QString FTLastErrorText();
QString FTErrorText(uint32_t code);

// Number of devices, or -1 with the error state set.
int FTDeviceCount();
// Any pointer may be null. False (error state set) when the device cannot be
// read or has no serial number.
bool FTDeviceInfo(int index, uint32_t* flags, uint32_t* type, uint32_t* id, uint32_t* location,
                  QString* serial, QString* description);
// Zero-terminated copies into buffer. With no buffer, or one shorter than the
// text, length receives the needed size (text length + 1); a short buffer is
// error kFTErrBufferSize.
bool FTDeviceSerialNumber(int index, char* buffer, int& length);
bool FTDeviceDescription(int index, char* buffer, int& length);

// The first device from startIndex upward that passes every given filter:
// serial equal (ignoring case), description contained (ignoring case), vendor
// id = high 16 bits of the device id, product id = low 16 bits.
bool FindFTDevice(int startIndex, const std::optional<QString>& serial,
                  const std::optional<QString>& description, std::optional<int> vid, std::optional<int> pid,
                  int& index);

// Reads one connection-string key (names without regard to case); false when absent.
using TFTParamLookup = std::function<bool(const QString& key, QString& value)>;

// The device index for the keys INDEX, DEVICE, SERIAL_NUMBER, VID and PID.
// Throws ERalvoError with the search's message ("Library ftd2xx.dll was not
// loaded.", "FTD device index doesn't exists.", "FTD device not found." or the
// library error text), EConvertError for a number that does not convert.
int FTFindDeviceIndex(const TFTParamLookup& find);
// The same for a parsed connection string.
int FTFindDeviceIndex(const TParamSet& params);
