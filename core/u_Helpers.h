#pragma once
// Conversions and file helpers shared by the windows, dialogs and tools.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <utility>

#include "u_Errors.h"

// Tolerant conversions of stored values that may be missing.
bool VarToBoolDef(const QVariant& value, bool def);
int VarToIntDef(const QVariant& value, int def);

// IPv4 held with the first octet in the lowest byte.
QString IPToStr(uint32_t address);
uint32_t StrToIP(const QString& text);
QStringList SplitText(const QString& text, const QString& separator);

// Numbers as users type them: $1F, #31, 0x1F, 1Fh, 1010b, 31d, 'A', plain.
bool StrToIntEx(const QString& text, int64_t& value);
bool StrToIntEx(const QString& text, int& value);
bool StrToByteEx(const QString& text, uint8_t& value);
uint8_t StrToByteDef(const QString& text, uint8_t def);
bool StrToFloatTolerant(const QString& text, double& value);
inline uint8_t ClampByte(int x) { return uint8_t(x < 0 ? 0 : x > 255 ? 255 : x); }

// Writes the whole file or nothing: the data goes to a temporary file that
// replaces the target only when it was written completely.
bool WriteFileData(const QString& fileName, const QByteArray& data, bool raiseOnError);
// Replaces the file with `data`, whole or not at all: the bytes go to a temporary
// file beside it, renamed over it only when every byte was written. On failure
// `reason` (when given) gets the system's text.
bool ReplaceFileWhole(const QString& fileName, const QByteArray& data, QString* reason = nullptr);
bool WriteFileText(const QString& fileName, const QString& text, bool raiseOnError);
QString SysErrorText(int code);

enum class TUserFolderKind { AppData };
QString UserFolder(TUserFolderKind kind, const QString& subPath, bool create);
QString UserFolderSlash(TUserFolderKind kind, const QString& subPath, bool create);

QString AppVersionText(const QString& fileName = {});
QString ReplaceChars(const QString& text, const QString& chars, const QString& replacement);
// A file name that file managers and folder listings do not hide: each leading
// "." becomes "_".
QString VisibleFileName(const QString& fileName);
// The file name (without extension) of a profile called `profileName`: the
// characters no file name may hold become "-", and it never begins with ".".
QString ProfileFileName(const QString& profileName);

inline bool BitIsSet(uint32_t value, int n) { return (value >> n) & 1u; }
inline uint32_t SetBit(uint32_t value, int n, bool on) { return on ? value | (1u << n) : value & ~(1u << n); }

// Strict conversions used by the transports' SetParams; throw EConvertError.
int64_t ConvertDecimal(const QString& text);
inline int64_t ConvertDecimalValue(const QVariant& v) { return ConvertDecimal(v.toString()); }
bool ConvertBool(const QString& text);

// name=value lines from a ";"-separated text, names compared without case.
// Runs its action when the scope ends, also when an error propagates.
template <class F> class TFinally {
public:
    explicit TFinally(F f) : f_(std::move(f)) {}
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;
    ~TFinally() { f_(); }

private:
    F f_;
};

class TNameValueLines {
public:
    explicit TNameValueLines(const QString& text);
    bool Find(const QString& name, QString& value) const;

private:
    QStringList lines_;
};
