/*
 * Wraps the D2XX function table (FTD2XXCall) into device-count, device-detail and search helpers,
 * and keeps one process-wide error code and text behind g_errorLock. Each public helper first
 * clears that state, checks that the library is loaded, then calls the library. On failure it
 * records either a helper code or kFTErrStatusBase plus the library status, so callers read
 * FTLastError or FTLastErrorText after a false or -1 result. FTDeviceCount builds the device list
 * that GetDeviceInfoDetail later indexes, so counting comes before reading details. FindFTDevice
 * filters devices from a start index, and FTFindDeviceIndex turns connection-string keys into an
 * index, throwing with the stored error text when that fails.
 */
#include "u_FTDIDeviceList.h"

#include "u_Errors.h"
#include "u_ParamSet.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex g_errorLock; // guards the two fields below
// Zero means no error, and FTErrorText gives an empty text for it, so a cleared state reads as
// code 0 with an empty text.
uint32_t g_errorCode = 0;
QString g_errorText;

// Buffers larger than any text the library writes (16 and 64 bytes).
constexpr int kTextBuffer = 256;

// Records kFTErrLibraryMissing with the text that names the library rather than that code's
// generic text, so every helper that starts with this check reports the same message.
bool RequireLoaded() {
    if (FTLibraryLoaded()) return true;
    FTSetError(kFTErrLibraryMissing, FTTextLibraryNotLoaded());
    return false;
}

// Reads the serial number (which = 0) or description (which = 1) of one device.
bool DetailText(int index, int which, QByteArray& text) {
    // One library call fills both buffers even though only one text is kept; both are sized well
    // above what the library writes.
    char serial[kTextBuffer] = {};
    char description[kTextBuffer] = {};
    const FT_STATUS s = FTD2XXCall::GetDeviceInfoDetail(FT_DWORD(index), nullptr, nullptr, nullptr, nullptr,
                                                        serial, description, nullptr);
    if (s != FT_OK) {
        FTSetStatusError(s);
        return false;
    }
    // Forcing the last byte to zero keeps the QByteArray constructor from running past the buffer
    // should the library fill it completely.
    serial[kTextBuffer - 1] = description[kTextBuffer - 1] = 0;
    text = QByteArray(which == 0 ? serial : description);
    return true;
}

// Follows the size-query convention. For text "ABC" the needed size is 4. A null buffer gives
// length 4 and true; length 3 gives length 4, kFTErrBufferSize and false; length 8 copies four
// bytes and sets length to 4.
bool CopyOut(const QByteArray& text, char* buffer, int& length) {
    const int needed = int(text.size()) + 1;
    if (!buffer) {
        length = needed;
        return true;
    }
    if (length < needed) {
        length = needed;
        FTSetError(kFTErrBufferSize);
        return false;
    }
    std::memcpy(buffer, text.constData(), size_t(needed)); // with the terminating zero
    length = needed;
    return true;
}

// Decimal, or hexadecimal written $1F or 0x1F, with an optional sign.
int ToInteger(const QString& text) {
    // Worked cases: " -$1F " trims to "-$1F", drops the sign, drops "$" and parses "1F" in base 16
    // as 31, returning -31; "0x10" gives 16; "+12" gives 12.
    QString t = text.trimmed();
    bool negative = false;
    if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) {
        negative = t.startsWith(QLatin1Char('-'));
        t.remove(0, 1);
    }
    int base = 10;
    if (t.startsWith(QLatin1Char('$'))) {
        t.remove(0, 1);
        base = 16;
    } else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        t.remove(0, 2);
        base = 16;
    }
    // Requiring a letter or digit first rejects text that the prefixes left empty, such as "$" or
    // "-". It also rejects a second sign or a space after them, such as "--5" or "0x 1F".
    bool ok = !t.isEmpty() && t[0].isLetterOrNumber();
    const int v = ok ? t.toInt(&ok, base) : 0;
    // The message quotes the caller's untrimmed text.
    if (!ok) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return negative ? -v : v;
}

} // namespace

void FTClearError() {
    std::lock_guard g(g_errorLock);
    g_errorCode = 0;
    g_errorText.clear();
}

void FTSetError(uint32_t code, const QString& text) {
    std::lock_guard g(g_errorLock);
    g_errorCode = code;
    // An empty text takes the code's own text, so FTSetError(kFTErrBufferSize) stores "Need more
    // buffer size.".
    g_errorText = text.isEmpty() ? FTErrorText(code) : text;
}

void FTSetStatusError(FT_STATUS status) {
    // FT_OK leaves the state as it is. A failed status S is stored as kFTErrStatusBase + S.
    // FTErrorText has texts for six such sums; any other status reads as "Undefined error.".
    if (status != FT_OK) FTSetError(kFTErrStatusBase + status);
}

