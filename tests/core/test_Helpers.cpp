/*
 * Tests the free helper functions and the language text lookup. They cover IP address text
 * conversion and integer parsing in several notations, where a value that overflows is refused
 * rather than wrapped. They also cover float parsing that accepts either decimal separator in any
 * locale, file writing that either replaces a file whole or leaves it untouched, and error
 * messages built from the system's errno text. The rest covers the XDG-based user folder, a few
 * bit and name helpers, and TLanguage, which keeps its previous document when a new one fails to
 * load.
 */
#include "u_Helpers.h"
#include "u_Language.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {
TEST(Helpers, IPAddressTexts) {
    // A missing fourth part reads as 0, and text that is not a number gives 0.0.0.0.
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral("192.168.1"))), QStringLiteral("192.168.1.0"));
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral("a.b.c.d"))), QStringLiteral("0.0.0.0"));
    // An octet above 255 is reduced modulo 256, so 300 becomes 300 - 256 = 44.
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral("300.1.1.1"))), QStringLiteral("44.1.1.1"));
    EXPECT_EQ(StrToIP(QStringLiteral("1.2.3.4")), 0x04030201u); // first octet in the lowest byte
    // Blanks around the parts are tolerated, and a fifth part is ignored.
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral(" 10 . 0 .0. 7 .9"))), QStringLiteral("10.0.0.7"));
    // The trailing separator leaves no empty third piece, so "1.2." splits into two parts.
    EXPECT_EQ(SplitText(QStringLiteral("1.2."), QStringLiteral(".")).size(), 2);
    EXPECT_TRUE(SplitText(QString(), QStringLiteral(".")).isEmpty());
}

struct NumberCase {
    const char* text;
    bool ok;
    int64_t value;
};

