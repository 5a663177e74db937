// One configuration record: header codes, received datagrams, defaults and
// init values, and fields that reach past the record's end.
#include "eth_test_util.h"
#include "u_DataManager.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs received bytes with the kind expected. With $header at position 0, only the
// fourth byte (index 3) decides, so "123456d0ffff" is an answer and "000000d1" matches no code.
// Data shorter than the header field, like the three bytes "0000d0" or nothing at all, gives
// hkNone.
TEST(DataPacket, IdentifiesDatagramsByTheFourthHeaderByte) {
    auto p = PacketWith(QStringLiteral("<dataitem name='$header' type='hexa' size='4' position='0'/>"), 16);
    const struct {
        const char* data;
        THeaderKind kind;
    } cases[] = {
        {"000000e0", hkQuery},      {"000000d0", hkAnswer}, {"000000c0", hkSet}, {"000000b0", hkSetAnswer},
        {"123456d0ffff", hkAnswer}, {"000000d1", hkNone},   {"0000d0", hkNone},  {"", hkNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p->IdentifyHeader(Hex(c.data)), c.kind) << c.data;

    // A header placed elsewhere is read where it is.
    auto shifted =
        PacketWith(QStringLiteral("<dataitem name='$header' type='hexa' size='4' position='2'/>"), 16);
    // With the header field at position 2, the code byte is index 5. "ffff000000d0" has d0 there
    // and is an answer, while "000000d0" is four bytes long and ends before the field does.
    EXPECT_EQ(shifted->IdentifyHeader(Hex("ffff000000d0")), hkAnswer);
    EXPECT_EQ(shifted->IdentifyHeader(Hex("000000d0")), hkNone);
    // Without a $header item the first four bytes are the header; a shorter record has none.
    EXPECT_EQ(PacketWith(QString(), 8)->IdentifyHeader(Hex("000000b0")), hkSetAnswer);
    EXPECT_EQ(PacketWith(QString(), 3)->IdentifyHeader(Hex("000000b0")), hkNone);
}

// The record is six bytes: a four-byte header and a one-byte number at 4. Byte 5 stays zero, which
// is why every datagram below ends in "00".
TEST(DataPacket, HeaderCodesAndDatagrams) {
    auto p = PacketWith(QStringLiteral("<dataitem name='$header' type='hexa' size='4' position='0'/>"
                                       "<dataitem name='v' type='number' size='1' position='4'/>"),
                        6);
    EXPECT_EQ(p->HeaderCode(hkAnswer), QStringLiteral("000000d0"));
    EXPECT_EQ(p->HeaderBytes(hkSetAnswer), Hex("000000b0"));
    EXPECT_EQ(p->HeaderBytes(hkNone), QByteArray());
    EXPECT_EQ(p->QueryDatagram(), Hex("000000e0"));
    // A freshly made record holds zeros, so its header bytes match no code until a datagram or
    // SetHeaderKind writes one.
    EXPECT_EQ(p->HeaderKind(), hkNone);
    p->SetItemValue(QStringLiteral("v"), 7);
    // The record's bytes come back with the set-answer code in front: header "000000b0", then v=07
    // and the zero byte 5.
    EXPECT_EQ(p->DatagramAs(hkSetAnswer), Hex("000000b00700"));
    EXPECT_EQ(p->GetBuffer(), Hex("000000000700")); // DatagramAs leaves the record alone
    // Unlike DatagramAs, SetDatagram writes the set code into the record itself, which the next
    // check sees as hkSet.
    EXPECT_EQ(p->SetDatagram(), Hex("000000c00700"));
    EXPECT_EQ(p->HeaderKind(), hkSet);
    // Setting the kind it already has keeps the other header bytes (a bulk write marks byte 1).
    p->LoadBytes(Hex("000100c0"));
    p->SetHeaderKind(hkSet);
    EXPECT_EQ(Slice(*p, 0, 4), Hex("000100c0"));
    // Changing to another kind rewrites all four header bytes, so the byte 1 set by the bulk write
    // goes back to zero.
    p->SetHeaderKind(hkQuery);
    EXPECT_EQ(Slice(*p, 0, 4), Hex("000000e0"));

    // A record without a set code keeps its header when asked for one.
    auto query = TDataPacket::CreateEmpty(
        QStringLiteral("q"), pkQuery, {QStringLiteral("000000f6"), QStringLiteral("000000f7"), {}, {}}, 8);
    query->SetHeaderKind(hkAnswer);
    query->SetHeaderKind(hkSet);
    // After hkAnswer wrote "000000f7", asking for the missing set code leaves those bytes, and the
    // rest of the eight-byte record stays zero.
    EXPECT_EQ(query->GetBuffer(), Hex("000000f700000000"));
}

TEST(DataPacket, ReceivesAnswersOnly) {
    const QString items =
        QStringLiteral("<dataitem name='$header' type='hexa' size='4' position='0'/>"
                       "<dataitem name='keep' type='number' size='1' position='5' init_value='0'/>");
    // taken is ReceiveData's result and loaded is Loaded() afterwards. Answer and set-answer codes
    // are taken, but only an answer marks the record loaded. Data beyond eight bytes is dropped,
    // and bytes past shorter data keep 11. In every taken case 'keep' at byte 5 reads 00, even
    // where the datagram carries another byte there.
    const struct {
        const char* data;
        bool taken;
        bool loaded;
        const char* buffer; // record after the call (record starts as 11 x 8)
    } cases[] = {
        {"000000d00102030405060708", true, true, "000000d001000304"}, // longer: excess dropped
        {"000000b0aabb", true, false, "000000b0aa001111"},            // shorter: rest unchanged
        {"123456d0", true, true, "123456d011001111"},                 // only byte 4 compared
        {"000000e001020304", false, false, "1111111111111111"},       // a query is not taken
        {"000000", false, false, "1111111111111111"},
        {"", false, false, "1111111111111111"},
    };
    for (const auto& c : cases) {
        // A fresh record per case, so Loaded() reflects only this call.
        auto p = PacketWith(items, 8);
        p->LoadBytes(Hex("1111111111111111"));
        EXPECT_EQ(p->ReceiveData(Hex(c.data)), c.taken) << c.data;
        EXPECT_EQ(p->Loaded(), c.loaded) << c.data;
        EXPECT_EQ(p->GetBuffer().toHex(), QByteArray(c.buffer)) << c.data;
    }
    auto p = PacketWith(items, 8);
    // The pointer-and-length form returns false for a null pointer and for a negative length.
    EXPECT_FALSE(p->ReceiveData(nullptr, 8));
    EXPECT_FALSE(p->ReceiveData(reinterpret_cast<const uint8_t*>("\0\0\0\xd0"), -1));
}

// Five items carry default_value and two carry init_value; 'none' has neither.
TEST(DataPacket, DefaultsAndInitValues) {
    auto p = PacketWith(
        QStringLiteral(
            "<dataitem name='mail' type='hexa' size='13' position='2' "
            "default_value='00000000000000000000000000'/>"
            "<dataitem name='port' type='number' size='2' position='16' default_value='10001'/>"
            "<dataitem name='both' type='number' size='1' position='18' init_value='7' default_value='9'/>"
            "<dataitem name='init' type='number' size='1' position='19' init_value='5'/>"
            "<dataitem name='bit' type='enum' sizebits='1' position='20' bitsoffset='6' default_value='1'/>"
            "<dataitem name='ro' type='number' size='1' position='21' default_value='3' readonly='true'/>"
            "<dataitem name='none' type='number' size='1' position='22'/>"),
        24);
    // Init values are in the record from the start.
    EXPECT_EQ(Slice(*p, 18, 2), Hex("0705"));
    // Filling with 0xFF first shows what ApplyDefaults writes. mail gets 13 zero bytes at 2, port
    // 10001 is stored low byte first as 11 27, and 'both' takes its default 9. Byte 19 ('init',
    // which has only an init value) reads 05. The bit field at 20, 'ro' at 21 and 'none' at 22
    // keep ff.
    p->LoadBytes(QByteArray(24, char(0xFF)));
    EXPECT_EQ(p->ApplyDefaults(), 5);
    EXPECT_EQ(p->GetBuffer().toHex(), QByteArray("ffff"
                                                 "00000000000000000000000000"
                                                 "ff"
                                                 "1127"
                                                 "09"
                                                 "05"
                                                 "ff"
                                                 "ff"
                                                 "ff"
                                                 "ff"));
    // On zeros the one-bit field shows its write: a default of 1 at bitsoffset 6 gives 0x40 at
    // byte 20.
    p->LoadBytes(QByteArray(24, char(0x00)));
    EXPECT_EQ(p->ApplyDefaults(), 5);
    EXPECT_EQ(Slice(*p, 20, 1), Hex("40"));
    // Re-applying the two init values puts 7 back over the default 9 at byte 18 and keeps 5 at
    // byte 19.
    EXPECT_EQ(p->ApplyInitValues(), 2);
    EXPECT_EQ(Slice(*p, 18, 2), Hex("0705"));

    TDataItem* port = p->FindItem(QStringLiteral("port"));
    // A null default clears HasDefault and makes ApplyDefault return false.
    port->SetDefaultValue(NullValue());
    EXPECT_FALSE(port->HasDefault());
    EXPECT_FALSE(port->ApplyDefault());
    // Default bytes longer than the two-byte field are cut to its size. They are read low byte
    // first, so 34 12 gives 0x1234.
    port->SetDefaultBytes(Hex("3412ff"));
    EXPECT_EQ(port->DefaultValue(), Hex("3412"));
    EXPECT_TRUE(port->ApplyDefault());
    EXPECT_EQ(port->GetValue(), QVariant(0x1234u));
}

// Fields the definition places partly or wholly past the record's end touch
// only the record's own bytes.
TEST(DataPacket, FieldsPastTheEndStayInside) {
    // item holds the XML attributes, value is what is written, and read is what GetItemValue
    // returns afterwards.
    struct Case {
        const char* item;
        QVariant value;
        const char* buffer; // the 8-byte record after writing over 0x5A
        QVariant read;
    };
    // A four-byte number at 6 keeps only its low bytes 01 02 and reads back 0x0201. Positions 100
    // and 4294967295 write nothing and read 0 rather than wrapping round. String, MAC, address and
    // hexa keep the bytes that fit; reads pad the rest with zeros. A one-bit enum at byte 8 is
    // wholly outside. The four-bit enum at offset 6 keeps two bits, turning 5a into da (0x5a |
    // 0xc0) and reading 3, while offset 200 touches nothing.
    const Case cases[] = {
        {"type='number' size='4' position='6'", 0x04030201, "5a5a5a5a5a5a0102", 0x0201u},
        {"type='number' size='4' position='100'", 7, "5a5a5a5a5a5a5a5a", 0u},
        {"type='number' size='4' position='4294967295'", 7, "5a5a5a5a5a5a5a5a", 0u},
        {"type='string' size='10' position='4'", QStringLiteral("abcdefgh"), "5a5a5a5a61626364",
         QStringLiteral("abcd")},
        {"type='mac' size='6' position='5'", QStringLiteral("01-02-03-04-05-06"), "5a5a5a5a5a010203",
         QStringLiteral("01-02-03-00-00-00")},
        {"type='ipaddress' size='2' position='6'", QStringLiteral("1.2.3.4"), "5a5a5a5a5a5a0102",
         QStringLiteral("1.2.0.0")},
        {"type='hexa' size='16' position='0'", QStringLiteral("00112233445566778899"), "0011223344556677",
         QStringLiteral("00112233445566770000000000000000")},
        {"type='enum' sizebits='1' position='8' bitsoffset='0'", 1, "5a5a5a5a5a5a5a5a", 0u},
        {"type='enum' sizebits='4' position='1' bitsoffset='6'", 15, "5ada5a5a5a5a5a5a", 3u},
        {"type='enum' sizebits='4' position='1' bitsoffset='200'", 15, "5a5a5a5a5a5a5a5a", 0u},
    };
    for (const auto& c : cases) {
        auto p = PacketWith(QStringLiteral("<dataitem name='x' %1/>").arg(QString::fromLatin1(c.item)), 8);
        p->LoadBytes(QByteArray(8, char(0x5A)));
        // No placement, however far past the end, may make the write raise an error.
        EXPECT_EQ(ThrownBy([&] { p->SetItemValue(QStringLiteral("x"), c.value); }), QString()) << c.item;
        EXPECT_EQ(p->GetBuffer().toHex(), QByteArray(c.buffer)) << c.item;
        EXPECT_EQ(p->GetItemValue(QStringLiteral("x")), c.read) << c.item;
        // The record keeps its eight bytes whatever the field's extent.
        EXPECT_EQ(p->Size(), 8u);
    }
    // A record of size 0 has no buffer: its fields read as zero and take nothing.
    auto empty = PacketWith(
        QStringLiteral("<dataitem name='x' type='number' size='2' position='0' init_value='5'/>"), 0);
    // Its init value of 5 is not held, since there are no bytes to hold it.
    EXPECT_EQ(empty->GetItemValue(QStringLiteral("x")), QVariant(0u));
    EXPECT_FALSE(empty->ReceiveData(Hex("000000d0")));
    // Loading bytes into it leaves the buffer empty instead of growing it.
    empty->LoadBytes(Hex("0102"));
    EXPECT_EQ(empty->GetBuffer(), QByteArray());
}

// 'w' is a two-byte number at 0; 'b' is three bits at offset 2 of byte 2, which holds 0xff after
// the load.
TEST(DataPacket, RawAccessLimits) {
    auto p = PacketWith(
        QStringLiteral("<dataitem name='w' type='number' size='2' position='0'/>"
                       "<dataitem name='b' type='enum' sizebits='3' position='2' bitsoffset='2'/>"),
        4);
    p->LoadBytes(Hex("3412ff00"));
    TDataItem* w = p->FindItem(QStringLiteral("w"));
    uint8_t dest[8];
    std::fill(std::begin(dest), std::end(dest), 0xEE);
    EXPECT_EQ(w->ReadRaw(dest, 0), 2); // nothing copied, the size told
    EXPECT_EQ(dest[0], 0xEE);
    // A one-byte destination takes only the first byte, 0x34, and the return is the count actually
    // copied.
    EXPECT_EQ(w->ReadRaw(dest, 1), 1);
    EXPECT_EQ(dest[0], 0x34);
    EXPECT_EQ(dest[1], 0xEE);
    // With room for eight, the two value bytes are copied and the return is 2. Bytes 2 and 3
    // become zero too, while byte 4 keeps 0xEE.
    EXPECT_EQ(w->ReadRaw(dest, 8), 2);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(dest), 5), Hex("34120000ee"));
    // A zero length writes nothing and returns false.
    EXPECT_FALSE(w->WriteRaw(dest, 0));
    TDataItem* b = p->FindItem(QStringLiteral("b"));
    std::fill(std::begin(dest), std::end(dest), 0xEE);
    // The three set bits of 0xff read as 7, given as the two bytes 07 00.
    EXPECT_EQ(b->ReadRaw(dest, 2), 2);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(dest), 3), Hex("0700ee"));
    const uint8_t one = 0xF9; // only the field's 3 bits are taken
    // 0xF9's low three bits are 001, so bits 2 to 4 of 0xff become 001: 0xff & ~0x1c gives 0xe3,
    // and adding 0x04 gives 0xe7.
    EXPECT_TRUE(b->WriteRaw(&one, 1));
    EXPECT_EQ(Slice(*p, 2, 1), Hex("e7"));
}

