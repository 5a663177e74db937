/*
 * Converts user-typed and stored text into numbers, booleans and IPv4 addresses, and writes files
 * whole through a temporary file. StrToIntEx picks a notation from a prefix, quotes or a suffix
 * and hands the digits to one reader that refuses overflow; the int and byte forms narrow its
 * 64-bit result. WriteFileData first asks the system whether the target and its folder can be
 * written, so the user sees the system's reason, then passes the bytes to ReplaceFileWhole.
 * UserFolder builds paths under the XDG data folder, and the profile helpers turn any name into a
 * file name that is neither hidden nor invalid.
 */
#include "u_Helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// "true" and "false" in any case are checked first; otherwise any number decides by being nonzero,
// so "0.0" gives false and "2" true, while text such as "yes" gives def.
bool VarToBoolDef(const QVariant& value, bool def) {
    if (!value.isValid() || value.isNull()) return def;
    const QString t = value.toString().trimmed();
    if (t.isEmpty()) return def;
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    bool ok = false;
    const double d = t.toDouble(&ok);
    return ok ? d != 0 : def;
}

int VarToIntDef(const QVariant& value, int def) {
    if (!value.isValid() || value.isNull()) return def;
    // Text is read as strict base 10, so "12abc" or "1.5" fall back to def; other variant types
    // use QVariant's own conversion.
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        const QString t = value.toString().trimmed();
        if (t.isEmpty()) return def;
        bool ok = false;
        const int n = t.toInt(&ok, 10);
        return ok ? n : def;
    }
    bool ok = false;
    const int n = value.toInt(&ok);
    return ok ? n : def;
}

QString IPToStr(uint32_t a) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(a & 0xFF)
        .arg((a >> 8) & 0xFF)
        .arg((a >> 16) & 0xFF)
        .arg(a >> 24);
}

// A missing or unreadable part leaves its byte 0 and parts beyond four are ignored, so "10.1"
// gives 0x0000010A; only the low 8 bits of each part count.
uint32_t StrToIP(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    uint32_t r = 0;
    for (int i = 0; i < 4 && i < parts.size(); ++i) {
        bool ok = false;
        const qlonglong n = parts[i].trimmed().toLongLong(&ok, 10);
        if (ok) r |= uint32_t(n & 0xFF) << (8 * i);
    }
    return r;
}

QStringList SplitText(const QString& text, const QString& separator) {
    if (text.isEmpty()) return {};
    QStringList parts = text.split(separator);
    // Only one trailing empty part is dropped: "a;b;" gives two items, while "a;;b" keeps its
    // empty middle item.
    if (!parts.isEmpty() && parts.last().isEmpty()) parts.removeLast();
    return parts;
}