uint32_t FTLastError() {
    std::lock_guard g(g_errorLock);
    return g_errorCode;
}

QString FTLastErrorText() {
    std::lock_guard g(g_errorLock);
    return g_errorText;
}

QString FTErrorText(uint32_t code) {
    switch (code) {
    case 0:
        return {};
    case kFTErrDllNotLoaded:
        return QStringLiteral("FTD Dll was not correctly loaded.");
    case kFTErrUndefined:
        return QStringLiteral("Undefined error.");
    case kFTErrException:
        return QStringLiteral("Exception raised.");
    case kFTErrApi:
        return QStringLiteral("API Error.");
    case kFTErrBufferSize:
        return QStringLiteral("Need more buffer size.");
    case kFTErrInvalidHandle:
        return QStringLiteral("Invalid handle.");
    case kFTErrBadConnectionString:
        return QStringLiteral("Bad parameters in connection string.");
    case kFTErrIndexOutOfBand:
        return QStringLiteral("Index out of band.");
    case kFTErrDataNotAvailable:
        return QStringLiteral("Required data not available.");
    case kFTErrInvalidParameters:
        return QStringLiteral("Invalid parameters.");
    case kFTErrDeviceNotAvailable:
        return QStringLiteral("Device is not available.");
    case kFTErrNoResponse:
        return QStringLiteral("No response from device.");
    case kFTErrConnectionFailure:
        return QStringLiteral("Connection failure.");
    case kFTErrNotSupported:
        return QStringLiteral("Not supported.");
    case kFTErrNotSuccessful:
        return QStringLiteral("Action not successfull.");
    case kFTErrLibraryMissing:
        return QStringLiteral("Required dynamic library missing.");
    case kFTErrCritical:
        return QStringLiteral("Undefined critical error.");
    case kFTErrStatusBase + FT_INVALID_HANDLE:
        return QStringLiteral("FTD error - Invalid handle.");
    case kFTErrStatusBase + FT_DEVICE_NOT_FOUND:
        return QStringLiteral("FTD error - Device not found.");
    case kFTErrStatusBase + FT_DEVICE_NOT_OPENED:
        return QStringLiteral("FTD error - Device not opened.");
    case kFTErrStatusBase + FT_IO_ERROR:
        return QStringLiteral("FTD error - IO Error.");
    case kFTErrStatusBase + FT_INSUFFICIENT_RESOURCES:
        return QStringLiteral("FTD error - Insufficient resources.");
    case kFTErrStatusBase + FT_INVALID_PARAMETER:
        return QStringLiteral("FTD error - Invalid parameter.");
    default:
        return QStringLiteral("Undefined error.");
    }
}

// -1 covers both an unloaded library and a failed status, while 0 is a valid count with a clear
// error state.
int FTDeviceCount() {
    FTClearError();
    if (!RequireLoaded()) return -1;
    FT_DWORD count = 0;
    const FT_STATUS s = FTD2XXCall::CreateDeviceInfoList(&count);
    if (s != FT_OK) {
        FTSetStatusError(s);
        return -1;
    }
    return int(count);
}

bool FTDeviceInfo(int index, uint32_t* flags, uint32_t* type, uint32_t* id, uint32_t* location,
                  QString* serial, QString* description) {
    FTClearError();
    if (!RequireLoaded()) return false;
    FT_DWORD f = 0, t = 0, i = 0, l = 0;
    FT_HANDLE h = nullptr;
    char serialBuf[kTextBuffer] = {};
    char descriptionBuf[kTextBuffer] = {};
    const FT_STATUS s =
        FTD2XXCall::GetDeviceInfoDetail(FT_DWORD(index), &f, &t, &i, &l, serialBuf, descriptionBuf, &h);
    if (s != FT_OK) {
        FTSetStatusError(s);
        return false;
    }
    serialBuf[kTextBuffer - 1] = descriptionBuf[kTextBuffer - 1] = 0;
    if (flags) *flags = f;
    if (type) *type = t;
    if (id) *id = i;
    if (location) *location = l;
    if (serial) *serial = QString::fromUtf8(serialBuf);
    if (description) *description = QString::fromUtf8(descriptionBuf);
    // The outputs are already filled at this point, so a caller still receives the description and
    // ids of a device without a serial number, yet the result is false with
    // kFTErrDataNotAvailable.
    if (!serialBuf[0]) {
        FTSetError(kFTErrDataNotAvailable);
        return false;
    }
    return true;
}

