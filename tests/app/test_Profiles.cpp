// Connection specifications and profile files on real files in a temporary
// per-user data folder.
#include "u_Helpers.h"
#include "u_Profiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Fixture giving each test a fresh temporary folder as XDG_DATA_HOME, so ProfilesFolder and every
// profile function touch only that folder; the earlier value is kept so TearDown can put it back.
struct ProfilesFixture : ::testing::Test {
    QTemporaryDir dir;
    // Read when the fixture object is built, before SetUp replaces the variable; an unset and an
    // empty variable both read as empty here, and both are restored as unset.
    QByteArray oldXdg = qgetenv("XDG_DATA_HOME");

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // QFile::encodeName gives the path in the local 8-bit file-name encoding, so a temporary
        // path with non-ASCII characters reaches the environment intact.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    }
    void TearDown() override {
        // Restoring the variable keeps later tests in the same process from writing into this
        // test's folder after it is deleted.
        if (oldXdg.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldXdg);
    }
    QString Path(const QString& name) const { return dir.filePath(name); }
    // Creates any missing parent folders first, so tests can write straight into subfolders such
    // as copy/ or the profiles folder; WriteOnly without Append truncates an existing file, so the
    // file ends up holding exactly these bytes.
    static void Write(const QString& file, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        // ASSERT inside a void helper returns only from the helper, not from the calling test.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // An unreadable or absent file reads as "<missing>" rather than an empty array, so a missing
    // file never compares equal to an empty one.
    static QByteArray Read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

// One row of the ParseSpec table; when ok is false only the return value is checked and the other
// fields are ignored.
struct SpecCase {
    const char* spec;
    bool ok;
    int kind;
    int address;
    const char* ip;  // "" when 0
    const char* mac; // "" when zero
    int port;
    const char* bindip;
};

// The address accepts hex written with h, $ or 0x, or a single character taken by its code ("1"
// gives 49), and falls back to 254 when absent or unreadable ("zz"). An ETH spec needs ip or mac,
// and when both are given only the MAC is kept; a MAC with hyphens or with no separators comes out
// lower case with hyphens, while colons fail. A port that is not a number or exceeds 65535 (70000)
// becomes 0 without failing the spec.
TEST(Specs, ParseSpecForms) {
    const SpecCase cases[] = {
        {"CONN:provider=tcp_client;host=10.0.0.7;port=10001;RAddr=31h", true, 2, 49, "", "", 0, ""},
        {"CONN:provider=tcp_client;host=10.0.0.7;port=10001", true, 2, 254, "", "", 0, ""},
        {"conn:provider=COM;comport=3;raddr=$31", true, 2, 49, "", "", 0, ""},
        {"CONN:provider=COM;comport=3;RAddr=0x31", true, 2, 49, "", "", 0, ""},
        {"CONN:provider=COM;comport=3;RAddr=1", true, 2, 49, "", "", 0, ""}, // one character: its code
        {"CONN:provider=COM;comport=3;RAddr=zz", true, 2, 254, "", "", 0, ""},
        {"CONN:", true, 2, 254, "", "", 0, ""},
        {"ETH:IP=10.0.0.7", true, 1, 254, "10.0.0.7", "", 0, ""},
        {"eth:ip=10.0.0.7;port=30718;bindip=10.0.0.1", true, 1, 254, "10.0.0.7", "", 30718, "10.0.0.1"},
        {"ETH:ip=10.0.0.7;port=abc", true, 1, 254, "10.0.0.7", "", 0, ""},
        {"ETH:ip=10.0.0.7;port=70000", true, 1, 254, "10.0.0.7", "", 0, ""},
        {"ETH:MAC=00-20-4A-01-02-03;ip=10.0.0.7", true, 1, 254, "", "00-20-4a-01-02-03", 0, ""},
        {"ETH:mac=00204a010203", true, 1, 254, "", "00-20-4a-01-02-03", 0, ""},
        {"ETH:bindip=10.0.0.1", false, 0, 0, "", "", 0, ""},
        {"ETH:mac=00-20-4a", false, 0, 0, "", "", 0, ""},
        {"ETH:mac=00:20:4a:01:02:03", false, 0, 0, "", "", 0, ""},
        {"ETH:ip=300.1.1.1", false, 0, 0, "", "", 0, ""},
        {"ETH:ip=10.0.0", false, 0, 0, "", "", 0, ""},
        {"ETH:", false, 0, 0, "", "", 0, ""},
        {"XYZ:abc", false, 0, 0, "", "", 0, ""},
        {"abc", false, 0, 0, "", "", 0, ""},
        {"", false, 0, 0, "", "", 0, ""},
        {"OPEN:/nonexistent/x.rdk", false, 0, 0, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        TConnectRec rec;
        const QString spec = QString::fromUtf8(c.spec);
        // ASSERT stops at the first row whose success flag is wrong, since its field checks would
        // only add noise; the spec text is streamed into every failure message to name the row.
        ASSERT_EQ(ParseSpec(spec, rec), c.ok) << c.spec;
        if (!c.ok) continue;
        EXPECT_EQ(rec.Kind, c.kind) << c.spec;
        EXPECT_EQ(rec.Address, c.address) << c.spec;
        // An IP of 0 means none and compares as an empty string; any other value is rendered
        // dotted by IPToStr.
        EXPECT_EQ(rec.IP ? IPToStr(rec.IP) : QString(), QString::fromUtf8(c.ip)) << c.spec;
        // An all-zero MAC array counts as no MAC.
        const bool hasMac = rec.MAC != std::array<uint8_t, 6>{};
        EXPECT_EQ(hasMac ? MACText(rec.MAC) : QString(), QString::fromUtf8(c.mac)) << c.spec;
        EXPECT_EQ(rec.Port, c.port) << c.spec;
        EXPECT_EQ(rec.BindIP ? IPToStr(rec.BindIP) : QString(), QString::fromUtf8(c.bindip)) << c.spec;
        // For CONN specs (Kind 2) the record keeps everything after the first colon verbatim, case
        // and RAddr key included: "conn:provider=COM;comport=3;raddr=$31" keeps
        // "provider=COM;comport=3;raddr=$31".
        if (c.kind == 2) {
            EXPECT_EQ(rec.ConnString, spec.mid(spec.indexOf(QLatin1Char(':')) + 1)) << c.spec;
        }
    }
}

TEST(Specs, BuildSpecForms) {
    struct Case {
        TConnectRec rec;
        const char* spec;
    };
    // conn builds a Kind 2 record from a raw connection string and an address; eth builds a Kind 1
    // record, and any argument given as "" leaves that field at its default.
    auto conn = [](const char* s, uint8_t address) {
        TConnectRec r;
        r.Kind = 2;
        r.ConnString = QString::fromUtf8(s);
        r.Address = address;
        return r;
    };
    auto eth = [](const char* ip, const char* mac, uint16_t port, const char* bind) {
        TConnectRec r;
        r.Kind = 1;
        if (*ip) r.IP = StrToIP(QString::fromUtf8(ip));
        if (*mac) ParseMACText(QString::fromUtf8(mac), r.MAC);
        r.Port = port;
        if (*bind) r.BindIP = StrToIP(QString::fromUtf8(bind));
        return r;
    };
    // Addresses 254 and 0 both add nothing, while 49 is appended in decimal as ";RAddr=49" unless
    // the string already holds an raddr key, which stays as written. With a MAC set only the MAC
    // is written, and a record with neither IP nor MAC, like the default record, builds to "".
    const Case cases[] = {
        {conn("provider=TCP;port=1", 254), "CONN:provider=TCP;port=1"},
        {conn("provider=TCP;port=1", 0), "CONN:provider=TCP;port=1"},
        {conn("provider=TCP;port=1", 49), "CONN:provider=TCP;port=1;RAddr=49"},
        {conn("provider=TCP;port=1;raddr=49", 49), "CONN:provider=TCP;port=1;raddr=49"},
        {eth("10.0.0.7", "", 0, ""), "ETH:ip=10.0.0.7"},
        {eth("10.0.0.7", "", 30718, "10.0.0.1"), "ETH:ip=10.0.0.7;port=30718;bindip=10.0.0.1"},
        {eth("10.0.0.7", "00-20-4A-01-02-03", 0, ""), "ETH:mac=00-20-4a-01-02-03"},
        {eth("", "", 30718, "10.0.0.1"), ""},
        {TConnectRec{}, ""},
    };
    for (const auto& c : cases) {
        const QString spec = BuildSpec(c.rec);
        EXPECT_EQ(spec, QString::fromUtf8(c.spec));
        // An empty result skips the round trip, because ParseSpec rejects "" (see the ParseSpec
        // table).
        if (spec.isEmpty()) continue;
        // What BuildSpec writes, ParseSpec reads back.
        TConnectRec back;
        ASSERT_TRUE(ParseSpec(spec, back)) << c.spec;
        // Comparing the rebuilt text shows that a parsed string already carrying raddr=49 does not
        // gain a second RAddr.
        EXPECT_EQ(BuildSpec(back), spec);
    }
}

// With prefix true the label starts with an interface word (ETH, TCP, UDP, USB, or COM before a
// bare port number); with false only the endpoint is left. A MAC wins over an IP, a set port
// follows the IP in parentheses, a baud rate follows the port, and an unknown provider, CONN
// without a provider, OPEN and unparseable text all give "".
TEST(Specs, DescribeSpecForms) {
    const struct {
        const char* spec;
        bool prefix;
        const char* text;
    } cases[] = {
        {"ETH:mac=00-20-4a-01-02-03;ip=1.2.3.4", true, "ETH 00-20-4a-01-02-03"},
        {"ETH:ip=10.0.0.7;port=30718", true, "ETH 10.0.0.7(30718)"},
        {"ETH:ip=10.0.0.7", false, "10.0.0.7"},
        {"CONN:provider=tcp_client;host=h;port=5", true, "TCP h:5"},
        {"CONN:provider=TCP;host=h;port=5", false, "h:5"},
        {"conn:provider=udp;host=h;port=6", true, "UDP h:6"},
        {"CONN:provider=UDP_CLIENT;host=h;port=6", false, "h:6"},
        {"CONN:provider=COM;comport=3;baudrate=9600", true, "COM3 9600"},
        {"CONN:provider=serial_port;comport=com4;baudrate=19200", false, "com4 19200"},
        {"CONN:provider=COM;comport=/dev/ttyUSB0;baudrate=9600", true, "/dev/ttyUSB0 9600"},
        {"CONN:provider=COM;comport=3", true, "COM3"},
        {"CONN:provider=FTD;serial_number=FT1234", true, "USB FT1234"},
        {"CONN:provider=ftd_usb;serial_number=FT1234", false, "FT1234"},
        {"CONN:provider=xyz;port=1", true, ""},
        {"CONN:port=1", true, ""},
        {"OPEN:/x.rdk", true, ""},
        {"abc", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeSpec(QString::fromUtf8(c.spec), c.prefix), QString::fromUtf8(c.text)) << c.spec;

    TConnectRec rec;
    ASSERT_TRUE(ParseSpec(QStringLiteral("CONN:provider=TCP;host=h;port=5;RAddr=49"), rec));
    // The name carries a "; v..." suffix; with both flags true only the part before the first
    // semicolon is put before the prefixed label, and with both false the bare endpoint "h:5" is
    // all that remains.
    rec.Name = QStringLiteral("RALVO ETH 8/8; v0102.03.04");
    EXPECT_EQ(DescribeRecord(rec, true, true), QStringLiteral("RALVO ETH 8/8 TCP h:5"));
    EXPECT_EQ(DescribeRecord(rec, false, false), QStringLiteral("h:5"));
}

// Section and key names match regardless of case, values are trimmed, CRLF and LF both end lines,
// the first ConnDef wins, and a missing or empty Name falls back to the file's base name. Loading
// fails without the section, with ConnDef only in another section, with an empty ConnDef, with NUL
// or control bytes, with a file of one repeated non-ASCII byte, or with an empty file.
TEST_F(ProfilesFixture, LoadProfileReadsTheSectionLeniently) {
    const struct {
        const char* file;
        QByteArray bytes;
        bool ok;
        const char* name;
        const char* connDef;
        const char* description;
    } cases[] = {
        {"plain.rdk", "[RalvoDesk]\r\nConnDef=CONN:provider=TCP;port=1\r\nDescription=d\r\nName=Lab\r\n",
         true, "Lab", "CONN:provider=TCP;port=1", "d"},
        {"case.rdk", "[ralvodesk]\nconndef = CONN:provider=TCP;port=2 \nNAME=N\n", true, "N",
         "CONN:provider=TCP;port=2", ""},
        {"Bez jména.rdk", "[RalvoDesk]\r\nConnDef=ETH:ip=10.0.0.7\r\n", true, "Bez jména", "ETH:ip=10.0.0.7",
         ""},
        {"first.rdk", "[RalvoDesk]\r\nConnDef=CONN:a=1\r\nConnDef=CONN:b=2\r\nName=\r\n", true, "first",
         "CONN:a=1", ""},
        {"other.rdk", "[Other]\r\nConnDef=CONN:a=1\r\n[RalvoDesk]\r\nName=X\r\n", false, "", "", ""},
        {"empty.rdk", "[RalvoDesk]\r\nConnDef=\r\nName=X\r\n", false, "", "", ""},
        {"nosection.rdk", "ConnDef=CONN:a=1\r\n", false, "", "", ""},
        {"binary.rdk", QByteArray("[RalvoDesk]\r\nConnDef=CONN:a=1\r\n\0\x01\x02\xff", 35), false, "", "",
         ""},
        {"garbage.rdk", QByteArray(4096, '\x9c'), false, "", "", ""},
        {"zero.rdk", QByteArray(), false, "", "", ""},
        // Older profiles in the Czech 8-bit code page.
        {"cp1250.rdk", "[RalvoDesk]\r\nConnDef=CONN:a=1\r\nName=Kotel \xe8\xed\x9aka\r\n", true,
         "Kotel číška", "CONN:a=1", ""},
    };
    for (const auto& c : cases) {
        const QString file = Path(QString::fromUtf8(c.file));
        Write(file, c.bytes);
        // Presetting the outputs to "?" shows that a successful load overwrites all three, setting
        // description to "" when the key is absent.
        QString connDef = "?", name = "?", description = "?";
        ASSERT_EQ(LoadProfile(file, connDef, name, description), c.ok) << c.file;
        if (!c.ok) continue;
        EXPECT_EQ(name, QString::fromUtf8(c.name)) << c.file;
        EXPECT_EQ(connDef, QString::fromUtf8(c.connDef)) << c.file;
        EXPECT_EQ(description, QString::fromUtf8(c.description)) << c.file;
    }
    QString a, b, c;
    EXPECT_FALSE(LoadProfile(Path("missing.rdk"), a, b, c));
    // A directory is refused just like a missing file.
    EXPECT_FALSE(LoadProfile(dir.path(), a, b, c)); // a folder

    // A huge file is not read whole: beyond the limit it is not a profile.
    QByteArray huge = "[RalvoDesk]\r\nConnDef=CONN:a=1\r\nDescription=";
    // The header plus exactly kMaxProfileFileSize bytes of description exceeds the limit by the
    // header's length, so the size alone decides and the valid section at the start does not help.
    huge += QByteArray(kMaxProfileFileSize, 'x');
    Write(Path("huge.rdk"), huge);
    EXPECT_FALSE(LoadProfile(Path("huge.rdk"), a, b, c));
    // A long line within the limit is read.
    Write(Path("long.rdk"),
          "[RalvoDesk]\r\nConnDef=CONN:a=1\r\nDescription=" + QByteArray(100000, 'y') + "\r\n");
    ASSERT_TRUE(LoadProfile(Path("long.rdk"), a, b, c));
    // All 100000 bytes come back, with the trailing CRLF removed.
    EXPECT_EQ(c.size(), 100000);
}

TEST_F(ProfilesFixture, SaveProfileWritesTheFileFormExactly) {
    const QString file = Path("p.rdk");
    // A new file is written as the section header, then ConnDef, Description and Name in that
    // order, each line ending in CRLF.
    ASSERT_TRUE(SaveProfile(file, "CONN:provider=TCP;port=1", "Lab 1", "Ralvo ETH"));
    EXPECT_EQ(Read(file),
              QByteArray("[RalvoDesk]\r\nConnDef=CONN:provider=TCP;port=1\r\nDescription=Ralvo ETH\r\n"
                         "Name=Lab 1\r\n"));
    // Rewriting keeps foreign lines, updates keys in place and drops Name when empty.
    Write(file, "; note\r\n[RalvoDesk]\r\nname=Old\r\nCONNDEF=x\r\nExtra=1\r\n\r\n[Other]\r\nk=v\r\n");
    ASSERT_TRUE(SaveProfile(file, "CONN:a=1", "", "d"));
    EXPECT_EQ(
        Read(file),
        QByteArray(
            "; "
            "note\r\n[RalvoDesk]\r\nConnDef=CONN:a=1\r\nExtra=1\r\nDescription=d\r\n\r\n[Other]\r\nk=v\r\n"));
    QString connDef, name, description;
    ASSERT_TRUE(LoadProfile(file, connDef, name, description));
    // With Name gone, the loaded name falls back to the base name "p".
    EXPECT_EQ(name, QStringLiteral("p"));

    // A value never spills onto a line of its own (it would become a key).
    ASSERT_TRUE(SaveProfile(file, "CONN:a=1", "N", "line1\r\nConnDef=CONN:evil=1\nline3"));
    ASSERT_TRUE(LoadProfile(file, connDef, name, description));
    EXPECT_EQ(connDef, QStringLiteral("CONN:a=1"));
    EXPECT_FALSE(description.contains(QLatin1Char('\n')));

    // Without a file the name decides it, in the profiles folder; Czech names stay readable.
    QString written;
    // An empty path makes SaveProfileTo build the file name from the profile name: ":" and "/"
    // each become "-" while "č" is kept, so "Kotelna: č/2" gives "Kotelna- č-2.rdk". The full path
    // comes back through the last argument, and the unaltered name is stored inside the file.
    ASSERT_TRUE(SaveProfileTo({}, "CONN:a=1", "Kotelna: č/2", "", &written));
    EXPECT_EQ(written, ProfilesFolder() + QStringLiteral("/Kotelna- č-2.rdk"));
    ASSERT_TRUE(LoadProfile(written, connDef, name, description));
    EXPECT_EQ(name, QStringLiteral("Kotelna: č/2"));
    // With no file and no name there is nothing to build a file name from, so saving fails.
    EXPECT_FALSE(SaveProfile({}, "CONN:a=1", "", ""));

    // A failed write leaves the old file as it was: the folder is a file here.
    Write(Path("blocker"), "x");
    // Reading "blocker" afterwards shows that the failed save did not replace that file while
    // trying to create a folder in its place.
    EXPECT_FALSE(SaveProfile(Path("blocker/p.rdk"), "CONN:a=1", "N", ""));
    EXPECT_EQ(Read(Path("blocker")), QByteArray("x"));
}

// WriteProfileRecord stores the record in ProfilesFolder under its Name and sets rec.FileName to
// that path; ReadProfileRecord fills a record back from FileName alone.
TEST_F(ProfilesFixture, ProfileRecordsRoundTrip) {
    TConnectRec rec;
    ASSERT_TRUE(ParseSpec("CONN:provider=TCP;host=127.0.0.1;port=7;RAddr=31h", rec));
    rec.Name = "Dílna";
    rec.Description = "RALVO ETH 8/8";
    ASSERT_TRUE(WriteProfileRecord(rec));
    EXPECT_EQ(rec.FileName, ProfilesFolder() + QStringLiteral("/Dílna.rdk"));

    TConnectRec back;
    back.FileName = rec.FileName;
    ASSERT_TRUE(ReadProfileRecord(back));
    EXPECT_EQ(back.Kind, 2);
    EXPECT_EQ(back.Address, 49);
    EXPECT_EQ(back.Name, rec.Name);
    EXPECT_EQ(back.Description, rec.Description);
    // The specs are compared instead of ConnString because BuildSpec adds the address only when
    // the string lacks an raddr key, and "31h" must come back as address 49 either way.
    EXPECT_EQ(BuildSpec(back), BuildSpec(rec));

    TConnectRec viaOpen;
    // "OPEN:" followed by a path makes ParseSpec load that profile, so FileName, Name and the
    // stored address all reach the record.
    ASSERT_TRUE(ParseSpec(QStringLiteral("OPEN:") + rec.FileName, viaOpen));
    EXPECT_EQ(viaOpen.FileName, rec.FileName);
    EXPECT_EQ(viaOpen.Name, rec.Name);
    EXPECT_EQ(viaOpen.Address, 49);

    TConnectRec none;
    none.FileName = Path("x.rdk");
    EXPECT_FALSE(WriteProfileRecord(none)); // no kind: nothing to store
    // A refused write also leaves no empty file behind.
    EXPECT_FALSE(QFile::exists(none.FileName));
}

// The new file name is built from the new name as SaveProfileTo does ("Lab/2" gives "Lab-2.rdk"),
// the new Name is written inside, and the old file is removed; a refused rename leaves both files
// byte for byte.
TEST_F(ProfilesFixture, RenameMovesTheFileOrChangesNothing) {
    const QString folder = ProfilesFolder();
    const QString lab1 = folder + "/Lab 1.rdk";
    ASSERT_TRUE(SaveProfile(lab1, "CONN:a=1", "Lab 1", "d"));
    QString error, renamed;
    ASSERT_TRUE(RenameProfile(lab1, "Lab/2", error, &renamed)) << error.toStdString();
    EXPECT_EQ(renamed, folder + "/Lab-2.rdk");
    EXPECT_FALSE(QFile::exists(lab1));
    QString connDef, name, description;
    ASSERT_TRUE(LoadProfile(renamed, connDef, name, description));
    EXPECT_EQ(name, QStringLiteral("Lab/2"));
    EXPECT_EQ(connDef, QStringLiteral("CONN:a=1"));
    EXPECT_EQ(description, QStringLiteral("d"));
    // QDir::Hidden is included so that a dot-named leftover would also be counted; exactly one
    // file must remain.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left

    // Same file name ignoring case: only the Name changes.
    ASSERT_TRUE(RenameProfile(renamed, "lab-2", error, &renamed));
    EXPECT_EQ(renamed, folder + "/Lab-2.rdk");
    ASSERT_TRUE(LoadProfile(renamed, connDef, name, description));
    EXPECT_EQ(name, QStringLiteral("lab-2"));

    // An existing target: the message, and both files as they were.
    ASSERT_TRUE(SaveProfile(folder + "/Other.rdk", "CONN:b=2", "Other", ""));
    const QByteArray before = Read(renamed), otherBefore = Read(folder + "/Other.rdk");
    EXPECT_FALSE(RenameProfile(renamed, "Other", error));
    // The refusal message ends with the target name in parentheses.
    EXPECT_EQ(error, QStringLiteral("Profil s tímto jménem již existuje (Other)"));
    EXPECT_EQ(Read(renamed), before);
    EXPECT_EQ(Read(folder + "/Other.rdk"), otherBefore);

    // A file that is not a profile is not renamed.
    Write(folder + "/bad.rdk", "garbage");
    // "garbage" has no profile section, so the rename is refused before any target file is
    // created.
    EXPECT_FALSE(RenameProfile(folder + "/bad.rdk", "Good", error));
    EXPECT_EQ(Read(folder + "/bad.rdk"), QByteArray("garbage"));
    EXPECT_FALSE(QFile::exists(folder + "/Good.rdk"));
}

// CopyProfileFile creates missing target folders, replaces an existing target, and on failure sets
// error and leaves the target as it was.
TEST_F(ProfilesFixture, CopyIsWholeOrNothing) {
    const QString source = Path("src.rdk");
    ASSERT_TRUE(SaveProfile(source, "CONN:a=1", "S", ""));
    QString error;
    ASSERT_TRUE(CopyProfileFile(source, Path("copy/dst.rdk"), error));
    EXPECT_EQ(Read(Path("copy/dst.rdk")), Read(source));
    Write(Path("copy/old.rdk"), "old");
    ASSERT_TRUE(CopyProfileFile(source, Path("copy/old.rdk"), error));
    EXPECT_EQ(Read(Path("copy/old.rdk")), Read(source));

    Write(Path("blocker"), "x");
    EXPECT_FALSE(CopyProfileFile(source, Path("blocker/dst.rdk"), error));
    EXPECT_FALSE(error.isEmpty());
    // With the source missing the copy fails, and copy/old.rdk still holds the earlier copy rather
    // than an empty or partial file.
    EXPECT_FALSE(CopyProfileFile(Path("missing.rdk"), Path("copy/old.rdk"), error));
    EXPECT_EQ(Read(Path("copy/old.rdk")), Read(source));

    // The fixture's root folder is not the profiles folder, so a file there is outside it.
    EXPECT_FALSE(IsInProfilesFolder(source));
    EXPECT_TRUE(IsInProfilesFolder(ProfilesFolder() + "/x.rdk"));
}

} // namespace

// ---------------------------------------------------------------------------
// Renaming on a file system without hard links: exFAT through FUSE on a loop
// device, mounted in a mount namespace of the test's own (the test runs itself
// again under unshare), so that nothing outside the test sees it.

namespace {

// Marks the re-run child: it holds the outer run's temporary folder, and it is empty in the outer
// run.
constexpr char kExfatEnv[] = "RALVO_TEST_EXFAT";

QString Tool(const char* name) {
    // With a list of paths, QStandardPaths::findExecutable searches only those four folders, not
    // PATH, so tools in sbin folders are found even when PATH lacks them.
    return QStandardPaths::findExecutable(QString::fromLatin1(name),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                           QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

// Runs a tool to its end; its output, or a null array when it failed.
QByteArray RunTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, args);
    // Waits up to 30 s; a time-out, a crash or a nonzero exit all count as failure, and the merged
    // output is printed for the log.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::printf("%s failed: %s\n", qPrintable(tool), p.readAll().constData());
        return {};
    }
    const QByteArray out = p.readAll();
    // A successful run without output still returns a non-null empty array, so isNull alone tells
    // failure from success.
    return out.isNull() ? QByteArray("") : out;
}

} // namespace

TEST_F(ProfilesFixture, RenameWorksWithoutHardLinks) {
    // Runs in two stages. The outer run, with the variable unset, checks for root and the tools,
    // then starts this same binary under unshare with a private mount namespace, filtered to this
    // test, passing its temporary folder in the variable. The inner run formats and mounts the
    // exFAT image and does the renames, and its exit code becomes the outer verdict.
    const QByteArray mountPoint = qgetenv(kExfatEnv);
    if (mountPoint.isEmpty()) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device in a mount namespace";
        for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "unshare"})
            if (Tool(tool).isEmpty()) GTEST_SKIP() << "needs " << tool << " (exfatprogs, exfat-fuse)";
        QProcess self;
        self.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kExfatEnv), dir.path());
        self.setProcessEnvironment(env);
        self.start(Tool("unshare"),
                   {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                    QCoreApplication::applicationFilePath(),
                    QStringLiteral("--gtest_filter=ProfilesFixture.RenameWorksWithoutHardLinks")});
        // The child gets up to two minutes; if it is still running then, the outer test fails
        // here.
        ASSERT_TRUE(self.waitForFinished(120000));
        const QByteArray out = self.readAll();
        // A child that printed "cannot mount exFAT", or output beginning with an unshare error,
        // becomes a skip rather than a failure.
        if (out.contains("cannot mount exFAT") || out.startsWith("unshare:"))
            GTEST_SKIP() << "no exFAT mount here: " << out.left(300).toStdString();
        EXPECT_EQ(self.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(self.exitCode(), 0) << out.toStdString();
        // The outer process has no mount of its own to test; its verdict is the child's.
        return;
    }

    // Inside the namespace: an 8 MiB exFAT image on a loop device.
    const QString image = QString::fromLocal8Bit(mountPoint) + QStringLiteral("/exfat.img");
    const QString disk = QString::fromLocal8Bit(mountPoint) + QStringLiteral("/disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    {
        QFile f(image);
        // The image is a zero-filled file of 8 << 20 = 8,388,608 bytes, made inside the outer
        // run's temporary folder.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(8 << 20));
    }
    // Only a null result from RunTool means failure; empty output from mkfs.exfat is still
    // success.
    ASSERT_FALSE(RunTool(Tool("mkfs.exfat"), {image}).isNull());
    // losetup -f --show attaches the image to the first free loop device and prints its path; a
    // failed run returns null, which trims to an empty string.
    const QString device =
        QString::fromLocal8Bit(RunTool(Tool("losetup"), {"-f", "--show", image})).trimmed();
    if (device.isEmpty()) {
        std::printf("cannot mount exFAT: no loop device\n");
        GTEST_SKIP();
    }
    // The file system lives as long as this process: its driver dies with it.
    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    // The modifier runs in the forked child before exec; PR_SET_PDEATHSIG has the kernel kill the
    // driver with SIGKILL when this process dies.
    driver.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // -d is the FUSE debug option and keeps the driver in the foreground, so QProcess owns it and
    // its output can be shown if mounting fails.
    driver.start(Tool("mount.exfat-fuse"), {QStringLiteral("-d"), device, disk});
    const auto mounted = [&] {
        struct statfs st {};
        // Ready once statfs on the mount folder reports the file-system type the code marks as
        // FUSE instead of that of the underlying folder.
        return ::statfs(QFile::encodeName(disk).constData(), &st) == 0 && st.f_type == 0x65735546; // FUSE
    };
    // Polls every 20 ms for at most 500 rounds, about 10 s, and stops early if the driver exits.
    for (int i = 0; i < 500 && !mounted() && driver.state() != QProcess::NotRunning; ++i)
        QThread::msleep(20);
    const bool ok = mounted();
    // Detached once the driver lets go of it.
    RunTool(Tool("losetup"), {"-d", device});
    if (!ok) {
        std::printf("cannot mount exFAT: %s\n", driver.readAll().left(300).constData());
        GTEST_SKIP();
    }
    // From here on ProfilesFolder lies on the exFAT mount; TearDown restores the variable
    // afterwards.
    qputenv("XDG_DATA_HOME", QFile::encodeName(disk));
    const QString folder = ProfilesFolder();
    ASSERT_TRUE(SaveProfile(folder + "/Lab 1.rdk", "CONN:a=1", "Lab 1", "d"));
    ASSERT_TRUE(SaveProfile(folder + "/Other.rdk", "CONN:b=2", "Other", ""));
    // link must fail here, confirming that the renames below run on a file system without hard
    // links.
    ASSERT_NE(::link(QFile::encodeName(folder + "/Other.rdk").constData(),
                     QFile::encodeName(folder + "/link.rdk").constData()),
              0)
        << "this file system has hard links";

    QString error, renamed;
    EXPECT_TRUE(RenameProfile(folder + "/Lab 1.rdk", "Lab 2", error, &renamed)) << error.toStdString();
    EXPECT_EQ(renamed, folder + "/Lab 2.rdk");
    EXPECT_FALSE(QFile::exists(folder + "/Lab 1.rdk"));
    QString connDef, name, description;
    EXPECT_TRUE(LoadProfile(folder + "/Lab 2.rdk", connDef, name, description));
    EXPECT_EQ(name, QStringLiteral("Lab 2"));
    EXPECT_EQ(connDef, QStringLiteral("CONN:a=1"));

    // Still never over another profile.
    const QByteArray before = Read(folder + "/Lab 2.rdk"), otherBefore = Read(folder + "/Other.rdk");
    EXPECT_FALSE(RenameProfile(folder + "/Lab 2.rdk", "Other", error));
    EXPECT_EQ(error, QStringLiteral("Profil s tímto jménem již existuje (Other)"));
    EXPECT_EQ(Read(folder + "/Lab 2.rdk"), before);
    EXPECT_EQ(Read(folder + "/Other.rdk"), otherBefore);
    // The exact listing shows that link.rdk was never made and that no temporary file was left.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              QStringList({QStringLiteral("Lab 2.rdk"), QStringLiteral("Other.rdk")}))
        << "a temporary file was left";

    ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
    driver.waitForFinished(10000);
}