namespace {
// Reads ASCII digits of `base` up to `limit`. The overflow is caught before the
// multiplication, so a number too big for 64 bits fails instead of wrapping
// around to a small valid one.
bool ParseDigits(QStringView digits, int base, uint64_t limit, uint64_t& value, bool allowDash = false) {
    uint64_t v = 0;
    bool any = false;
    for (QChar c : digits) {
        const char16_t u = c.unicode();
        if (allowDash && u == u'-') continue;
        // OR 0x20 folds 'A'..'F' onto 'a'..'f'; other characters fail the range tests below.
        const char16_t l = u | 0x20; // ASCII lower case
        // Any character that is no hex digit maps to 99, which no base up to 16 accepts.
        const unsigned d = (u >= u'0' && u <= u'9')   ? unsigned(u - u'0')
                           : (l >= u'a' && l <= u'f') ? unsigned(l - u'a' + 10)
                                                      : 99u;
        if (d >= unsigned(base)) return false;
        // With base 10 and limit INT64_MAX, v = 922337203685477580 takes d = 7 (giving INT64_MAX)
        // but not d = 8, since (limit - 8) / 10 = 922337203685477579 < v.
        if (v > (limit - d) / unsigned(base)) return false;
        v = v * unsigned(base) + d;
        any = true;
    }
    // Empty digits, or dashes only, are refused rather than read as zero.
    if (!any) return false;
    value = v;
    return true;
}

bool ParseDigits(QStringView digits, int base, int64_t& value, bool allowDash = false) {
    uint64_t v = 0;
    // The limit is INT64_MAX, so the cast never yields a negative value; these notations carry no
    // sign.
    if (!ParseDigits(digits, base, uint64_t(INT64_MAX), v, allowDash)) return false;
    value = int64_t(v);
    return true;
}

// The standard integer notation: optional sign, decimal digits or "$" hex.
bool ParsePlain(QStringView t, int64_t& value) {
    bool neg = false;
    if (!t.isEmpty() && (t[0] == QLatin1Char('-') || t[0] == QLatin1Char('+'))) {
        neg = t[0] == QLatin1Char('-');
        t = t.mid(1);
    }
    // A negative number may reach one further: the lowest 64-bit value.
    const uint64_t limit = uint64_t(INT64_MAX) + (neg ? 1 : 0);
    uint64_t v = 0;
    bool ok;
    if (!t.isEmpty() && t[0] == QLatin1Char('$'))
        ok = ParseDigits(t.mid(1), 16, limit, v);
    else if (t.size() > 2 && t[0] == QLatin1Char('0') &&
             (t[1] == QLatin1Char('x') || t[1] == QLatin1Char('X')))
        ok = ParseDigits(t.mid(2), 16, limit, v);
    else
        ok = ParseDigits(t, 10, limit, v);
    // Negating in unsigned arithmetic lets v = 2^63 become INT64_MIN without a signed overflow;
    // "-$10" gives -16.
    if (ok) value = neg ? int64_t(0 - v) : int64_t(v);
    return ok;
}
} // namespace

bool StrToIntEx(const QString& text, int64_t& value) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    const QChar first = t.front(), last = t.back();
    const QStringView v(t);
    // The prefix forms are tested before the suffix forms: "0x1B" ends in "B" and would otherwise
    // be read as binary and fail.
    if (first == QLatin1Char('$')) return ParseDigits(v.mid(1), 16, value);
    if (first == QLatin1Char('#')) return ParseDigits(v.mid(1), 10, value);
    if (t.size() > 2 && first == QLatin1Char('0') && (t[1] == QLatin1Char('x') || t[1] == QLatin1Char('X')))
        return ParseDigits(v.mid(2), 16, value);
    // A quoted text gives the code of its first character only: "'A'" and "'AB'" both give 65, and
    // "''" is refused.
    if ((first == QLatin1Char('\'') || first == QLatin1Char('"')) && last == first) {
        if (t.size() <= 2) return false;
        value = t[1].unicode();
        return true;
    }
    // Suffix forms need at least one character before the letter; "1Fh" gives 31, and binary skips
    // dashes, so "1010-1010b" gives 170.
    if (t.size() > 1) {
        const QStringView body = v.left(t.size() - 1);
        if (last == QLatin1Char('h') || last == QLatin1Char('H')) return ParseDigits(body, 16, value);
        if (last == QLatin1Char('b') || last == QLatin1Char('B')) return ParseDigits(body, 2, value, true);
        if (last == QLatin1Char('d') || last == QLatin1Char('D')) return ParseDigits(body, 10, value);
    }
    // Everything else: an optional sign, then decimal digits or "$"/"0x" hex.
    return ParsePlain(v, value);
}