// Lookup tries names before aliases. "b" finds the item named b at 5, not item a whose alias is b;
// "A" finds c by its alias. Matching is case-sensitive, so "B" finds nothing.
TEST(DataPacket, ItemsByNameThenAlias) {
    auto p = PacketWith(QStringLiteral("<dataitem name='a' alias='b' type='number' size='1' position='4'/>"
                                       "<dataitem name='b' type='number' size='1' position='5'/>"
                                       "<dataitem name='c' alias='A' type='number' size='1' position='6'/>"));
    EXPECT_EQ(p->FindItem(QStringLiteral("b"))->Position(), 5u);
    EXPECT_EQ(p->FindItem(QStringLiteral("A"))->Position(), 6u);
    EXPECT_EQ(p->FindItem(QStringLiteral("B")), nullptr);
    EXPECT_FALSE(p->HasItem(QString()));
    // An unknown name reads as an empty QVariant, while writing to it throws the message checked
    // below.
    EXPECT_EQ(p->GetItemValue(QStringLiteral("zz")), QVariant());
    EXPECT_EQ(ThrownBy([&] { p->SetItemValue(QStringLiteral("zz"), 1); }),
              QStringLiteral("data: Polozka zz nebyla nalezena."));
    // Indexes outside 0..2 give nullptr in both directions.
    EXPECT_EQ(p->Item(3), nullptr);
    EXPECT_EQ(p->Item(-1), nullptr);
    EXPECT_EQ(p->ItemCount(), 3);
}

