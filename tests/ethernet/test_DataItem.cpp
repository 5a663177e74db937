// Typed fields of the configuration records: text conversions, encoding and
// decoding item by item, refusals, and what the dataitem attributes set up.
#include "eth_test_util.h"
#include "u_DataConvert.h"
#include "u_DataItem.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// HexToBytes reads two hex digits per byte in either case and skips '-', space, '.', CR, LF and
// tab between them. A colon, an 0x prefix or a non-hex letter throws a convert error. An odd last
// digit is dropped, so abc gives the one byte ab. BytesToHex writes upper case, MACToText lower
// case with dashes.
TEST(DataConvert, HexAndMacTexts) {
    struct Case {
        const char* text;
        const char* bytes; // nullptr: conversion error
    };
    const Case cases[] = {
        {"00-20-4A-01-02-03", "00204a010203"},
        {"00204a010203", "00204a010203"},
        {"00 20 4a 01 02 03", "00204a010203"},
        {"0a.0b\r\n0c\t0d", "0a0b0c0d"},
        {"abc", "ab"}, // an odd last digit is ignored
        {"", ""},
        {"00:20:4a:01:02:03", nullptr},
        {"0x1F", nullptr},
        {"zz", nullptr},
    };
    for (const auto& c : cases) {
        if (c.bytes) {
            EXPECT_EQ(HexToBytes(QString::fromLatin1(c.text)), Hex(c.bytes)) << c.text;
        } else {
            // ThrownBy returns the message of the exception the call throws, so conversion
            // failures are checked by their convert prefix.
            EXPECT_TRUE(ThrownBy([&] { HexToBytes(QString::fromLatin1(c.text)); }).startsWith("convert"))
                << c.text;
        }
    }
    EXPECT_EQ(BytesToHex(Hex("00ff0a")), QStringLiteral("00FF0A"));
    EXPECT_EQ(MACToText(Hex("00204a8b0102")), QStringLiteral("00-20-4a-8b-01-02"));

    // TextToMAC writes into mac even when it returns false: 00-20-4A fills the first three bytes
    // and zeroes the rest. Seven groups are refused as too many.
    uint8_t mac[6];
    EXPECT_TRUE(TextToMAC(QStringLiteral("00-20-4A-01-02-03"), mac));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(mac), 6), Hex("00204a010203"));
    EXPECT_FALSE(TextToMAC(QStringLiteral("00-20-4A"), mac));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(mac), 6), Hex("00204a000000"));
    EXPECT_FALSE(TextToMAC(QStringLiteral("00-20-4A-01-02-03-04"), mac));
}