// Suffix b means binary and may contain dashes, so "1-0-1-0b" is 1010 in binary, which is 10. The
// prefixes $ and 0x and the suffix h mean hex, while # and the suffix d mean decimal. A quoted
// character gives its code.
TEST(Helpers, StrToIntExForms) {
    const NumberCase cases[] = {
        {"1010b", true, 10},
        {"1-0-1-0b", true, 10},
        {"12xb", false, 0},
        {"$1F", true, 31},
        {"#31", true, 31},
        {"0x1F", true, 31},
        {"1Fh", true, 31},
        {"31d", true, 31},
        {"'A'", true, 65},
        {"\"B\"", true, 66},
        {"''", false, 0},
        {"", false, 0},
        {"  42 ", true, 42},
        {"-7", true, -7},
        {"x", false, 0},
        {"0x", false, 0},
        // The largest and smallest 64-bit numbers still fit ...
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"$7FFFFFFFFFFFFFFF", true, INT64_MAX},
        // ... one more fails in every notation instead of wrapping to a small number.
        {"9223372036854775808", false, 0},
        {"18446744073709551616", false, 0},
        {"$10000000000000001", false, 0},
        {"0x10000000000000005", false, 0},
        {"10000000000000005h", false, 0},
        {"#18446744073709551617", false, 0},
        {"18446744073709551621d", false, 0},
        {"1-0000000000000000000000000000000000000000000000000000000000000000b", false, 0},
        {"-$10000000000000000", false, 0},
        {"\u0661\u0662", false, 0}, // digits of another script are no number here
    };
    for (const auto& c : cases) {
        // The -999 seed only matters for failures: the value is compared only when parsing
        // succeeds.
        int64_t v = -999;
        EXPECT_EQ(StrToIntEx(QString::fromUtf8(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// A single character is taken as its character code, so "5" gives 53 and "A" gives 65, while "05"
// and "49" are numbers.
TEST(Helpers, StrToByteExForms) {
    const NumberCase cases[] = {{"5", true, 53},   {"05", true, 5},  {"$31", true, 49}, {"0x1FF", true, 255},
                                {"'A'", true, 65}, {"49", true, 49}, {"31h", true, 49}, {"", false, 0},
                                {"  ", false, 0},  {"zz", false, 0}, {"A", true, 65}};
    for (const auto& c : cases) {
        uint8_t v = 0;
        EXPECT_EQ(StrToByteEx(QString::fromUtf8(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // When the text does not parse, the default is returned.
    EXPECT_EQ(StrToByteDef(QStringLiteral("zz"), 7), 7);
    // An oversized number is no address, not its low byte after wrapping.
    uint8_t b = 0;
    EXPECT_FALSE(StrToByteEx(QStringLiteral("0x10000000000000005"), b));
    int i = 0;
    // The int overload has its own range: 2^32 does not fit, but INT32_MIN does.
    EXPECT_FALSE(StrToIntEx(QStringLiteral("4294967296"), i));
    EXPECT_TRUE(StrToIntEx(QStringLiteral("-2147483648"), i));
    EXPECT_EQ(i, INT32_MIN);
}

TEST(Helpers, StoredValueConversions) {
    EXPECT_TRUE(VarToBoolDef(QVariant(), true));
    EXPECT_TRUE(VarToBoolDef(QStringLiteral("TRUE"), false));
    EXPECT_FALSE(VarToBoolDef(QStringLiteral("false"), true));
    EXPECT_TRUE(VarToBoolDef(QStringLiteral("2"), false));
    EXPECT_EQ(VarToIntDef(QStringLiteral(""), 5), 5);
    EXPECT_EQ(VarToIntDef(QStringLiteral("12"), 5), 12);
    EXPECT_EQ(VarToIntDef(QStringLiteral("1x"), 5), 5);
    EXPECT_EQ(VarToIntDef(QVariant(7), 5), 7);
}

// Every case is run under four default locales, so the result must not depend on the locale.
TEST(Helpers, FloatAcceptsEitherSeparatorButNoGroups) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Both separators mean the decimal point in every locale; group separators
    // (",", ".", blank, no-break space) never count, and neither do infinities.
    const Case cases[] = {
        {"1,5", true, 1.5},       {"2.25", true, 2.25},   {"1,500", true, 1.5}, {"1.500", true, 1.5},
        {" -0,25 ", true, -0.25}, {"1e3", true, 1000},    {"1 500", false, 0},  {"1\u00A0500", false, 0},
        {"1.500,25", false, 0},   {"1,500.25", false, 0}, {"abc", false, 0},    {"", false, 0},
        {"inf", false, 0},        {"nan", false, 0},      {"1e999", false, 0},
    };
    // The default locale is process-wide, so it is saved here and restored after the loop, keeping
    // later tests unaffected.
    const QLocale saved;
    for (const QLocale& loc :
         {QLocale(QLocale::Czech, QLocale::CzechRepublic), QLocale(QLocale::English, QLocale::UnitedStates),
          QLocale(QLocale::German, QLocale::Germany), QLocale::c()}) {
        // Each of the four locales becomes the process default in turn for this run.
        QLocale::setDefault(loc);
        for (const auto& c : cases) {
            double v = -99;
            // "1,500" reads as 1.5 because the comma is always the decimal point here and never a
            // thousands group.
            EXPECT_EQ(StrToFloatTolerant(QString::fromUtf8(c.text), v), c.ok)
                << c.text << " " << loc.name().toStdString();
            EXPECT_DOUBLE_EQ(v, c.ok ? c.value : -99)
                << c.text << " " << loc.name().toStdString(); // untouched on failure
        }
    }
    QLocale::setDefault(saved);
}

TEST(Helpers, FilesAreWrittenWholeOrNotAtAll) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.txt"));
    // The second write must fully replace the first, with no appended or leftover bytes.
    EXPECT_TRUE(WriteFileData(file, "first", false));
    EXPECT_TRUE(WriteFileData(file, "second", false));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("second"));
    EXPECT_FALSE(WriteFileText(file, QString(), false)); // empty text writes nothing
}

// The error names the file and gives the system's reason for the failure that
// really happened.
TEST(Helpers, WriteErrorsGiveTheSystemReason) {
    // For each path, the non-throwing form returns false, and the throwing form raises
    // ERalvoError. Its message is the fixed prefix, the path, CRLF, and then strerror of the errno
    // the case expects.
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    struct Case {
        QString file;
        int err;
    };
    std::vector<Case> cases = {
        {dir.filePath(QStringLiteral("no/such/folder/b.txt")), ENOENT},
        {dir.filePath(QStringLiteral("plain/b.txt")), ENOTDIR}, // the parent is a regular file
        {dir.path(), EISDIR},
    };
    // Permission bits stop writes only for ordinary users.
    const bool root = ::geteuid() == 0;
    // These cases are built only when permission bits can actually refuse the write.
    if (!root) {
        const QString roDir = dir.filePath(QStringLiteral("ro"));
        ASSERT_TRUE(QDir().mkdir(roDir));
        // The folder keeps read and search permission but has no write permission, so a new file
        // inside it cannot be created.
        ASSERT_TRUE(QFile::setPermissions(roDir, QFile::ReadOwner | QFile::ExeOwner));
        cases.push_back({roDir + QStringLiteral("/b.txt"), EACCES});
        const QString roFile = dir.filePath(QStringLiteral("ro.txt"));
        ASSERT_TRUE(WriteFileData(roFile, "keep", false));
        // This file was written while it was still writable and is now owner-read-only.
        ASSERT_TRUE(QFile::setPermissions(roFile, QFile::ReadOwner));
        cases.push_back({roFile, EACCES});
        const QString inRoDir = roDir + QStringLiteral("/kept.txt"); // writable, but its folder is not
        // Write permission is granted only long enough to create kept.txt, then taken away again.
        // The expected EACCES then shows that replacing a file needs its folder to be writable.
        ASSERT_TRUE(QFile::setPermissions(roDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        ASSERT_TRUE(WriteFileData(inRoDir, "keep", false));
        ASSERT_TRUE(QFile::setPermissions(roDir, QFile::ReadOwner | QFile::ExeOwner));
        cases.push_back({inRoDir, EACCES});
    }
    for (const auto& c : cases) {
        EXPECT_FALSE(WriteFileData(c.file, "x", false)) << c.file.toStdString();
        try {
            WriteFileData(c.file, "x", true);
            ADD_FAILURE() << "expected an error for " << c.file.toStdString();
        } catch (const ERalvoError& e) {
            EXPECT_EQ(e.Message().toStdString(),
                      (QStringLiteral("Chyba při zápisu do souboru ") + c.file + QStringLiteral("\r\n") +
                       QString::fromLocal8Bit(std::strerror(c.err)))
                          .toStdString())
                << e.what();
        }
    }
    // The files that failed to be written must still hold their earlier contents.
    if (!root) {
        for (const char* name : {"ro.txt", "ro/kept.txt"}) {
            QFile kept(dir.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), QByteArray("keep")) << name; // left as it was
        }
        // Write permission is given back so QTemporaryDir can delete the folder's contents when it
        // is destroyed.
        QFile::setPermissions(dir.filePath(QStringLiteral("ro")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    } else {
        // Root bypasses permission bits, so these writes would succeed and the cases would not
        // test anything.
        std::cout << "[   NOTE   ] running as root: read-only file and folder cases skipped\n";
    }
}

// A disk that fills up while the last bytes are written (here: the file size
// limit, which fails a write the same way without needing a small disk).
TEST(Helpers, AWriteCutShortNeverReplacesTheFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("kept.txt"));
    ASSERT_TRUE(WriteFileData(file, "keep", false));
    struct rlimit old {};
    // The current limit is saved so it can be put back right after the write.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, going over the size limit makes the write fail with an error instead
    // of the signal ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The 1000-byte write below is ten times this 100-byte limit.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteFileData(file, QByteArray(1000, 'x'), false);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and handler are restored before any assertion, so a failing ASSERT cannot leave
    // the process limited.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep"));
    // Hidden files are listed too, so a leftover partial or temporary file would show up beside
    // kept.txt.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("kept.txt")});
}

TEST(Helpers, UserFolderFollowsXdgDataHome) {
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    // Backslashes in the subpath become slashes and the trailing separator is dropped. The final
    // true argument makes the folder get created.
    const QString p = UserFolder(TUserFolderKind::AppData, QStringLiteral("RalvoDesk\\Favorities\\"), true);
    EXPECT_EQ(p, dir.path() + QStringLiteral("/RalvoDesk/Favorities"));
    EXPECT_TRUE(QDir(p).exists());
    // An empty subpath with the slash variant gives the data home with one trailing '/'.
    EXPECT_EQ(UserFolderSlash(TUserFolderKind::AppData, {}, false), dir.path() + QLatin1Char('/'));
    qunsetenv("XDG_DATA_HOME");
}

TEST(Helpers, SmallHelpers) {
    EXPECT_EQ(ProfileFileName(QStringLiteral("a/b:c*d?\"e<f>g|h\\i")), QStringLiteral("a-b-c-d--e-f-g-h-i"));
    // Never a hidden file: leading dots become "_", dots further on stay.
    for (const auto& [name, file] :
         {std::pair{".Sklep", "_Sklep"}, {"..", "__"}, {"./x", "_-x"}, {"a.b.", "a.b."}, {" .x", " .x"}})
        EXPECT_EQ(ProfileFileName(QString::fromUtf8(name)), QString::fromUtf8(file)) << name;
    // ClampByte clamps to 0..255 and does not wrap.
    EXPECT_EQ(ClampByte(-3), 0);
    EXPECT_EQ(ClampByte(300), 255);
    EXPECT_TRUE(BitIsSet(0x80, 7));
    EXPECT_EQ(SetBit(0, 3, true), 8u);
    EXPECT_EQ(SetBit(0xFF, 0, false), 0xFEu);
    EXPECT_FALSE(AppVersionText().isEmpty());
}

TEST(Language, LooksUpTextsWithDefaults) {
    TLanguage lng;
    // With no document loaded, the given default comes back.
    EXPECT_EQ(lng.GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("Nastavuji data...")),
              QStringLiteral("Nastavuji data..."));
    ASSERT_TRUE(lng.LoadDocument(
        R"(<lng><forms/><const><Nastavujidata text="Setting data..."/><Bez/></const></lng>)"));
    EXPECT_EQ(lng.GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("x")),
              QStringLiteral("Setting data..."));
    // An element that exists but has no text attribute still yields the default.
    EXPECT_EQ(lng.GetConst(QStringLiteral("Bez"), QStringLiteral("default")), QStringLiteral("default"));
    EXPECT_EQ(lng.GetConst(QStringLiteral("Missing"), QStringLiteral("default")), QStringLiteral("default"));
    EXPECT_FALSE(lng.LoadDocument("<broken>"));
    EXPECT_TRUE(lng.HasDocument()); // a bad document leaves the previous one in place
    EXPECT_EQ(GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("Nastavuji data...")),
              QStringLiteral("Nastavuji data...")); // the program's own object has no document
}

TEST(Language, RefusesADocumentNestedTooDeeply) {
    const auto nested = [](int depth) {
        return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
    };
    TLanguage lng;
    // A small document is loaded first so the test can check that the failed loads below do not
    // discard it.
    ASSERT_TRUE(lng.LoadDocument(R"(<lng><const><k text="kept"/></const></lng>)"));
    // A separate object checks that moderate nesting of 64 levels is still accepted without
    // touching lng.
    EXPECT_TRUE(TLanguage().LoadDocument(nested(64)));
    // Freeing or walking a tree this deep would overflow the stack.
    EXPECT_FALSE(lng.LoadDocument(nested(1000000)));
    EXPECT_FALSE(lng.LoadDocument(QByteArray("<a>").repeated(1000000))); // unclosed: freed on the way out
    // After both refusals, the first document is still in use.
    EXPECT_EQ(lng.GetConst(QStringLiteral("k"), QStringLiteral("x")), QStringLiteral("kept"));
}
} // namespace