bool FTDeviceSerialNumber(int index, char* buffer, int& length) {
    FTClearError();
    if (!RequireLoaded()) return false;
    QByteArray text;
    // Both steps record their own errors, and CopyOut runs only when the library read succeeded.
    return DetailText(index, 0, text) && CopyOut(text, buffer, length);
}

bool FTDeviceDescription(int index, char* buffer, int& length) {
    FTClearError();
    if (!RequireLoaded()) return false;
    QByteArray text;
    return DetailText(index, 1, text) && CopyOut(text, buffer, length);
}

bool FindFTDevice(int startIndex, const std::optional<QString>& serial,
                  const std::optional<QString>& description, std::optional<int> vid, std::optional<int> pid,
                  int& index) {
    // Counting rebuilds the device list, so the indices tried below refer to the list as it is
    // now.
    const int count = FTDeviceCount();
    if (count <= 0) return false; // error state set by the count, or simply no device
    // A start outside 0..count-1 is reported as an error rather than treated as an empty search.
    if (startIndex < 0 || startIndex >= count) {
        FTSetError(kFTErrIndexOutOfBand);
        return false;
    }
    for (int i = startIndex; i < count; ++i) {
        // Read here rather than through FTDeviceInfo, which refuses a device
        // without a serial number: such a device still answers to the other filters.
        FTClearError();
        FT_DWORD id = 0;
        char serialBuf[kTextBuffer] = {};
        char descriptionBuf[kTextBuffer] = {};
        const FT_STATUS s = FTD2XXCall::GetDeviceInfoDetail(FT_DWORD(i), nullptr, nullptr, &id, nullptr,
                                                            serialBuf, descriptionBuf, nullptr);
        // An unreadable device is skipped. Each iteration begins by clearing the error state, so
        // this error survives only when no later device is read.
        if (s != FT_OK) {
            FTSetStatusError(s);
            continue;
        }
        serialBuf[kTextBuffer - 1] = descriptionBuf[kTextBuffer - 1] = 0;
        const QString sn = QString::fromUtf8(serialBuf), desc = QString::fromUtf8(descriptionBuf);
        // An absent filter passes every device. For example, a device id 0x12345678 has vendor id
        // 0x1234 (the high 16 bits) and product id 0x5678 (the low 16 bits), so a VID given as
        // "$1234" passes it.
        if (serial && sn.compare(*serial, Qt::CaseInsensitive) != 0) continue;
        if (description && !desc.contains(*description, Qt::CaseInsensitive)) continue;
        if (vid && uint32_t(*vid) != (id >> 16)) continue;
        if (pid && uint32_t(*pid) != (id & 0xFFFF)) continue;
        index = i;
        return true;
    }
    // With no match, the error state holds either nothing or the failure of the last device read;
    // FTFindDeviceIndex turns that into its message.
    return false;
}

// INDEX takes precedence: when it is present, the other keys are not read. Otherwise DEVICE,
// SERIAL_NUMBER, VID and PID together narrow one search from index 0.
int FTFindDeviceIndex(const TFTParamLookup& find) {
    // Checked here so that an unloaded library throws its own message before any key is converted.
    if (!FTLibraryLoaded()) throw ERalvoError(FTTextLibraryNotLoaded());
    QString value;
    if (find(QStringLiteral("INDEX"), value)) {
        const int index = ToInteger(value);
        const int count = FTDeviceCount();
        // A count of -1 means the error state holds the reason, and its text is what gets thrown.
        if (count < 0) throw ERalvoError(FTLastErrorText());
        if (index < 0 || index >= count) throw ERalvoError(FTTextIndexDoesNotExist());
        return index;
    }
    std::optional<QString> serial, description;
    std::optional<int> vid, pid;
    // DEVICE matches any device whose description contains it, while SERIAL_NUMBER must equal the
    // whole serial number.
    if (find(QStringLiteral("DEVICE"), value)) description = value;
    if (find(QStringLiteral("SERIAL_NUMBER"), value)) serial = value;
    if (find(QStringLiteral("VID"), value)) vid = ToInteger(value);
    if (find(QStringLiteral("PID"), value)) pid = ToInteger(value);
    int index = -1;
    if (FindFTDevice(0, serial, description, vid, pid, index)) return index;
    const QString text = FTLastErrorText();
    // An empty error text means every device was read and none matched.
    throw ERalvoError(text.isEmpty() ? FTTextDeviceNotFound() : text);
}

int FTFindDeviceIndex(const TParamSet& params) {
    // The lookup answers false for a key the parameter set lacks, leaving value unchanged;
    // otherwise it returns the value as text.
    return FTFindDeviceIndex([&params](const QString& key, QString& value) {
        if (!params.HasParam(key)) return false;
        value = params.GetValue(key).toString();
        return true;
    });
}
