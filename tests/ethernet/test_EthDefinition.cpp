// The built-in record definition, the manager built from it, "record.item"
// paths, a whole SetupRecord0 byte for byte, and the records a simulated module
// would start from.
#include "eth_test_util.h"
#include "u_DataManager.h"
#include "u_EthDefinition.h"

#include <gtest/gtest.h>

namespace {

// Each call builds a fresh manager from the built-in definition, so a test that writes values
// never affects another test's records.
std::unique_ptr<TDataManager> Built() {
    return CreateDefinitionManager();
}

// Checks the definition node's tag, the manager's name and empty device address, then each of the
// six records: its size, kind, four header codes, item order, zeroed buffer and unloaded state.
TEST(EthDefinition, BuiltInRecordsAsDefined) {
    const QDomElement node = GetDefinitionNode();
    ASSERT_FALSE(node.isNull());
    EXPECT_EQ(node.tagName(), QStringLiteral("datamanager"));
    auto m = Built();
    EXPECT_EQ(m->Name(), QStringLiteral("ZEM"));
    EXPECT_TRUE(m->DeviceIP().isEmpty());
    EXPECT_TRUE(m->DeviceMAC().isEmpty());

    // One row per record, in manager order. codes[k] is checked against THeaderKind(k + 1); the
    // other tests use that order as query, answer, set and set-answer. items lists the item names
    // joined by single spaces, starting with "$header".
    const struct {
        const char* name;
        uint32_t size;
        TDataPacketKind kind;
        const char* codes[4];
        const char* items;
    } records[] = {
        {"SetupRecord0",
         124,
         pkSetup,
         {"000000e0", "000000d0", "000000c0", "000000b0"},
         "$header unit_ip flag1 num_host_bits telnet_password gateway_ip unit_port mode tcp_keep_connection "
         "remote_port remote_ip"},
        {"SetupRecord2",
         130,
         pkSetup,
         {"000000e2", "000000d2", "000000c2", "000000b2"},
         "$header web_language web_tempunit web_port enable_inputs_mail smtp_user smtp_user_null"},
        {"SetupRecord4",
         130,
         pkSetup,
         {"000000e4", "000000d4", "000000c4", "000000b4"},
         "$header smtp_enable smtp_server email_from email_to smtp_auth devid_prefix device_type "
         "device_version"},
        {"SetupRecord5",
         130,
         pkSetup,
         {"000000e5", "000000d5", "000000c5", "000000b5"},
         "$header device_name smtp_password"},
        {"searching_record",
         30,
         pkQuery,
         {"000000f6", "000000f7", "", ""},
         "$header firmware_info serial_info unit_mac unit_chanels"},
        {"setip_record",
         124,
         pkSet,
         {"000000f8", "000000f9", "000000fd", "000000fb"},
         "$header unit_ip gateway_ip num_host_bits _flag1 _telnet_password _unit_port"},
    };
    // The loop below indexes records[i] up to 5, so the count must match first; otherwise
    // Packet(i) could run past the table.
    ASSERT_EQ(m->PacketCount(), 6);
    for (int i = 0; i < 6; ++i) {
        const auto& r = records[i];
        const TDataPacket* p = m->Packet(i);
        EXPECT_EQ(p->Name(), QLatin1String(r.name));
        EXPECT_EQ(p->Size(), r.size) << r.name;
        EXPECT_EQ(p->Kind(), r.kind) << r.name;
        // searching_record has no set or set-answer code, so for kinds 3 and 4 its HeaderCode must
        // be an empty string.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(p->HeaderCode(THeaderKind(k + 1)), QLatin1String(r.codes[k])) << r.name << " " << k;
        QStringList names;
        for (int j = 0; j < p->ItemCount(); ++j)
            names << p->Item(j)->Name();
        EXPECT_EQ(names.join(QLatin1Char(' ')), QLatin1String(r.items)) << r.name;
        // Nothing but zeros at the start (SetupRecord2's init value is a zero too).
        EXPECT_EQ(p->GetBuffer(), QByteArray(int(r.size), '\0')) << r.name;
        // A freshly built record is unloaded until ReceiveData accepts an answer.
        EXPECT_FALSE(p->Loaded());
    }
    // One past the last record gives nullptr rather than failing.
    EXPECT_EQ(m->Packet(6), nullptr);

    // A few attributes that the dialogs rely on.
    EXPECT_EQ(m->FindItem(QStringLiteral("SetupRecord0.unit_port"))->MinValue(), 1);
    // device_type is read-only in the definition while its neighbour smtp_server is not, so the
    // flag is per item.
    EXPECT_TRUE(m->FindItem(QStringLiteral("SetupRecord4.device_type"))->ReadOnly());
    EXPECT_FALSE(m->FindItem(QStringLiteral("SetupRecord4.smtp_server"))->ReadOnly());
    const TDataItem* chans = m->FindItem(QStringLiteral("searching_record.unit_chanels"));
    // The enumeration value need not equal its index: entry 2 is named "2 chanels" but carries
    // value 3.
    EXPECT_EQ(chans->DefaultEnumIndex(), 0);
    ASSERT_EQ(chans->EnumCount(), 3);
    EXPECT_EQ(chans->EnumItem(2)->Name, QStringLiteral("2 chanels"));
    EXPECT_EQ(chans->EnumItem(2)->Value, 3);
    EXPECT_EQ(m->FindItem(QStringLiteral("SetupRecord0.mode"))->EnumCount(), 4);
    EXPECT_EQ(m->FindItem(QStringLiteral("SetupRecord0.num_host_bits"))->EnumItem(0)->Name,
              QStringLiteral("Standard netmask"));
}

// ApplyDefaults, reading a written value, matching an answer to its record by header and kind, and
// decoding a received record.
TEST(EthDefinition, DefaultsInitValuesAndAnswers) {
    auto m = Built();
    TDataPacket* r0 = m->FindPacket(QStringLiteral("SetupRecord0"));
    r0->SetItemValue(QStringLiteral("unit_ip"), QStringLiteral("10.1.2.3"));
    r0->SetItemValue(QStringLiteral("unit_port"), 1);
    EXPECT_EQ(r0->ApplyDefaults(), 9);
    EXPECT_EQ(Slice(*r0, 24, 2), Hex("1127"));
    EXPECT_EQ(m->GetValue(QStringLiteral("SetupRecord0.unit_ip")), QVariant(QStringLiteral("10.1.2.3")));

    // Answer code of SetupRecord2 followed by 126 bytes of 0x55, which makes 130 bytes, that
    // record's size.
    QByteArray answer = Hex("000000d2") + QByteArray(126, char(0x55));
    EXPECT_EQ(m->FindPacketForAnswer(answer, pkNone), 1);
    EXPECT_EQ(m->FindPacketForAnswer(answer, pkSetup), 1);
    // The header matches SetupRecord2, but a pkQuery filter excludes setup records, so nothing is
    // found.
    EXPECT_EQ(m->FindPacketForAnswer(answer, pkQuery), -1);
    EXPECT_EQ(m->FindPacketForAnswer(QByteArray(), pkNone), -1);
    // These four bytes alone are SetupRecord2's query code, and a query code is not matched as an
    // answer.
    EXPECT_EQ(m->FindPacketForAnswer(Hex("000000e2"), pkNone), -1); // a query is no answer
    TDataPacket* r2 = m->Packet(1);
    EXPECT_EQ(r2->IdentifyHeader(answer), hkAnswer);
    ASSERT_TRUE(r2->ReceiveData(answer));
    EXPECT_TRUE(r2->Loaded());
    // The received byte was 0x55, but smtp_user_null reads 0, so the item's init value overrides
    // what arrived.
    EXPECT_EQ(m->GetValue(QStringLiteral("SetupRecord2.smtp_user_null")), QVariant(0u)); // init value wins
    // web_port takes two of the 0x55 bytes, so it reads 0x5555.
    EXPECT_EQ(m->GetValue(QStringLiteral("SetupRecord2.web_port")), QVariant(0x5555u));
    // Only the four header bytes are given here, so matching needs the code and not the full
    // record size.
    EXPECT_EQ(m->FindPacketForAnswer(Hex("000000fb"), pkNone), 5); // a set-answer counts too
    // 000000b5 is SetupRecord5's set-answer code and resolves to index 3 under pkSetup.
    EXPECT_EQ(m->FindPacketForAnswer(Hex("000000b5"), pkSetup), 3);
}

// FindItem and GetValue take "record.item" or a bare item name. A bare name resolves to the first
// record holding that item, so unit_ip and $header land in SetupRecord0 even though setip_record
// has them too.
TEST(EthDefinition, PathsFindRecordsAndItems) {
    auto m = Built();
    const struct {
        const char* path;
        // Rows with nullptr expect FindItem to return nullptr and GetValue to return an invalid
        // QVariant.
        const char* record; // nullptr: no item
        const char* item;
    } cases[] = {
        {"SetupRecord0.telnet_password", "SetupRecord0", "telnet_password"},
        {"telnet_password", "SetupRecord0", "telnet_password"},
        {"_telnet_password", "setip_record", "_telnet_password"},
        {"unit_ip", "SetupRecord0", "unit_ip"},
        {"setip_record.unit_ip", "setip_record", "unit_ip"},
        {"smtp_password", "SetupRecord5", "smtp_password"},
        {"$header", "SetupRecord0", "$header"},
        {"Nope.unit_ip", nullptr, nullptr},
        {"SetupRecord0.nope", nullptr, nullptr},
        {"SetupRecord0.", nullptr, nullptr},
        {".unit_ip", nullptr, nullptr},
        {"setuprecord0.unit_ip", nullptr, nullptr},
        {"SetupRecord0.unit_ip.x", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    // Record names match case-sensitively; an empty part, a third path segment or an empty path
    // all find nothing.
    for (const auto& c : cases) {
        const TDataItem* found = m->FindItem(QString::fromLatin1(c.path));
        if (!c.record) {
            EXPECT_EQ(found, nullptr) << c.path;
            EXPECT_EQ(m->GetValue(QString::fromLatin1(c.path)), QVariant()) << c.path;
            continue;
        }
        EXPECT_EQ(found, m->FindPacket(QLatin1String(c.record))->FindItem(QLatin1String(c.item))) << c.path;
    }
    // ThrownBy returns the message of the exception thrown inside the lambda. SetValue on an
    // unknown path throws with this exact text instead of ignoring the write.
    EXPECT_EQ(ThrownBy([&] { m->SetValue(QStringLiteral("SetupRecord0.nope"), 1); }),
              QStringLiteral("data: Polozka SetupRecord0.nope nebyla nalezena."));
    // The bare name writes SetupRecord0's item only; setip_record's _telnet_password is a separate
    // item and stays an empty string.
    m->SetValue(QStringLiteral("telnet_password"), QStringLiteral("ab"));
    EXPECT_EQ(m->GetValue(QStringLiteral("SetupRecord0.telnet_password")), QVariant(QStringLiteral("ab")));
    EXPECT_EQ(m->GetValue(QStringLiteral("setip_record._telnet_password")), QVariant(QString()));

    // The three password items report secret, an ordinary item does not, and an unknown path gives
    // false rather than throwing.
    EXPECT_TRUE(m->IsSecret(QStringLiteral("SetupRecord0.telnet_password")));
    EXPECT_TRUE(m->IsSecret(QStringLiteral("setip_record._telnet_password")));
    EXPECT_TRUE(m->IsSecret(QStringLiteral("SetupRecord5.smtp_password")));
    EXPECT_FALSE(m->IsSecret(QStringLiteral("SetupRecord2.smtp_user")));
    EXPECT_FALSE(m->IsSecret(QStringLiteral("nope")));

    // Records answer to their alias as well, and to their name when they have none.
    QDomDocument doc;
    // A minimal inline definition: record "one" has an alias, record "two" has none.
    auto aliased = TDataManager::CreateFromNode(
        ElementOf(doc, QStringLiteral("<datamanager name='A'><datapacket name='one' alias='first' size='8'>"
                                      "<dataitem name='x' type='number' size='1' position='4'/></datapacket>"
                                      "<datapacket name='two' size='8'/></datamanager>")));
    // "one" is reached through its alias "first", and the alias also works as the record part of
    // an item path.
    EXPECT_EQ(aliased->FindPacket(QStringLiteral("first")), aliased->Packet(0));
    EXPECT_EQ(aliased->FindPacket(QStringLiteral("two")), aliased->Packet(1));
    EXPECT_NE(aliased->FindItem(QStringLiteral("first.x")), nullptr);
}

// SetupRecord0 with every field set, as the module sends it.
const char* const kRecord0 = "000000d0"
                             "c0a8010a"  // unit_ip 192.168.1.10
                             "00"        //
                             "40"        // flag1 AUI (bit 6)
                             "08"        // num_host_bits
                             "00"        //
                             "70770000"  // telnet_password "pw"
                             "c0a80101"  // gateway_ip 192.168.1.1
                             "000000"    //
                             "01"        // mode TCP_CLIENT, tcp_keep_connection reads the same byte
                             "1127"      // unit_port 10001
                             "f601"      // remote_port 502
                             "0a000002"; // remote_ip 10.0.0.2

// Each value is written through SetValue and expected back from GetValue. flag1 holds 1 but is
// stored as bit 6 of byte 9 (0x40), and mode 1 is the byte that reads TCP_CLIENT.
const struct {
    const char* item;
    QVariant value; // written, and read back
} kRecord0Items[] = {
    {"unit_ip", QStringLiteral("192.168.1.10")},
    {"flag1", 1u},
    {"num_host_bits", 8u},
    {"telnet_password", QStringLiteral("pw")},
    {"gateway_ip", QStringLiteral("192.168.1.1")},
    {"mode", 1u},
    {"unit_port", 10001u},
    {"remote_port", 502u},
    {"remote_ip", QStringLiteral("10.0.0.2")},
};

// kRecord0 spans 32 bytes (a 4-byte header, then offsets 4..31 up to remote_ip), and zeros pad it
// to the record's 124 bytes.
QByteArray Record0Bytes() {
    return Hex(kRecord0) + QByteArray(124 - 32, '\0');
}

// Encodes SetupRecord0 item by item, encodes again from enumeration names, and decodes the
// module's bytes back into items.
TEST(EthDefinition, SetupRecord0ByteForByte) {
    // Encoding item by item gives the record the module sends ...
    auto m = Built();
    for (const auto& c : kRecord0Items)
        m->SetValue(QStringLiteral("SetupRecord0.") + QLatin1String(c.item), c.value);
    TDataPacket* r0 = m->Packet(0);
    // Without this the buffer would not start with the answer code 000000d0 that kRecord0 begins
    // with.
    r0->SetHeaderKind(hkAnswer);
    EXPECT_EQ(r0->GetBuffer().toHex(), Record0Bytes().toHex());
    // ... and the enumeration names give the same bytes as the numbers.
    auto byName = Built();
    byName->SetValue(QStringLiteral("SetupRecord0.flag1"), QStringLiteral("AUI"));
    byName->SetValue(QStringLiteral("SetupRecord0.mode"), QStringLiteral("TCP_CLIENT"));
    // Byte 9 is flag1 and byte 23 is mode; the names AUI and TCP_CLIENT must produce the same
    // bytes as the numbers 1 and 1.
    EXPECT_EQ(Slice(*byName->Packet(0), 9, 1), Hex("40"));
    EXPECT_EQ(Slice(*byName->Packet(0), 23, 1), Hex("01"));

    // Decoding the record gives every item back.
    auto in = Built();
    const QByteArray record = Record0Bytes();
    ASSERT_EQ(in->FindPacketForAnswer(record, pkSetup), 0);
    ASSERT_TRUE(in->Packet(0)->ReceiveData(record));
    for (const auto& c : kRecord0Items)
        EXPECT_EQ(in->GetValue(QStringLiteral("SetupRecord0.") + QLatin1String(c.item)), c.value) << c.item;
    // tcp_keep_connection shares byte 23 with mode, so the 01 written for mode reads back as true.
    EXPECT_EQ(in->GetValue(QStringLiteral("SetupRecord0.tcp_keep_connection")), QVariant(true));
    EXPECT_EQ(in->Packet(0)->GetBuffer(), record);
}

// Every record of a filled manager travels to another one and reads the same there.
TEST(EthDefinition, AllRecordsRoundTrip) {
    // CreateDefaultManager starts from filled records, and the writes below add values in every
    // setup record and in setip_record.
    auto from = CreateDefaultManager();
    const struct {
        const char* path;
        QVariant value;
    } writes[] = {
        {"SetupRecord0.unit_ip", QStringLiteral("198.51.100.7")},
        {"SetupRecord0.tcp_keep_connection", true},
        {"SetupRecord2.web_language", 2},
        {"SetupRecord2.enable_inputs_mail", QStringLiteral("0102030405060708090a0b0c0d")},
        {"SetupRecord2.smtp_user", QString::fromUtf8("uživatel")},
        {"SetupRecord4.smtp_enable", true},
        {"SetupRecord4.email_to", QStringLiteral("someone@example.org")},
        {"SetupRecord5.device_name", QStringLiteral("a name of 17 char")},
        {"SetupRecord5.smtp_password", QStringLiteral("secret")},
        {"setip_record.num_host_bits", 8},
    };
    for (const auto& w : writes)
        from->SetValue(QLatin1String(w.path), w.value);
    TDataPacket* search = from->FindPacket(QStringLiteral("searching_record"));
    // Index 0 is $header and is skipped. The remaining searching_record items are read-only by
    // definition and must be opened before SetItemValue can fill them.
    for (int i = 1; i < search->ItemCount(); ++i)
        search->Item(i)->SetReadOnly(false);
    search->SetItemValue(QStringLiteral("unit_mac"), QStringLiteral("00-20-4a-01-02-03"));
    search->SetItemValue(QStringLiteral("serial_info"), 123456);

    auto to = Built();
    for (int i = 0; i < from->PacketCount(); ++i) {
        // Each record is sent as an answer. The receiving manager must map it back to the same
        // index, which holds only while every record's answer code is distinct.
        const QByteArray datagram = from->Packet(i)->DatagramAs(hkAnswer);
        const int at = to->FindPacketForAnswer(datagram);
        ASSERT_EQ(at, i);
        ASSERT_TRUE(to->Packet(at)->ReceiveData(datagram));
    }
    for (int i = 0; i < from->PacketCount(); ++i) {
        const TDataPacket* a = from->Packet(i);
        const TDataPacket* b = to->Packet(i);
        // Comparing items one by one covers the defaulted values as well as the written ones.
        for (int j = 0; j < a->ItemCount(); ++j)
            EXPECT_EQ(b->Item(j)->GetValue(), a->Item(j)->GetValue())
                << a->Name() << "." << a->Item(j)->Name();
    }
    EXPECT_EQ(to->GetValue(QStringLiteral("SetupRecord5.device_name")),
              QVariant(QStringLiteral("a name of 17 char")));
    EXPECT_EQ(to->GetValue(QStringLiteral("searching_record.unit_chanels")),
              QVariant(10u)); // low nibble of 4a, the MAC's third byte
}

// How a simulated module would serve a client from the default records.
TEST(EthDefinition, DefaultRecordsServeAClient) {
    // The module side: the default manager, whose records all carry answer headers.
    auto module = CreateDefaultManager();
    for (int i = 0; i < module->PacketCount(); ++i)
        EXPECT_EQ(module->Packet(i)->HeaderKind(), hkAnswer) << i;
    EXPECT_EQ(module->GetValue(QStringLiteral("SetupRecord0.unit_port")), QVariant(10001u));
    EXPECT_EQ(module->GetValue(QStringLiteral("SetupRecord2.web_port")), QVariant(80u));
    EXPECT_EQ(module->GetValue(QStringLiteral("setip_record._unit_port")), QVariant(10001u));
    EXPECT_EQ(module->GetValue(QStringLiteral("SetupRecord0.tcp_keep_connection")), QVariant(false));
    module->SetValue(QStringLiteral("SetupRecord0.unit_ip"), QStringLiteral("127.0.0.1"));

    auto client = Built();
    for (int i = 0; i < client->PacketCount(); ++i) {
        TDataPacket* p = client->Packet(i);
        // Only the four setup records (indices 0..3) are queried; the query and set records are
        // skipped.
        if (p->Kind() != pkSetup) continue;
        // The client's query datagram must locate the same record index on the module.
        const int at = module->FindPacketByHeader(p->QueryDatagram(), hkQuery);
        ASSERT_EQ(at, i);
        const int back = client->FindPacketForAnswer(module->Packet(at)->DatagramAs(hkAnswer), pkSetup);
        ASSERT_EQ(back, i);
        ASSERT_TRUE(client->Packet(back)->ReceiveData(module->Packet(at)->DatagramAs(hkAnswer)));
        EXPECT_TRUE(p->Loaded());
    }
    EXPECT_EQ(client->GetValue(QStringLiteral("unit_ip")), QVariant(QStringLiteral("127.0.0.1")));

    // The client changes mode by name, and its set datagram is applied on the module with
    // LoadBytes, where UDP reads back as 2.
    client->SetValue(QStringLiteral("SetupRecord0.mode"), QStringLiteral("UDP"));
    const QByteArray set = client->Packet(0)->SetDatagram();
    const int at = module->FindPacketByHeader(set, hkSet);
    ASSERT_EQ(at, 0);
    module->Packet(at)->LoadBytes(set);
    EXPECT_EQ(module->GetValue(QStringLiteral("SetupRecord0.mode")), QVariant(2u));
    const QByteArray reply = module->Packet(at)->DatagramAs(hkSetAnswer);
    EXPECT_EQ(reply.left(4), Hex("000000b0"));
    // Loaded is cleared first so the next assertion shows that a set-answer does not set it again.
    client->Packet(0)->SetLoaded(false);
    EXPECT_EQ(client->FindPacketForAnswer(reply, pkSetup), 0);
    EXPECT_TRUE(client->Packet(0)->ReceiveData(reply));
    EXPECT_FALSE(client->Packet(0)->Loaded()); // a set-answer is no read
    // 000000e3 belongs to no record, while f6 is searching_record's query code at index 4.
    EXPECT_EQ(module->FindPacketByHeader(Hex("000000e3"), hkQuery), -1);
    EXPECT_EQ(module->FindPacketByHeader(Hex("000000f6"), hkQuery), 4);
}

TEST(EthDefinition, FallBackRecords) {
    // The stand-alone setip record carries no defaults, so ApplyDefaults changes nothing and
    // returns 0.
    auto setip = CreateBuiltInSetIPRecord();
    EXPECT_EQ(setip->Name(), QStringLiteral("setip_record"));
    EXPECT_EQ(setip->Size(), 124u);
    EXPECT_EQ(setip->Kind(), pkSet);
    EXPECT_EQ(setip->HeaderBytes(hkSetAnswer), Hex("000000fb"));
    EXPECT_EQ(setip->ApplyDefaults(), 0);
    setip->SetItemValue(QStringLiteral("unit_ip"), QStringLiteral("192.0.2.5"));
    setip->SetItemValue(QStringLiteral("gateway_ip"), QStringLiteral("192.0.2.1"));
    setip->SetItemValue(QStringLiteral("num_host_bits"), 8);
    const QByteArray set = setip->SetDatagram();
    ASSERT_EQ(set.size(), 124);
    // The set code fd, unit_ip at offset 4, zeros at 8..9, num_host_bits at 10, zeros to 15, and
    // the first byte of gateway_ip at 16. These are the same offsets SetupRecord0 uses for these
    // items.
    EXPECT_EQ(set.left(17).toHex(), QByteArray("000000fd"
                                               "c00002050000"
                                               "08"
                                               "0000000000"
                                               "c0"));
    EXPECT_EQ(set.mid(16, 4), Hex("c0000201"));

    auto search = CreateBuiltInSearchingRecord();
    EXPECT_EQ(search->Size(), 30u);
    EXPECT_EQ(search->Kind(), pkQuery);
    EXPECT_EQ(search->QueryDatagram(), Hex("000000f6"));
    // The answer code, 20 zero bytes, then the 6-byte MAC at offset 24, which totals the record's
    // 30 bytes. LoadBytes also takes the header kind from the code.
    search->LoadBytes(Hex("000000f7") + QByteArray(20, '\0') + Hex("00204a010203"));
    EXPECT_EQ(search->HeaderKind(), hkAnswer);
    EXPECT_EQ(search->GetItemValue(QStringLiteral("unit_mac")),
              QVariant(QStringLiteral("00-20-4a-01-02-03")));
}

// Each definition either loads with a given record count or throws an exact or prefixed message. A
// failed load must leave the existing manager unchanged.
TEST(EthDefinition, MalformedDefinitions) {
    const QString nil = QStringLiteral("data: TDataManager::LoadFromXML> iNode je nil.");
    const struct {
        const char* xml;
        // The nil message comes whenever no datamanager node is found under root/device_mapping;
        // the root's own tag name does not matter.
        QString error; // exact, or a prefix ending in ": "; empty: loads
        int packets;
    } cases[] = {
        {"<root><device_mapping>", nil, 0},
        {"", nil, 0},
        {"<root/>", nil, 0},
        {"<root><device_mapping/></root>", nil, 0},
        {"<root><datamanager/></root>", nil, 0},
        {"<other><device_mapping><datamanager name='n'/></device_mapping></other>", QString(), 0},
        {"<root><device_mapping><datamanager><DataPacket name='p' size='4'/><datapacket name='q' size='4'/>"
         "</datamanager></device_mapping></root>",
         QString(), 1},
        {"<root><device_mapping><datamanager><datapacket name='p' "
         "size='abc'/></datamanager></device_mapping></root>",
         QStringLiteral("convert: "), 0},
        {"<root><device_mapping><datamanager><datapacket name='p' size='8'><dataitem name='x' size='y'/>"
         "</datapacket></datamanager></device_mapping></root>",
         QStringLiteral("convert: "), 0},
    };
    for (const auto& c : cases) {
        QDomDocument doc;
        // Parse failures are ignored here; for unparsable input the node lookup then yields a null
        // node, which produces the nil message.
        ParseDefinition(QByteArray(c.xml), doc);
        std::unique_ptr<TDataManager> m;
        const QString error = ThrownBy([&] { m = TDataManager::CreateFromNode(DefinitionNodeOf(doc)); });
        if (c.error.endsWith(QLatin1String(": ")))
            EXPECT_TRUE(error.startsWith(c.error)) << c.xml << " -> " << error.toStdString();
        else
            EXPECT_EQ(error, c.error) << c.xml;
        // The second case in the table counts 1 packet because the element "DataPacket" does not
        // match the lowercase "datapacket" and is skipped.
        if (c.error.isEmpty()) {
            ASSERT_TRUE(m) << c.xml;
            EXPECT_EQ(m->PacketCount(), c.packets) << c.xml;
        }
    }
    QDomDocument broken;
    QString why;
    // An unfinished document makes ParseDefinition return false and fill the reason.
    EXPECT_FALSE(ParseDefinition("<root><device_mapping>", broken, &why));
    EXPECT_FALSE(why.isEmpty());

    // A definition that fails to load leaves the records that were there.
    auto m = Built();
    m->SetValue(QStringLiteral("unit_ip"), QStringLiteral("192.0.2.9"));
    QDomDocument doc;
    // The second record has no name and a negative size, so loading it must throw.
    ParseDefinition(
        "<datamanager name='bad'><datapacket name='p' size='8'/><datapacket size='-3'/></datamanager>", doc);
    EXPECT_FALSE(ThrownBy([&] { m->LoadFromXML(doc.documentElement()); }).isEmpty());
    // A null element throws too, instead of clearing the manager.
    EXPECT_FALSE(ThrownBy([&] { m->LoadFromXML(QDomElement()); }).isEmpty());
    // After both failed loads the manager keeps its name, its six records and the unit_ip value
    // written before.
    EXPECT_EQ(m->Name(), QStringLiteral("ZEM"));
    EXPECT_EQ(m->PacketCount(), 6);
    EXPECT_EQ(m->GetValue(QStringLiteral("unit_ip")), QVariant(QStringLiteral("192.0.2.9")));
}

} // namespace