TEST(DataConvert, IPTexts) {
    const struct {
        const char* text;
        const char* text2;
    } cases[] = {
        {"192.168.1.10", "192.168.1.10"}, {"abc", "255.255.255.255"},       {"10.1", "10.0.0.1"},
        {"0x0a.0.0.1", "10.0.0.1"},       {"256.1.1.1", "255.255.255.255"}, {"", "255.255.255.255"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPAddrToText(TextToIPAddr(QString::fromLatin1(c.text))), QString::fromLatin1(c.text2))
            << c.text;
    // The octets stay in text order in memory, so the integer reads 0x0A01A8C0; the ipaddress case
    // in EncodeAndDecode writes the same address as c0a8010a.
    EXPECT_EQ(TextToIPAddr(QStringLiteral("192.168.1.10")), 0x0A01A8C0u); // first octet in the lowest byte
    // The text is 10 characters with a NUL after 1.2.3.4. It is refused as a whole instead of
    // being cut at the NUL, which would have given 1.2.3.4.
    EXPECT_EQ(TextToIPAddr(QString::fromUtf8("1.2.3.4\0 9", 10)), 0xFFFFFFFFu);
}

// A dataitem element from its attributes, optionally followed by ">" and children.
QString ItemXml(const char* item) {
    // A '>' in the attributes means they already close the start tag and carry children, so only
    // the end tag is added. For example, type='enum'><enumitem .../> becomes a full element ending
    // in </dataitem>.
    const QString text = QString::fromUtf8(item);
    return text.contains(QLatin1Char('>')) ? QStringLiteral("<dataitem name='x' %1</dataitem>").arg(text)
                                           : QStringLiteral("<dataitem name='x' %1/>").arg(text);
}

// Writing a value and reading it back, with the bytes it leaves in the record.
TEST(DataItem, EncodeAndDecode) {
    struct Case {
        const char* item; // dataitem attributes and children
        uint8_t fill;     // every record byte before the write
        QVariant value;
        // pos and the length of bytes select the slice compared. Bytes past the field show what
        // was kept, as in the string cases, where the fifth byte must still equal fill.
        int pos;
        const char* bytes; // record bytes at pos after the write
        // Compared by value and by type, so a number must read back as an unsigned int and an
        // address as text.
        QVariant read;
    };
    // Worked values: 10001 is 0x2711, stored low byte first as 1127. A 6-byte number zeroes its
    // top two bytes over fill EE. An ipaddress goes out in text order, c0a8010a. A MAC given as
    // 0x0302014A2000 is stored low byte first as 00204a010203, and a short MAC text is padded with
    // zero bytes. Strings take one byte per character and are zero-padded unless they fill the
    // field.
    const Case cases[] = {
        {"type='number' size='2' position='24'", 0, 10001, 24, "1127", 10001u},
        {"type='number' size='2' position='24'", 0, QStringLiteral("10001"), 24, "1127", 10001u},
        {"type='number' size='4' position='4'", 0, qlonglong(0xFFFFFFFF), 4, "ffffffff", 0xFFFFFFFFu},
        {"type='number' size='6' position='4'", 0xEE, 0x01020304, 4, "040302010000", 0x01020304u},
        {"type='ipaddress' size='4' position='4'", 0, QStringLiteral("192.168.1.10"), 4, "c0a8010a",
         QStringLiteral("192.168.1.10")},
        {"type='ipaddress' size='4' position='4'", 0, QStringLiteral("abc"), 4, "ffffffff",
         QStringLiteral("255.255.255.255")},
        {"type='ip' size='4' position='4'", 0, 0x0A01A8C0u, 4, "c0a8010a", QStringLiteral("192.168.1.10")},
        {"type='macaddress' size='6' position='24'", 0, QStringLiteral("00-20-4A-01-02-03"), 24,
         "00204a010203", QStringLiteral("00-20-4a-01-02-03")},
        {"type='mac' size='6' position='24'", 0, QStringLiteral("00 20 4a 01 02 03"), 24, "00204a010203",
         QStringLiteral("00-20-4a-01-02-03")},
        {"type='mac' size='6' position='24'", 0xEE, QStringLiteral("00-20"), 24, "002000000000",
         QStringLiteral("00-20-00-00-00-00")},
        {"type='mac' size='6' position='24'", 0, qlonglong(0x0302014A2000), 24, "00204a010203",
         QStringLiteral("00-20-4a-01-02-03")},
        // A text that fills its field has no terminator.
        {"type='string' size='4' position='12'", 0xEE, QStringLiteral("abcd"), 12, "61626364EE",
         QStringLiteral("abcd")},
        {"type='string' size='4' position='12'", 0xEE, QStringLiteral("ab"), 12, "61620000EE",
         QStringLiteral("ab")},
        {"type='string' size='4' position='12'", 0xEE, QString::fromUtf8("čř"), 12, "e8f80000",
         QString::fromUtf8("čř")},
        {"type='enum' sizebits='1' position='9' bitsoffset='6'", 0x00, 1, 9, "4000", 1u},
        {"type='enum' sizebits='1' position='9' bitsoffset='6'", 0xBF, 1, 9, "ff", 1u},
        {"type='enum' sizebits='1' position='9' bitsoffset='6'", 0xFF, 0, 9, "bf", 0u},
        {"type='enum' sizebits='1' position='9' bitsoffset='6'><enumitem name='AUI' value='1'/>", 0,
         QStringLiteral("AUI"), 9, "40", 1u},
        {"type='enum' sizebits='4' position='26'><enumitem name='2 chanels' value='2'/>"
         "<enumitem name='2 chanels' value='3'/>",
         0xA5, QStringLiteral("2 chanels"), 26, "a2", 2u},
        {"type='number' size='1' position='10'><enumitem name='Standard netmask' value='0'/>", 0xEE,
         QStringLiteral("Standard netmask"), 10, "00", 0u},
        {"type='hexa' size='4' position='0'", 0xEE, QStringLiteral("0a0B0c"), 0, "0a0b0c00",
         QStringLiteral("0A0B0C00")},
        {"type='signed' size='1' position='3'", 0, -1, 3, "ff", -1},
        {"type='int' size='2' position='3'", 0, QStringLiteral("-2"), 3, "feff", -2},
        {"type='sig' sizebits='4' position='3'", 0xF0, -8, 3, "f8", -8},
        {"type='signed' size='4' position='3'", 0, qlonglong(-2147483647 - 1), 3, "00000080",
         -2147483647 - 1},
        {"type='boolean' size='1' position='23'", 0xEE, true, 23, "01", true},
        {"type='bool' size='1' position='23'", 0xEE, QStringLiteral("FALSE"), 23, "00", false},
        {"type='bool' size='1' position='23'", 0xEE, QStringLiteral("1"), 23, "01", true},
        {"type='bool' size='1' position='23' true_value='5' false_value='2'", 0, true, 23, "05", true},
        {"type='bool' size='1' position='23' true_value='5' false_value='2'", 0, false, 23, "02", false},
        {"type='number' size='2' position='24'", 0, true, 24, "0100", 1u},
        {"type='number' size='2' position='24'", 0, 1.5, 24, "0200", 2u},
        // Bits outside the mask are never written nor read.
        {"type='number' size='1' position='5' bitmask='15'", 0xA0, 0xFF, 5, "af", 0x0Fu},
        {"type='number' size='1' position='5' bitmask_negative='240'", 0xA0, 0xFF, 5, "af", 0x0Fu},
    };
    // Each case gets a fresh 32-byte record filled with fill, so any byte the write must not touch
    // is recognisable. In the enum cases, one bit at offset 6 in byte 9 is 0x40: fill BF becomes
    // FF, and fill FF with value 0 becomes BF. A 4-bit field over A5 writes only the low nibble,
    // giving A2. With two enumitems of the same name, the first one's value, 2, is taken.
    for (const auto& c : cases) {
        auto p = PacketWith(ItemXml(c.item));
        p->LoadBytes(QByteArray(32, char(c.fill)));
        TDataItem* item = p->FindItem(QStringLiteral("x"));
        // ASSERT ends the whole test here, since every later step needs the item.
        ASSERT_NE(item, nullptr) << c.item;
        // Capturing the error instead of letting it escape lets the byte and value checks still
        // run for a failing case.
        const QString error = ThrownBy([&] { item->SetValue(c.value); });
        EXPECT_EQ(error, QString()) << c.item;
        // Other worked values: signed 4 bits over F0 stores -8 as 8 in the low nibble, giving f8.
        // true stores 1 and 1.5 stores 2. With bitmask 15 or bitmask_negative 240, only the low
        // nibble of A0 takes FF, giving AF and reading back 0x0F. A hexa text is zero-padded and
        // reads back in upper case.
        const QByteArray want = Hex(c.bytes);
        // Both sides go through toHex so a mismatch prints as readable hex strings.
        EXPECT_EQ(Slice(*p, c.pos, int(want.size())).toHex(), want.toHex())
            << c.item << " " << c.value.toString().toStdString();
        EXPECT_EQ(item->GetValue(), c.read) << c.item;
        // A value can compare equal across types, so the type is checked on its own.
        EXPECT_EQ(item->GetValue().metaType(), c.read.metaType()) << c.item;
    }
}

// Reading fields from given record bytes.
TEST(DataItem, DecodeFromBytes) {
    struct Case {
        const char* item;
        const char* bytes; // record bytes from offset 0
        QVariant read;
    };
    // A string ends at its first zero byte, so 41004243 reads A. A 4-bit signed field reads f8 as
    // -8 and 07 as 7, ignoring the upper nibble. The enum reads the low nibble 3 of a3. A boolean
    // with default raw values reads 02 as true, and with only false_value 2, raw 00 still reads
    // false. Size 0, an unknown type or no type give a null QVariant.
    const Case cases[] = {
        {"type='string' size='4' position='0'", "41004243", QStringLiteral("A")},
        {"type='string' size='4' position='0'", "41424344", QStringLiteral("ABCD")},
        {"type='sig' sizebits='4' position='0'", "f8", -8},
        {"type='sig' sizebits='4' position='0'", "07", 7},
        {"type='enum' sizebits='4' position='2'", "0000a3", 3u},
        {"type='boolean' size='1' position='0'", "02", true},
        {"type='boolean' size='1' position='0'", "00", false},
        // raw 0 is true when 0 is the raw value of true
        {"type='boolean' size='1' position='0' false_value='1' true_value='0'", "00", true},
        {"type='boolean' size='1' position='0' false_value='1' true_value='0'", "01", false},
        {"type='boolean' size='1' position='0' false_value='2'", "00", false},
        {"type='hexa' size='3' position='1'", "ff00ab10", QStringLiteral("00AB10")},
        {"type='number' size='0' position='0'", "ff", QVariant()},
        {"type='mystery' size='2' position='0'", "ffff", QVariant()},
        {"size='2' position='0'", "ffff", QVariant()},
    };
    for (const auto& c : cases) {
        auto p = PacketWith(QStringLiteral("<dataitem name='x' %1/>").arg(QString::fromLatin1(c.item)));
        p->LoadBytes(Hex(c.bytes));
        // Only the bytes shown are loaded, each case starting from its own packet.
        EXPECT_EQ(p->GetItemValue(QStringLiteral("x")), c.read) << c.item << " " << c.bytes;
    }
}

// Values the field does not take are refused with a message and change nothing.
TEST(DataItem, RefusedValues) {
    // The exact message thrown when a value cannot be stored in the field's kind or range.
    const QString incompatible = QStringLiteral("data: Nekompatibilni typ hodnoty.");
    struct Case {
        const char* item;
        QVariant value;
        QString error; // exact message, or a prefix ending in ": "
    };
    // Ranges come from the field size: a 2-byte number takes 0 to 65535, so 70000, -1 and the text
    // 65536 are refused, and a 1-byte signed field stops at 127 and -128. A QByteArray is refused
    // even when it holds a digit, and so is a NaN. The length message uses the caption when one is
    // set and counts characters: five accented letters exceed 4, and its noun changes with 1, 4
    // and 17.
    const Case cases[] = {
        {"type='number' size='2' position='4'", QVariant(), incompatible},
        {"type='number' size='2' position='4'", QStringLiteral("abc"), QStringLiteral("convert: ")},
        {"type='number' size='2' position='4'", 70000, incompatible},
        {"type='number' size='2' position='4'", -1, incompatible},
        {"type='number' size='2' position='4'", QStringLiteral("65536"), incompatible},
        {"type='number' size='2' position='4'", std::nan(""), incompatible},
        {"type='number' size='2' position='4'", QByteArray("1"), incompatible},
        {"type='enum' sizebits='1' position='4' bitsoffset='6'", 2, incompatible},
        {"type='signed' size='1' position='4'", 128, incompatible},
        {"type='signed' size='1' position='4'", -129, incompatible},
        {"type='ipaddress' size='4' position='4'", true, incompatible},
        {"type='ipaddress' size='4' position='4'", qlonglong(0x100000000), incompatible},
        {"type='macaddress' size='4' position='4'", QStringLiteral("00-20-4a-01-02-03"),
         QStringLiteral("data: Nedostatek prostoru pro MAC adresu.")},
        {"type='macaddress' size='6' position='4'", 5, incompatible},
        {"type='macaddress' size='6' position='4'", qlonglong(1) << 48, incompatible},
        {"type='macaddress' size='6' position='4'", QStringLiteral("00:20:4a:01:02:03"),
         QStringLiteral("convert: ")},
        {"type='boolean' size='1' position='4'", QStringLiteral("maybe"), QStringLiteral("convert: ")},
        {"type='boolean' size='1' position='4'", 256, incompatible},
        {"type='hexa' size='4' position='4'", QStringLiteral("0g"), QStringLiteral("convert: ")},
        {"type='string' size='4' position='4'", QString::fromUtf8("a日"),
         QString::fromUtf8("convert: Znak „日“ nelze do zařízení uložit.")},
        {"type='string' size='8' position='4'", QString::fromUtf8("ab\0cd", 5),
         QString::fromUtf8("convert: Znak „NUL“ nelze do zařízení uložit.")},
        // A text is never cut to its field: the module would keep another text.
        {"type='string' size='4' position='4'", QStringLiteral("abcde"),
         QString::fromUtf8("data: Text pole „x“ může mít nejvýše 4 znaky.")},
        {"type='string' size='4' position='4' caption='Heslo telnetu'", QStringLiteral("secret-password"),
         QString::fromUtf8("data: Text pole „Heslo telnetu“ může mít nejvýše 4 znaky.")},
        {"type='string' size='4' position='4'", QString::fromUtf8("čřžýá"),
         QString::fromUtf8("data: Text pole „x“ může mít nejvýše 4 znaky.")},
        {"type='string' size='17' position='4'", QStringLiteral("123456789012345678"),
         QString::fromUtf8("data: Text pole „x“ může mít nejvýše 17 znaků.")},
        {"type='string' size='1' position='4'", QStringLiteral("ab"),
         QString::fromUtf8("data: Text pole „x“ může mít nejvýše 1 znak.")},
    };
    // Each case starts from 32 bytes of 0x5A, so the last check shows that a refusal leaves the
    // whole record untouched, not just the field.
    for (const auto& c : cases) {
        auto p = PacketWith(QStringLiteral("<dataitem name='x' %1/>").arg(QString::fromLatin1(c.item)));
        p->LoadBytes(QByteArray(32, char(0x5A)));
        // SetItemValue goes through the packet by name, where EncodeAndDecode called the item
        // directly.
        const QString error = ThrownBy([&] { p->SetItemValue(QStringLiteral("x"), c.value); });
        // A message ending in ': ' is a prefix, used where the convert detail after it is not
        // fixed.
        if (c.error.endsWith(QLatin1String(": ")))
            EXPECT_TRUE(error.startsWith(c.error)) << c.item << " -> " << error.toStdString();
        else
            EXPECT_EQ(error, c.error) << c.item;
        EXPECT_EQ(p->GetBuffer(), QByteArray(32, char(0x5A))) << c.item;
    }
}

// Three writes must be ignored without throwing: a read-only item, a NullValue and an item of the
// unknown type odd; any exception would fail the test. SetRawBytes reports the read-only refusal
// by returning false.
TEST(DataItem, NullReadOnlyAndNoneChangeNothing) {
    auto p =
        PacketWith(QStringLiteral("<dataitem name='ro' type='number' size='2' position='0' readonly='true'/>"
                                  "<dataitem name='n' type='number' size='2' position='2'/>"
                                  "<dataitem name='none' type='odd' size='2' position='4'/>"));
    p->LoadBytes(QByteArray(32, char(0x5A)));
    p->SetItemValue(QStringLiteral("ro"), 1);
    p->SetItemValue(QStringLiteral("n"), NullValue());
    p->SetItemValue(QStringLiteral("none"), 1);
    EXPECT_FALSE(p->FindItem(QStringLiteral("ro"))->SetRawBytes(Hex("0102")));
    EXPECT_EQ(p->GetBuffer(), QByteArray(32, char(0x5A)));
    // A simulated module fills a read-only field by lifting the flag.
    TDataItem* ro = p->FindItem(QStringLiteral("ro"));
    // The write gets through only between clearing and restoring the flag; 0x0102 lands low byte
    // first, as 02 01.
    ro->SetReadOnly(false);
    ro->SetValue(0x0102);
    ro->SetReadOnly(true);
    EXPECT_EQ(Slice(*p, 0, 2), Hex("0201"));
}

// Secrecy follows the name or the alias: telnet_password and the alias smtp_password make items
// secret, while smtp_user does not. ValueText masks the value, here as three asterisks for abc,
// unless passed true.
TEST(DataItem, SecretsShowMaskedUnlessAsked) {
    auto p = PacketWith(
        QStringLiteral("<dataitem name='telnet_password' type='string' size='4' position='12'/>"
                       "<dataitem name='pw' alias='smtp_password' type='string' size='4' position='4'/>"
                       "<dataitem name='smtp_user' type='string' size='4' position='20'/>"));
    TDataItem* pwd = p->FindItem(QStringLiteral("telnet_password"));
    pwd->SetValue(QStringLiteral("abc"));
    EXPECT_TRUE(pwd->IsSecret());
    EXPECT_EQ(pwd->ValueText(), QStringLiteral("***"));
    EXPECT_EQ(pwd->ValueText(true), QStringLiteral("abc"));
    EXPECT_TRUE(p->FindItem(QStringLiteral("pw"))->IsSecret());
    p->SetItemValue(QStringLiteral("smtp_user"), QStringLiteral("joe"));
    EXPECT_FALSE(p->FindItem(QStringLiteral("smtp_user"))->IsSecret());
    EXPECT_EQ(p->FindItem(QStringLiteral("smtp_user"))->ValueText(), QStringLiteral("joe"));
    // Refusing a password does not repeat any of its characters.
    const QString error = ThrownBy([&] { pwd->SetValue(QString::fromUtf8("x日")); });
    EXPECT_TRUE(error.startsWith(QLatin1String("convert: "))) << error.toStdString();
    EXPECT_FALSE(error.contains(QString::fromUtf8("日")));
}

// Type names match case-insensitively, with several aliases per kind (BOOL, Unsigned, IPAddress).
// hex is not an alias of hexa, and a leading space or an empty name gives ikNone instead of
// throwing.
TEST(DataItem, KindsFromTypeNames) {
    const struct {
        const char* type;
        TDataItemKind kind;
    } cases[] = {
        {"enum", ikEnum},         {"BOOL", ikBoolean},
        {"boolean", ikBoolean},   {"sig", ikSigned},
        {"signed", ikSigned},     {"signumber", ikSigned},
        {"int", ikSigned},        {"unsig", ikUnsigned},
        {"Unsigned", ikUnsigned}, {"unsignumber", ikUnsigned},
        {"number", ikUnsigned},   {"word", ikUnsigned},
        {"string", ikString},     {"char", ikString},
        {"ip", ikIPAddress},      {"IPAddress", ikIPAddress},
        {"mac", ikMACAddress},    {"macaddress", ikMACAddress},
        {"hexa", ikHexa},         {"hex", ikNone},
        {" number", ikNone},      {"", ikNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataItemKindFromText(QString::fromLatin1(c.type)), c.kind) << c.type;
}

// What the attributes of a dataitem make of it.
TEST(DataItem, AttributesFromDefinition) {
    QDomDocument doc;
    auto item = [&](const char* xml) {
        return TDataItem::CreateFromNode(ElementOf(doc, QString::fromLatin1(xml)));
    };

    // Size 2 gives 16 bits and the range 0 to 65535, and minvalue raises the low end to 1.
    auto port = item("<dataitem name='unit_port' type='number' size='2' position='24' minvalue='1'/>");
    EXPECT_EQ(port->MinValue(), 1);
    EXPECT_EQ(port->MaxValue(), 65535);
    EXPECT_EQ(port->Bits(), 16);
    EXPECT_EQ(port->Position(), 24u);
    // Limits that do not fit are dropped: 70000 lies above 65535, so the minimum stays 0, and x is
    // no number, so the maximum stays 65535.
    auto wide = item("<dataitem name='p' type='number' size='2' minvalue='70000' maxvalue='x'/>");
    EXPECT_EQ(wide->MinValue(), 0);
    EXPECT_EQ(wide->MaxValue(), 65535);
    auto narrowed = item("<dataitem name='p' type='number' size='2' minvalue='10' maxvalue='5'/>");
    EXPECT_EQ(narrowed->MinValue(), 10);
    EXPECT_EQ(narrowed->MaxValue(), 65535); // 5 lies below the new minimum
    // 12 signed bits span -2048 to 2047 and need 2 bytes.
    auto sig = item("<dataitem name='s' type='signed' sizebits='12'/>");
    EXPECT_EQ(sig->MinValue(), -2048);
    EXPECT_EQ(sig->MaxValue(), 2047);
    EXPECT_EQ(sig->ByteSize(), 2);
    // A 6-byte MAC reaches 2^48 - 1.
    auto mac = item("<dataitem name='m' type='mac' size='6'/>");
    EXPECT_EQ(mac->MaxValue(), (int64_t(1) << 48) - 1);

    // A boolean gets two enum items, True = 1 first and False = 0 second; any index outside 0..1
    // gives nullptr.
    auto flag = item("<dataitem name='b' type='boolean' size='1'/>");
    ASSERT_EQ(flag->EnumCount(), 2);
    EXPECT_EQ(flag->EnumItem(0)->Name, QStringLiteral("True"));
    EXPECT_EQ(flag->EnumItem(0)->Value, 1);
    EXPECT_EQ(flag->EnumItem(1)->Name, QStringLiteral("False"));
    EXPECT_EQ(flag->EnumItem(1)->Value, 0);
    EXPECT_EQ(flag->EnumItem(2), nullptr);
    EXPECT_EQ(flag->EnumItem(-1), nullptr);

    // Only named enumitems count, so the nameless one with value 7 and the note are skipped,
    // leaving four. A missing value is one more than the largest counted value so far, 3, so c
    // gets 4 and d gets 5; the skipped 7 plays no part. default='true' marks d, but
    // default='default' does not mark c.
    auto chans = item(
        "<dataitem name='c' type='enum' sizebits='4' readonly='true'>"
        "<enumitem name='a' value='0'/><enumitem value='7'/><note name='n'/><enumitem name='b' value='3'/>"
        "<enumitem name='c' default='default'/><enumitem name='d' default='true'/></dataitem>");
    ASSERT_EQ(chans->EnumCount(), 4);
    EXPECT_EQ(chans->EnumItem(2)->Value, 4); // one more than the largest so far
    EXPECT_EQ(chans->EnumItem(3)->Value, 5);
    EXPECT_EQ(chans->DefaultEnumIndex(), 3);
    EXPECT_TRUE(chans->ReadOnly());

    // readonly='maybe' leaves the item writable. Without a default enumitem, DefaultEnumIndex is
    // -1.
    auto plain =
        item("<dataitem name='q' alias='Q' caption='Port' type='number' size='1' readonly='maybe'/>");
    EXPECT_FALSE(plain->ReadOnly());
    EXPECT_EQ(plain->Alias(), QStringLiteral("Q"));
    EXPECT_EQ(plain->Caption(), QStringLiteral("Port"));
    EXPECT_EQ(plain->DefaultEnumIndex(), -1);

    // A default the item cannot take leaves it without one; the item still loads.
    auto bad = item("<dataitem name='b' type='number' size='2' default_value='abc' init_value_hexa='zz'/>");
    // Neither abc nor the hex text zz can be stored, so both the default and the init value are
    // dropped.
    EXPECT_FALSE(bad->HasDefault());
    EXPECT_FALSE(bad->HasInit());
    // default_value_hexa gives the raw bytes as written. init_value='5' is encoded like a value,
    // low byte first over 2 bytes: 0500.
    auto hexDefault =
        item("<dataitem name='h' type='number' size='2' default_value_hexa='1127' init_value='5'/>");
    EXPECT_EQ(hexDefault->DefaultValue(), Hex("1127"));
    EXPECT_EQ(hexDefault->InitValue(), Hex("0500"));
}

// Item attributes that must be numbers, and the missing element.
TEST(DataItem, MalformedItemElements) {
    // Numeric attributes must be plain in-range numbers. Size 8192, a negative size or position, a
    // position of 2^32, sizebits 65536 and bitsoffset 256 all throw convert errors. So do a
    // non-numeric enumitem value and a size written with non-ASCII bytes.
    const struct {
        const char* xml;
        const char* error; // prefix
    } cases[] = {
        {"<dataitem name='x' type='number' size='two'/>", "convert: "},
        {"<dataitem name='x' type='number' size='8192'/>", "convert: "},
        {"<dataitem name='x' type='number' size='-1'/>", "convert: "},
        {"<dataitem name='x' type='number' sizebits='65536'/>", "convert: "},
        {"<dataitem name='x' type='number' size='1' position='-4'/>", "convert: "},
        {"<dataitem name='x' type='number' size='1' position='4294967296'/>", "convert: "},
        {"<dataitem name='x' type='number' size='1' bitsoffset='256'/>", "convert: "},
        {"<dataitem name='x' type='enum' size='1'><enumitem name='a' value='x'/></dataitem>", "convert: "},
        {"<dataitem name='x' type='number' size='\xd9\xa1'/>", "convert: "},
    };
    for (const auto& c : cases) {
        QDomDocument doc;
        const QDomElement e = ElementOf(doc, QString::fromUtf8(c.xml));
        ASSERT_FALSE(e.isNull()) << c.xml;
        EXPECT_TRUE(ThrownBy([&] { TDataItem::CreateFromNode(e); }).startsWith(QLatin1String(c.error)))
            << c.xml;
    }
    // A null element gets its own data message instead of a convert error.
    EXPECT_EQ(ThrownBy([] { TDataItem::CreateFromNode(QDomElement()); }),
              QStringLiteral("data: TDataItem::Konstruktoru nebyl zadan nod."));
    QDomDocument doc;
    // A position starting with $ is read as hex: $1A is 26.
    auto hexPos =
        TDataItem::CreateFromNode(ElementOf(doc, QStringLiteral("<dataitem size='1' position='$1A'/>")));
    EXPECT_EQ(hexPos->Position(), 26u);
}

} // namespace
