#include "u_Helpers.h"
#include "u_Language.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
TEST(Helpers, IPAddressTexts) {
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral("192.168.1"))), QStringLiteral("192.168.1.0"));
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral("a.b.c.d"))), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral("300.1.1.1"))), QStringLiteral("44.1.1.1"));
    EXPECT_EQ(StrToIP(QStringLiteral("1.2.3.4")), 0x04030201u); // first octet in the lowest byte
    EXPECT_EQ(IPToStr(StrToIP(QStringLiteral(" 10 . 0 .0. 7 .9"))), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(SplitText(QStringLiteral("1.2."), QStringLiteral(".")).size(), 2);
    EXPECT_TRUE(SplitText(QString(), QStringLiteral(".")).isEmpty());
}

struct NumberCase {
    const char* text;
    bool ok;
    int64_t value;
};

TEST(Helpers, StrToIntExForms) {
    const NumberCase cases[] = {
        {"1010b", true, 10}, {"1-0-1-0b", true, 10}, {"12xb", false, 0}, {"$1F", true, 31},
        {"#31", true, 31},   {"0x1F", true, 31},     {"1Fh", true, 31},  {"31d", true, 31},
        {"'A'", true, 65},   {"\"B\"", true, 66},    {"''", false, 0},   {"", false, 0},
        {"  42 ", true, 42}, {"-7", true, -7},       {"x", false, 0},    {"0x", false, 0},
    };
    for (const auto& c : cases) {
        int64_t v = -999;
        EXPECT_EQ(StrToIntEx(QString::fromUtf8(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Helpers, StrToByteExForms) {
    const NumberCase cases[] = {{"5", true, 53},   {"05", true, 5},       {"$31", true, 49}, {"0x1FF", true, 255},
                                {"'A'", true, 65}, {"49", true, 49},      {"31h", true, 49}, {"", false, 0},
                                {"  ", false, 0},  {"zz", false, 0},      {"A", true, 65}};
    for (const auto& c : cases) {
        uint8_t v = 0;
        EXPECT_EQ(StrToByteEx(QString::fromUtf8(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(StrToByteDef(QStringLiteral("zz"), 7), 7);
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

TEST(Helpers, FloatAcceptsEitherSeparator) {
    QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic));
    double v = 0;
    EXPECT_TRUE(StrToFloatTolerant(QStringLiteral("1,5"), v));
    EXPECT_DOUBLE_EQ(v, 1.5);
    EXPECT_TRUE(StrToFloatTolerant(QStringLiteral("2.25"), v));
    EXPECT_DOUBLE_EQ(v, 2.25);
    EXPECT_FALSE(StrToFloatTolerant(QStringLiteral("abc"), v));
    QLocale::setDefault(QLocale::c());
}

TEST(Helpers, FilesAreWrittenWholeOrNotAtAll) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.txt"));
    EXPECT_TRUE(WriteFileData(file, "first", false));
    EXPECT_TRUE(WriteFileData(file, "second", false));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("second"));
    EXPECT_FALSE(WriteFileText(file, QString(), false)); // empty text writes nothing

    const QString missing = dir.filePath(QStringLiteral("no/such/folder/b.txt"));
    EXPECT_FALSE(WriteFileData(missing, "x", false));
    try {
        WriteFileData(missing, "x", true);
        FAIL() << "expected an error";
    } catch (const ERalvoError& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Chyba při zápisu do souboru ") + missing)) << e.what();
    }
}

TEST(Helpers, UserFolderFollowsXdgDataHome) {
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const QString p = UserFolder(TUserFolderKind::AppData, QStringLiteral("RalvoDesk\\Favorities\\"), true);
    EXPECT_EQ(p, dir.path() + QStringLiteral("/RalvoDesk/Favorities"));
    EXPECT_TRUE(QDir(p).exists());
    EXPECT_EQ(UserFolderSlash(TUserFolderKind::AppData, {}, false), dir.path() + QLatin1Char('/'));
    qunsetenv("XDG_DATA_HOME");
}

TEST(Helpers, SmallHelpers) {
    EXPECT_EQ(ProfileFileName(QStringLiteral("a/b:c*d?\"e<f>g|h\\i")), QStringLiteral("a-b-c-d--e-f-g-h-i"));
    EXPECT_EQ(ClampByte(-3), 0);
    EXPECT_EQ(ClampByte(300), 255);
    EXPECT_TRUE(BitIsSet(0x80, 7));
    EXPECT_EQ(SetBit(0, 3, true), 8u);
    EXPECT_EQ(SetBit(0xFF, 0, false), 0xFEu);
    EXPECT_FALSE(AppVersionText().isEmpty());
}

TEST(Language, LooksUpTextsWithDefaults) {
    TLanguage lng;
    EXPECT_EQ(lng.GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("Nastavuji data...")),
              QStringLiteral("Nastavuji data..."));
    ASSERT_TRUE(lng.LoadDocument(R"(<lng><forms/><const><Nastavujidata text="Setting data..."/><Bez/></const></lng>)"));
    EXPECT_EQ(lng.GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("x")), QStringLiteral("Setting data..."));
    EXPECT_EQ(lng.GetConst(QStringLiteral("Bez"), QStringLiteral("default")), QStringLiteral("default"));
    EXPECT_EQ(lng.GetConst(QStringLiteral("Missing"), QStringLiteral("default")), QStringLiteral("default"));
    EXPECT_FALSE(lng.LoadDocument("<broken>"));
    EXPECT_TRUE(lng.HasDocument()); // a bad document leaves the previous one in place
    EXPECT_EQ(GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("Nastavuji data...")),
              QStringLiteral("Nastavuji data...")); // the program's own object has no document
}
} // namespace