TEST(DataPacket, MalformedRecordElements) {
    const char* cases[] = {
        "size='abc'",
        "size='-1'",
        "size='65508'",
        "size='8' h_query='zz'",
    };
    // Each attribute set makes TDataPacket::Create throw a message starting "convert: ": a size
    // that is not a number, a negative one, one too large, or a header code that is not hex.
    for (const char* attrs : cases) {
        QDomDocument doc;
        const QDomElement e =
            ElementOf(doc, QStringLiteral("<datapacket name='p' %1/>").arg(QString::fromLatin1(attrs)));
        EXPECT_TRUE(ThrownBy([&] { TDataPacket::Create(e); }).startsWith(QLatin1String("convert: ")))
            << attrs;
    }
    // A null element throws its own message rather than a conversion error.
    EXPECT_EQ(ThrownBy([] { TDataPacket::Create(QDomElement()); }),
              QStringLiteral("data: TDataPacket::Create> iNode je nil."));
    // CreateEmpty applies the same size check, so 70000 is refused.
    EXPECT_TRUE(ThrownBy([] {
                    TDataPacket::CreateEmpty(QStringLiteral("p"), pkSet, {}, 70000);
                }).startsWith(QLatin1String("convert: ")));
    // Kind names match in any letter case, with or without a "Record" suffix; anything else, the
    // empty text included, gives pkNone.
    const struct {
        const char* type;
        TDataPacketKind kind;
    } kinds[] = {{"query", pkQuery}, {"QueryRecord", pkQuery}, {"setup", pkSetup}, {"setuprecord", pkSetup},
                 {"set", pkSet},     {"SETRECORD", pkSet},     {"other", pkNone},  {"", pkNone}};
    for (const auto& k : kinds)
        EXPECT_EQ(DataPacketKindFromText(QString::fromLatin1(k.type)), k.kind) << k.type;
}

} // namespace
