#pragma once
// Connection specifications ("OPEN:", "CONN:", "ETH:") and profile files (.rdk):
// the parsed record, conversions between the two, and reading and writing the
// INI-style profile files in the per-user profiles folder.

#include <QString>
#include <array>
#include <cstdint>

struct TConnectRec {
    uint8_t Kind = 0;      // 0 none, 1 Ethernet ("ETH"), 2 connection string ("CONN")
    uint8_t Address = 254; // RAddr; 254 addresses whichever module answers
    uint32_t IP = 0;       // first octet in the lowest byte (IPToStr/StrToIP)
    std::array<uint8_t, 6> MAC{};
    uint16_t Port = 0;   // configuration port, 0 when not given
    uint32_t BindIP = 0; // local adapter address, 0 = automatic
    QString ConnString;
    QString Name;
    QString FileName; // empty for an unsaved specification
    QString Description;
};

// "<per-user data folder>/RalvoDesk/Favorities", created when missing.
QString ProfilesFolder();

// Fills `rec` from a "CONN:"/"ETH:" specification without opening anything.
bool ParseSpec(const QString& spec, TConnectRec& rec);
QString BuildSpec(const TConnectRec& rec);
QString DescribeSpec(const QString& spec, bool withPrefix);
QString DescribeRecord(const TConnectRec& rec, bool withName, bool withPrefix);

// A file is a profile when its ConnDef is not empty; a missing Name becomes the
// file name without its extension.
bool LoadProfile(const QString& fileName, QString& connDef, QString& name, QString& description);
// Written whole or not at all. An empty fileName with a name saves into the
// profiles folder under a file name made from the name. Returns false (and
// leaves any existing file as it was) when the file cannot be written.
bool SaveProfile(const QString& fileName, const QString& connDef, const QString& name,
                 const QString& description);
bool ReadProfileRecord(TConnectRec& rec);
bool WriteProfileRecord(TConnectRec& rec);

// --- helpers of the profile commands -------------------------------------------

// "Kind:Rest" with Kind upper-cased and trimmed; false when there is no ":".
bool SplitSpec(const QString& spec, QString& kind, QString& rest);
// Dotted IPv4 text, four decimal parts 0..255; first octet in the lowest byte.
bool ParseIPv4Text(const QString& text, uint32_t& ip);
// Six hexadecimal pairs; "-", blanks, tabs and line breaks between them are skipped.
bool ParseMACText(const QString& text, std::array<uint8_t, 6>& mac);
// Lower-case pairs joined by "-" (00-20-4a-01-02-03).
QString MACText(const std::array<uint8_t, 6>& mac);

// Files larger than this are never profiles (nor read whole to find out).
inline constexpr qint64 kMaxProfileFileSize = 1 << 20;

// The profile file that SaveProfile writes for `name` in the profiles folder.
QString ProfilePathForName(const QString& name);
// Writes the profile and tells which file it went to (the name decides it when
// fileName is empty).
bool SaveProfileTo(const QString& fileName, const QString& connDef, const QString& name,
                   const QString& description, QString* writtenFile);

// Renames a profile: its Name becomes newName and, when the file name made from
// it differs (ignoring case), the file moves to that name in the same folder.
// A failure leaves the file as it was; `error` then holds the message to show.
bool RenameProfile(const QString& fileName, const QString& newName, QString& error,
                   QString* newFileName = nullptr);
// Copies a file whole or not at all (an existing target is replaced only by a
// complete copy).
bool CopyProfileFile(const QString& source, const QString& target, QString& error);
// True when the file lies directly in the profiles folder.
bool IsInProfilesFolder(const QString& fileName);
