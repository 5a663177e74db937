/*
 * Converts connection specifications such as "ETH:ip=…" or "CONN:…" into TConnectRec records and
 * back, and reads and writes the INI-style .rdk profile files that keep one specification under
 * ConnDef together with Name and Description. Reading runs ReadProfileBytes, DecodeProfileText and
 * ParseProfile in turn. Writing rebuilds the file text with ProfileText, so the other lines of an
 * existing file survive, then passes it to WriteFileData. ParseSpec follows an "OPEN:"
 * specification into its profile file. RenameProfile moves a file only through a temporary copy
 * that takes the new name without replacing anything.
 */
#include "u_Profiles.h"

#include "uConnectionString.h"
#include "u_Helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Section and key names are matched against these with SameText, so "[ralvodesk]" or "conndef="
// are also found.
const QString kSection = QStringLiteral("RalvoDesk");
const QString kConnDef = QStringLiteral("ConnDef");
const QString kDescription = QStringLiteral("Description");
const QString kName = QStringLiteral("Name");

// Profiles written by the program are UTF-8; older ones may be in the 8-bit
// code page of Czech Windows.
QString DecodeProfileText(const QByteArray& bytes) {
    // Stateless decoding of the whole buffer lets hasError() tell whether the bytes are valid
    // UTF-8 before any fallback is tried.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError()) return text;
    iconv_t cd = iconv_open("UTF-8", "WINDOWS-1250");
    // Without the code page converter the bytes are read as Latin-1, which maps every byte to some
    // character.
    if (cd == iconv_t(-1)) return QString::fromLatin1(bytes);
    // Each input byte becomes at most three UTF-8 bytes, so three times the input size plus a
    // small margin always leaves room.
    QByteArray out(bytes.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char* o = out.data();
    size_t outLeft = size_t(out.size());
    while (inLeft > 0) {
        // A result other than -1 means all remaining input was converted, so the loop ends.
        if (iconv(cd, &in, &inLeft, &o, &outLeft) != size_t(-1)) break;
        // Any other error, such as a full output buffer, ends the conversion with what was
        // produced so far.
        if (errno != EILSEQ && errno != EINVAL) break;
        // A byte the code page leaves undefined: skip it.
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    // outLeft is the unused tail of the buffer. Removing it leaves exactly the converted bytes.
    out.truncate(out.size() - qsizetype(outLeft));
    return QString::fromUtf8(out);
}

bool ReadProfileBytes(const QString& fileName, QByteArray& bytes) {
    QFile f(fileName);
    const QFileInfo fi(fileName);
    // The size is checked before opening, so an oversized file is rejected without being read.
    if (!fi.isFile() || fi.size() > kMaxProfileFileSize) return false;
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Reading one byte past the limit catches a file that grew after the size check: it then
    // yields more than the limit and is rejected.
    bytes = f.read(kMaxProfileFileSize + 1);
    return bytes.size() <= kMaxProfileFileSize;
}

QStringList SplitLines(const QString& text) {
    // Both "\n" and "\r\n" endings are accepted. "a\r\nb\r\n" gives "a" and "b".
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& l : lines)
        if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    // Only the single empty entry left by a final line break is dropped. Blank lines inside the
    // text stay.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// "[Name]" → Name; empty when the line is not a section header.
QString SectionOf(const QString& line) {
    const QString t = line.trimmed();
    // "  [ RalvoDesk ] " gives "RalvoDesk". "[]" gives an empty name, which callers treat as no
    // header.
    if (t.size() < 2 || !t.startsWith(QLatin1Char('[')) || !t.endsWith(QLatin1Char(']'))) return {};
    return t.mid(1, t.size() - 2).trimmed();
}

bool KeyOf(const QString& line, QString& key, QString& value) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // An '=' at position 0 means no key, so "=value" lines are never keys.
    if (eq <= 0) return false;
    key = line.left(eq).trimmed();
    value = line.mid(eq + 1).trimmed();
    return !key.isEmpty();
}

bool SameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Values stay on one line: a line break in a value would start a new key.
QString OneLine(const QString& value) {
    QString v = value;
    for (QChar& c : v)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = QLatin1Char(' ');
    return v.trimmed();
}

// The text of a profile file with the three keys set: an existing file keeps
// its other lines, a new one starts with the section header alone.
QString ProfileText(const QStringList& existing, const QString& connDef, const QString& name,
                    const QString& description) {
    QStringList lines = existing;
    // A new file starts with only the header, which the search below then finds at index 0.
    if (lines.isEmpty()) lines << QStringLiteral("[") + kSection + QStringLiteral("]");
    qsizetype begin = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (SameText(SectionOf(lines[i]), kSection)) {
            begin = i;
            break;
        }
    // A file lacking the section gets the header appended at its end, so the keys go after all
    // existing lines.
    if (begin < 0) {
        lines << QStringLiteral("[") + kSection + QStringLiteral("]");
        begin = lines.size() - 1;
    }
    // The end is recomputed on each call, because every inserted key moves it down by one.
    // Example: ["[RalvoDesk]", "ConnDef=a", "", "[Other]"] stops at "[Other]" (3), then steps back
    // over the blank line to 2, where a new key is inserted.
    auto sectionEnd = [&] {
        qsizetype end = begin + 1;
        while (end < lines.size() && SectionOf(lines[end]).isEmpty())
            ++end;
        // New keys go after the section's last key, before blank lines that part sections.
        while (end > begin + 1 && lines[end - 1].trimmed().isEmpty())
            --end;
        return end;
    };
    auto setKey = [&](const QString& key, const QString& value) {
        const qsizetype end = sectionEnd();
        // Only the first matching key in the section is replaced. Later duplicates stay, and
        // ParseProfile ignores them because it keeps the first occurrence.
        for (qsizetype i = begin + 1; i < end; ++i) {
            QString k, v;
            if (KeyOf(lines[i], k, v) && SameText(k, key)) {
                lines[i] = key + QLatin1Char('=') + value;
                return;
            }
        }
        lines.insert(end, key + QLatin1Char('=') + value);
    };
    setKey(kConnDef, OneLine(connDef));
    setKey(kDescription, OneLine(description));
    if (OneLine(name).isEmpty()) {
        // An empty name removes every Name line of the section, so LoadProfile falls back to the
        // file name. Walking backwards keeps the indices still to be visited valid after each
        // removal.
        for (qsizetype i = sectionEnd() - 1; i > begin; --i) {
            QString k, v;
            if (KeyOf(lines[i], k, v) && SameText(k, kName)) lines.removeAt(i);
        }
    } else {
        setKey(kName, OneLine(name));
    }
    // The result always ends with a line break, and all lines, old ones included, end in CRLF.
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

struct TIniValues {
    bool section = false;
    QString connDef, description, name;
    bool hasConnDef = false, hasDescription = false, hasName = false;
};

// Keys before any header or under other sections are skipped. r.section records whether the
// RalvoDesk header appeared at all.
TIniValues ParseProfile(const QString& text) {
    TIniValues r;
    bool inSection = false;
    for (const QString& line : SplitLines(text)) {
        const QString section = SectionOf(line);
        if (!section.isEmpty()) {
            // A later header of another section ends the RalvoDesk keys. A repeated RalvoDesk
            // header resumes them.
            inSection = SameText(section, kSection);
            r.section = r.section || inSection;
            continue;
        }
        QString k, v;
        if (!inSection || !KeyOf(line, k, v)) continue;
        // The first occurrence of a key counts.
        if (SameText(k, kConnDef) && !r.hasConnDef) {
            r.connDef = v;
            r.hasConnDef = true;
        } else if (SameText(k, kDescription) && !r.hasDescription) {
            r.description = v;
            r.hasDescription = true;
        } else if (SameText(k, kName) && !r.hasName) {
            r.name = v;
            r.hasName = true;
        }
    }
    return r;
}

// present tells an absent key from one given with an empty value. Both return an empty string.
QString PairValue(const TConnectionString& pairs, const char* name, bool* present = nullptr) {
    const int i = pairs.IndexOfParam(QLatin1String(name));
    if (present) *present = i >= 0;
    return i < 0 ? QString() : pairs.ValueFromIndex(i).toString();
}

// Decimal port; 0 when absent, not a number or out of range.
uint16_t PortValue(const QString& text) {
    bool ok = false;
    const int n = text.trimmed().toInt(&ok, 10);
    // " 502 " gives 502. "0", "-1", "70000" and "x" all give 0, the same as an absent port.
    return ok && n > 0 && n <= 65535 ? uint16_t(n) : 0;
}

// Only "ETH" and "CONN" kinds are known. Any other kind, "OPEN" included, returns false without
// touching rec.
bool ParseRest(const QString& kind, const QString& rest, TConnectRec& rec) {
    const TConnectionString pairs(rest);
    if (kind == QLatin1String("ETH")) {
        bool hasMac = false, hasIp = false, hasBind = false;
        const QString mac = PairValue(pairs, "MAC", &hasMac);
        const QString ip = PairValue(pairs, "IP", &hasIp);
        const QString bind = PairValue(pairs, "bindip", &hasBind);
        hasMac = hasMac && !mac.trimmed().isEmpty();
        hasIp = hasIp && !ip.trimmed().isEmpty();
        if (!hasMac && !hasIp) return false;
        TConnectRec r;
        r.Kind = 1;
        // A MAC takes precedence: when one is present the IP text is not parsed at all and IP
        // stays 0.
        if (hasMac && !ParseMACText(mac, r.MAC)) return false;
        if (!hasMac && !ParseIPv4Text(ip, r.IP)) return false;
        if (hasBind && !bind.trimmed().isEmpty() && !ParseIPv4Text(bind, r.BindIP)) return false;
        r.Port = PortValue(PairValue(pairs, "port"));
        // Parsing fills a local record first, so a failure above leaves rec unchanged. Only the
        // connection fields are set, and Name, FileName and Description are kept.
        rec.Kind = r.Kind;
        rec.MAC = r.MAC;
        rec.IP = r.IP;
        rec.BindIP = r.BindIP;
        rec.Port = r.Port;
        rec.ConnString.clear();
        // ETH records always get address 254, whatever RAddr the text holds.
        rec.Address = 254;
        return true;
    }
    if (kind == QLatin1String("CONN")) {
        bool hasAddr = false;
        const QString addr = PairValue(pairs, "RAddr", &hasAddr);
        uint8_t a = 254;
        // A missing or unparsable RAddr gives 254.
        if (hasAddr && !StrToByteEx(addr, a)) a = 254;
        rec.Kind = 2;
        rec.Address = a;
        // The whole rest is kept, RAddr pair included. This is why BuildSpec appends RAddr only
        // when the text lacks one.
        rec.ConnString = rest;
        rec.IP = 0;
        rec.MAC = {};
        rec.Port = 0;
        rec.BindIP = 0;
        return true;
    }
    return false;
}

// Errors of link() that say the file system keeps no hard links (FAT, exFAT,
// many network shares), not that the new name is wrong. (ENOTSUP is EOPNOTSUPP here.)
bool NoHardLinks(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK || err == ENOSYS;
}

// Gives `from` the name `to` unless a file of that name exists. 0 when done,
// else the error (EEXIST: the name is taken); `from` is left on failure.
int MoveWithoutReplacing(const QByteArray& from, const QByteArray& to) {
    // link() fails with EEXIST when the target exists, so claiming the name cannot replace a file.
    // Removing the temporary name afterwards leaves the single new name.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return 0;
    }
    int err = errno;
    if (!NoHardLinks(err)) return err;
    // RENAME_NOREPLACE also refuses an existing target, atomically. It is tried only where hard
    // links are unavailable.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    // Neither links nor a rename that refuses to replace (older network file
    // systems): look, then rename. A file of the same name made by someone else
    // between the two steps would be replaced; in the user's own profiles
    // folder that needs a second writer of that very name within microseconds.
    struct stat st {};
    // lstat finds the name even when it is a dangling symbolic link.
    if (::lstat(to.constData(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

} // namespace

QString ProfilesFolder() {
    return UserFolder(TUserFolderKind::AppData, QStringLiteral("RalvoDesk/Favorities"), true);
}

bool SplitSpec(const QString& spec, QString& kind, QString& rest) {
    const qsizetype colon = spec.indexOf(QLatin1Char(':'));
    if (colon < 0) return false;
    kind = spec.left(colon).trimmed().toUpper();
    rest = spec.mid(colon + 1);
    return true;
}

bool ParseIPv4Text(const QString& text, uint32_t& ip) {
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        const QString& p = parts[i];
        if (p.isEmpty() || p.size() > 3) return false;
        for (QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        const int n = p.toInt();
        if (n > 255) return false;
        r |= uint32_t(n) << (8 * i);
    }
    ip = r;
    return true;
}

bool ParseMACText(const QString& text, std::array<uint8_t, 6>& mac) {
    QString hex;
    for (QChar c : text) {
        if (c == QLatin1Char('-') || c == QLatin1Char(' ') || c == QLatin1Char('\t') ||
            c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            continue;
        hex += c;
    }
    // Exactly twelve characters must remain after separators are removed. "00-20-4A-01-02-03" and
    // "00204a010203" both pass.
    if (hex.size() != 12) return false;
    std::array<uint8_t, 6> r{};
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const uint n = hex.mid(2 * i, 2).toUInt(&ok, 16);
        if (!ok) return false;
        r[i] = uint8_t(n);
    }
    // mac is assigned only after all six pairs parse, so a failure leaves it as it was.
    mac = r;
    return true;
}

QString MACText(const std::array<uint8_t, 6>& mac) {
    QStringList parts;
    for (uint8_t b : mac)
        parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char('-'));
}

bool ParseSpec(const QString& spec, TConnectRec& rec) {
    QString kind, rest;
    if (!SplitSpec(spec.trimmed(), kind, rest)) return false;
    // For OPEN the rest is a profile file name, whose ConnDef must itself be an ETH or CONN
    // specification.
    if (kind == QLatin1String("OPEN")) {
        QString connDef, name, description;
        if (!LoadProfile(rest.trimmed(), connDef, name, description)) return false;
        QString innerKind, innerRest;
        if (!SplitSpec(connDef, innerKind, innerRest) || !ParseRest(innerKind, innerRest, rec)) return false;
        // FileName, Name and Description are set only after the inner specification parsed, so a
        // failure never leaves rec pointing at the file.
        rec.FileName = rest.trimmed();
        rec.Name = name;
        rec.Description = description;
        return true;
    }
    return ParseRest(kind, rest, rec);
}

QString BuildSpec(const TConnectRec& rec) {
    if (rec.Kind == 1) {
        QString s;
        // A non-zero MAC wins over the IP. With both zero the result is empty, and
        // WriteProfileRecord then refuses to save.
        if (rec.MAC != std::array<uint8_t, 6>{})
            s = QStringLiteral("mac=") + MACText(rec.MAC);
        else if (rec.IP != 0)
            s = QStringLiteral("ip=") + IPToStr(rec.IP);
        else
            return {};
        if (rec.Port != 0) s += QStringLiteral(";port=") + QString::number(rec.Port);
        if (rec.BindIP != 0) s += QStringLiteral(";bindip=") + IPToStr(rec.BindIP);
        return QStringLiteral("ETH:") + s;
    }
    if (rec.Kind == 2) {
        QString s = QStringLiteral("CONN:") + rec.ConnString;
        // Addresses 254 and 0 are never written. A connection string already holding RAddr (any
        // case) keeps its own. Example: "provider=tcp;host=h" with address 5 gives
        // "CONN:provider=tcp;host=h;RAddr=5".
        if (rec.Address != 254 && rec.Address != 0 &&
            !rec.ConnString.toUpper().contains(QLatin1String("RADDR=")))
            s += QStringLiteral(";RAddr=") + QString::number(rec.Address);
        return s;
    }
    return {};
}

QString DescribeSpec(const QString& spec, bool withPrefix) {
    QString kind, rest;
    if (!SplitSpec(spec, kind, rest)) return {};
    const TConnectionString pairs(rest);
    auto prefix = [&](const char* p) { return withPrefix ? QString::fromLatin1(p) : QString(); };
    if (kind == QLatin1String("ETH")) {
        bool hasMac = false, hasPort = false;
        const QString mac = PairValue(pairs, "mac", &hasMac);
        // A MAC alone describes the device, and ip and port are then not shown.
        if (hasMac) return prefix("ETH ") + mac;
        const QString port = PairValue(pairs, "port", &hasPort);
        QString s = prefix("ETH ") + PairValue(pairs, "ip");
        if (hasPort && !port.isEmpty()) s += QStringLiteral("(") + port + QStringLiteral(")");
        return s;
    }
    if (kind != QLatin1String("CONN")) return {};
    // The provider is matched after trimming and lowering, and an unknown one gives an empty
    // description.
    const QString provider = PairValue(pairs, "provider").trimmed().toLower();
    if (provider == QLatin1String("tcp_client") || provider == QLatin1String("tcp"))
        return prefix("TCP ") + PairValue(pairs, "host") + QLatin1Char(':') + PairValue(pairs, "port");
    if (provider == QLatin1String("udp_client") || provider == QLatin1String("udp"))
        return prefix("UDP ") + PairValue(pairs, "host") + QLatin1Char(':') + PairValue(pairs, "port");
    if (provider == QLatin1String("serial_port") || provider == QLatin1String("com")) {
        QString port = PairValue(pairs, "comport");
        // A device path names itself; only a port number reads better as COMn.
        if (!port.startsWith(QLatin1String("com"), Qt::CaseInsensitive) && !port.contains(QLatin1Char('/')))
            port.prepend(QStringLiteral("COM"));
        const QString baud = PairValue(pairs, "baudrate");
        // The serial description gets no prefix. Comport "3" with baudrate 9600 gives "COM3 9600",
        // while "/dev/ttyUSB0" stays as it is.
        return baud.isEmpty() ? port : port + QLatin1Char(' ') + baud;
    }
    if (provider == QLatin1String("ftd") || provider == QLatin1String("ftd_usb"))
        return prefix("USB ") + PairValue(pairs, "serial_number");
    return {};
}

QString DescribeRecord(const TConnectRec& rec, bool withName, bool withPrefix) {
    QString s;
    // Only the Name up to its first ';' is shown, followed by a blank even when that part is
    // empty.
    if (withName) s = rec.Name.section(QLatin1Char(';'), 0, 0) + QLatin1Char(' ');
    return s + DescribeSpec(BuildSpec(rec), withPrefix);
}

bool LoadProfile(const QString& fileName, QString& connDef, QString& name, QString& description) {
    QByteArray bytes;
    if (fileName.isEmpty() || !ReadProfileBytes(fileName, bytes)) return false;
    // Binary data is not a profile, whatever keys it may happen to hold.
    if (bytes.contains('\0')) return false;
    const TIniValues v = ParseProfile(DecodeProfileText(bytes));
    // A file without a non-empty ConnDef in the RalvoDesk section is not a profile, and the
    // outputs stay untouched.
    if (v.connDef.isEmpty()) return false;
    connDef = v.connDef;
    description = v.description;
    // completeBaseName drops only the last extension: "lab.main.rdk" gives "lab.main".
    name = v.name.isEmpty() ? QFileInfo(fileName).completeBaseName() : v.name;
    return true;
}

QString ProfilePathForName(const QString& name) {
    return ProfilesFolder() + QLatin1Char('/') + ProfileFileName(name) + QStringLiteral(".rdk");
}

bool SaveProfileTo(const QString& fileName, const QString& connDef, const QString& name,
                   const QString& description, QString* writtenFile) {
    QString file = fileName;
    // Without a file name the saved file depends on the name alone, so an empty name has nowhere
    // to go.
    if (file.isEmpty()) {
        if (OneLine(name).isEmpty()) return false;
        file = ProfilePathForName(OneLine(name));
    }
    const QFileInfo fi(file);
    if (!QDir().mkpath(fi.absolutePath())) return false;
    QStringList existing;
    QByteArray bytes;
    // An existing file that cannot be read, is over the size limit or holds NUL bytes is not
    // merged: the new text then holds only the header and the three keys.
    if (fi.exists() && ReadProfileBytes(file, bytes) && !bytes.contains('\0'))
        existing = SplitLines(DecodeProfileText(bytes));
    const QString text = ProfileText(existing, connDef, name, description);
    if (!WriteFileData(file, text.toUtf8(), false)) return false;
    if (writtenFile) *writtenFile = file;
    return true;
}

bool SaveProfile(const QString& fileName, const QString& connDef, const QString& name,
                 const QString& description) {
    return SaveProfileTo(fileName, connDef, name, description, nullptr);
}

bool ReadProfileRecord(TConnectRec& rec) {
    QString connDef, name, description;
    if (!LoadProfile(rec.FileName, connDef, name, description)) return false;
    // The copy keeps rec as it was when the file or its specification fails.
    TConnectRec r = rec;
    QString kind, rest;
    if (!SplitSpec(connDef, kind, rest) || !ParseRest(kind, rest, r)) return false;
    r.Name = name;
    r.Description = description;
    rec = r;
    return true;
}

bool WriteProfileRecord(TConnectRec& rec) {
    const QString spec = BuildSpec(rec);
    if (spec.isEmpty()) return false;
    QString written;
    if (!SaveProfileTo(rec.FileName, spec, rec.Name, rec.Description, &written)) return false;
    // A record saved without a file name learns the path chosen from its name.
    rec.FileName = written;
    return true;
}

bool RenameProfile(const QString& fileName, const QString& newName, QString& error, QString* newFileName) {
    error.clear();
    const QFileInfo fi(fileName);
    const QString cleanName = OneLine(newName);
    if (cleanName.isEmpty()) return false;
    const QString newFile = ProfileFileName(cleanName) + QStringLiteral(".rdk");
    QByteArray bytes;
    QString connDef, name, description;
    // LoadProfile checks that the file is a profile, and the raw bytes are read again so every
    // other line keeps its place in the rewritten text.
    if (!LoadProfile(fileName, connDef, name, description) || !ReadProfileBytes(fileName, bytes)) {
        error = QStringLiteral("Profil nelze načíst (") + fileName + QStringLiteral(")");
        return false;
    }
    const QString text = ProfileText(SplitLines(DecodeProfileText(bytes)), connDef, cleanName, description);
    // A new name that maps to the same file name, ignoring case, only rewrites the Name line in
    // place.
    if (SameText(newFile, fi.fileName())) {
        if (!WriteFileData(fileName, text.toUtf8(), false)) {
            error = QStringLiteral("Profil nelze uložit (") + fileName + QStringLiteral(")");
            return false;
        }
        if (newFileName) *newFileName = fileName;
        return true;
    }
    const QString target = fi.absolutePath() + QLatin1Char('/') + newFile;
    // An existing target is refused up front. MoveWithoutReplacing refuses it again should one
    // appear after this check.
    if (QFileInfo::exists(target)) {
        error = QStringLiteral("Profil s tímto jménem již existuje (") + newName + QStringLiteral(")");
        return false;
    }
    // The renamed profile is written whole under a temporary name that then
    // takes the new name (never replacing a file that appeared meanwhile), and
    // only then is the old file removed.
    const QString temp = fi.absolutePath() + QStringLiteral("/.") + newFile + QStringLiteral(".tmp");
    // A leftover temporary file from an earlier attempt is cleared before writing.
    QFile::remove(temp);
    if (!WriteFileData(temp, text.toUtf8(), false)) {
        error = QStringLiteral("Profil nelze přejmenovat (") + SysErrorText(0) + QStringLiteral(")");
        return false;
    }
    if (const int err = MoveWithoutReplacing(QFile::encodeName(temp), QFile::encodeName(target)); err != 0) {
        QFile::remove(temp);
        error = err == EEXIST
                    ? QStringLiteral("Profil s tímto jménem již existuje (") + newName + QStringLiteral(")")
                    : QStringLiteral("Profil nelze přejmenovat (") + SysErrorText(err) + QStringLiteral(")");
        return false;
    }
    if (!QFile::remove(fileName)) {
        const int err = errno;
        // When the old file cannot be removed, the new copy is deleted so that only the original
        // remains.
        QFile::remove(target);
        error = QStringLiteral("Profil nelze přejmenovat (") + SysErrorText(err) + QStringLiteral(")");
        return false;
    }
    if (newFileName) *newFileName = target;
    return true;
}

bool CopyProfileFile(const QString& source, const QString& target, QString& error) {
    error.clear();
    QByteArray bytes;
    if (!ReadProfileBytes(source, bytes)) {
        error = QStringLiteral("Soubor nelze přečíst (") + source + QStringLiteral(")");
        return false;
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !WriteFileData(target, bytes, false)) {
        error = QStringLiteral("Chyba při zápisu do souboru ") + target;
        return false;
    }
    return true;
}

bool IsInProfilesFolder(const QString& fileName) {
    // canonicalFilePath resolves symbolic links and is empty for a folder that does not exist,
    // which makes the result false.
    const QString folder = QFileInfo(ProfilesFolder()).canonicalFilePath();
    const QFileInfo fi(fileName);
    const QString dir = QFileInfo(fi.absolutePath()).canonicalFilePath();
    // Only files directly in the folder match, not those in subfolders.
    return !folder.isEmpty() && dir == folder;
}