bool StrToIntEx(const QString& text, int& value) {
    int64_t v = 0;
    // Values outside the 32-bit range are refused, not truncated.
    if (!StrToIntEx(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = int(v);
    return true;
}

bool StrToByteEx(const QString& text, uint8_t& value) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    // A single character stands for its own code, so "5" gives 53; longer texts are numbers cut to
    // the low byte, so "300" gives 44 and "-1" gives 255.
    if (t.size() == 1) {
        value = uint8_t(t[0].unicode());
        return true;
    }
    int64_t v = 0;
    if (!StrToIntEx(t, v)) return false;
    value = uint8_t(v & 0xFF);
    return true;
}

uint8_t StrToByteDef(const QString& text, uint8_t def) {
    uint8_t v = 0;
    return StrToByteEx(text, v) ? v : def;
}

bool StrToFloatTolerant(const QString& text, double& value) {
    // Group separators are never taken: "1,500" is one and a half whatever the
    // locale, and "1 500" is no number.
    QLocale loc;
    loc.setNumberOptions(QLocale::RejectGroupSeparator);
    QString t = text.trimmed();
    bool ok = false;
    double v = loc.toDouble(t, &ok);
    // The second try puts the locale's decimal point in place of both ',' and '.', so "1.5" is
    // read in a comma locale and "1,5" in a point locale.
    if (!ok) {
        const QString sep = loc.decimalPoint();
        t.replace(QLatin1Char(','), sep).replace(QLatin1Char('.'), sep);
        v = loc.toDouble(t, &ok);
    }
    // Infinity and NaN would slip past every range check of the callers.
    if (!ok || !std::isfinite(v)) return false;
    value = v;
    return true;
}

namespace {
// The system's reason why `fileName` cannot be replaced, or 0 when nothing
// stands in the way. QSaveFile words some of these failures itself (a
// read-only target is "not writable"); the user is told the system's text.
int ReplaceBlocker(const QString& fileName) {
    const QByteArray path = QFile::encodeName(fileName);
    QString dir = QFileInfo(fileName).absolutePath();
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        // AT_EACCESS makes the check use the effective user and group, as the later open would.
        if (::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) != 0) return errno;
        // The new file is made beside the one a link points to.
        dir = QFileInfo(QFileInfo(fileName).canonicalFilePath()).absolutePath();
    } else if (errno != ENOENT) {
        return errno; // e.g. a parent that is a regular file
    }
    // The new content is written to a temporary file in the folder first.
    return ::faccessat(AT_FDCWD, QFile::encodeName(dir).constData(), W_OK | X_OK, AT_EACCESS) == 0 ? 0
                                                                                                   : errno;
}

// The message is the Czech heading with the file name, CRLF, then the reason.
[[noreturn]] void RaiseWriteError(const QString& fileName, const QString& reason) {
    throw ERalvoError(QStringLiteral("Chyba při zápisu do souboru ") + fileName + QStringLiteral("\r\n") +
                      reason);
}
} // namespace

// The pre-check reports the system's wording; if it passes, ReplaceFileWhole can still fail, and
// its reason is used. raiseOnError chooses between throwing ERalvoError and returning false.
bool WriteFileData(const QString& fileName, const QByteArray& data, bool raiseOnError) {
    if (const int err = ReplaceBlocker(fileName)) {
        if (raiseOnError) RaiseWriteError(fileName, SysErrorText(err));
        return false;
    }
    QString reason;
    if (!ReplaceFileWhole(fileName, data, &reason)) {
        if (raiseOnError) RaiseWriteError(fileName, reason);
        return false;
    }
    return true;
}

bool ReplaceFileWhole(const QString& fileName, const QByteArray& data, QString* reason) {
    // Unbuffered: a buffered QSaveFile writes the last bytes only while it
    // commits, and renames the temporary file over the target even when that
    // write failed (a full disk), leaving a truncated file. QSaveFile's own
    // texts for these steps are the system's.
    QSaveFile f(fileName);
    // A short write counts as a failure; cancelWriting drops the temporary file so the target is
    // not replaced.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || f.write(data) != data.size()) {
        if (reason) *reason = f.errorString();
        f.cancelWriting();
        return false;
    }
    // commit renames the temporary file over the target; its error text is kept on failure.
    if (!f.commit()) {
        if (reason) *reason = f.errorString();
        return false;
    }
    return true;
}

bool WriteFileText(const QString& fileName, const QString& text, bool raiseOnError) {
    // Empty text writes nothing and returns false without throwing, even when raiseOnError is set;
    // other text is stored in the local 8-bit encoding.
    if (text.isEmpty()) return false;
    return WriteFileData(fileName, text.toLocal8Bit(), raiseOnError);
}

QString SysErrorText(int code) {
    // Code 0 means the current errno, so the call must come before anything else can change errno.
    if (code == 0) code = errno;
    return QString::fromLocal8Bit(std::strerror(code));
}

// The kind is not used. Backslashes become slashes and outer slashes are stripped, so
// "\ralvo\profiles\" gives base + "/ralvo/profiles"; mkpath creates missing parents and its result
// is not checked.
QString UserFolder(TUserFolderKind, const QString& subPath, bool create) {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
    QString path = base;
    if (!subPath.isEmpty()) {
        QString sub = subPath;
        sub.replace(QLatin1Char('\\'), QLatin1Char('/'));
        while (sub.endsWith(QLatin1Char('/')))
            sub.chop(1);
        while (sub.startsWith(QLatin1Char('/')))
            sub.remove(0, 1);
        path += QLatin1Char('/') + sub;
    }
    if (create) QDir().mkpath(path);
    return path;
}

QString UserFolderSlash(TUserFolderKind kind, const QString& subPath, bool create) {
    return UserFolder(kind, subPath, create) + QLatin1Char('/');
}

QString AppVersionText(const QString& fileName) {
    // With a file name the version is given only when that file resolves to the running
    // executable; any other file gets an empty text.
    if (!fileName.isEmpty() &&
        QFileInfo(fileName).canonicalFilePath() != QCoreApplication::applicationFilePath())
        return {};
    return QStringLiteral(RALVO_VERSION);
}

QString ReplaceChars(const QString& text, const QString& chars, const QString& replacement) {
    QString r;
    r.reserve(text.size());
    for (QChar c : text) {
        // Each listed character becomes the whole replacement text, which may be longer or empty.
        if (chars.contains(c))
            r += replacement;
        else
            r += c;
    }
    return r;
}

QString VisibleFileName(const QString& fileName) {
    QString r = fileName;
    // Only the run of leading dots changes: "..a.b" becomes "__a.b".
    for (qsizetype i = 0; i < r.size() && r[i] == QLatin1Char('.'); ++i)
        r[i] = QLatin1Char('_');
    return r;
}

QString ProfileFileName(const QString& profileName) {
    // Example: "A/B:.x" becomes "A-B-.x", and ".cfg" becomes "_cfg".
    return VisibleFileName(ReplaceChars(profileName, QStringLiteral("\\/:*?\"<>|"), QStringLiteral("-")));
}

int64_t ConvertDecimal(const QString& text) {
    bool ok = false;
    const qlonglong n = text.trimmed().toLongLong(&ok, 10);
    // Only plain decimal with an optional sign is accepted, unlike StrToIntEx; anything else
    // throws with the untrimmed text.
    if (!ok) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return n;
}

bool ConvertBool(const QString& text) {
    const QString t = text.trimmed();
    bool ok = false;
    // Numbers are tried first, so "2" and "-1" give true and "0" false; only then "true"/"false"
    // without case.
    const qlonglong n = t.toLongLong(&ok, 10);
    if (ok) return n != 0;
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    throw EConvertError(QStringLiteral("'%1' is not a valid boolean value").arg(text));
}

// Empty segments are kept; Find skips every line without "=".
TNameValueLines::TNameValueLines(const QString& text) : lines_(text.split(QLatin1Char(';'))) {}

bool TNameValueLines::Find(const QString& name, QString& value) const {
    for (const QString& line : lines_) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        // The first matching line wins, and the value is everything after the first "=": for
        // "a=b=c" the name "a" gives "b=c". Names are not trimmed, so " a=1" does not match "a".
        if (line.left(eq).compare(name, Qt::CaseInsensitive) == 0) {
            value = line.mid(eq + 1);
            return true;
        }
    }
    return false;
}
