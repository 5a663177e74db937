// The simulated Ethernet module's records, read and written through the
// program's own record model, so that both sides agree on the layout.
#include "sim_test_util.h"
#include "u_DataManager.h"
#include "u_EthDefinition.h"
#include "u_SimEthRecords.h"

#include <gtest/gtest.h>

namespace {

// Tests build a TSimEthRecords from options, a unit IP and a unit port, then feed it datagrams
// made by the program's own packet definitions from CreateDefinitionManager and read its answers
// back through those same packets. Handle takes one datagram and returns the answer, or an empty
// array for anything it ignores, and through its optional flag it reports whether a set ends a
// batch. Record(n) gives the raw bytes of a record, so the tests can check that ignored or partly
// ignored sets leave the records unchanged.
const QByteArray kIp = Hex("c0a8010a"); // 192.168.1.10

// Every setup record queried and taken in by a manager built from the definition.
std::unique_ptr<TDataManager> ReadAll(TSimEthRecords& sim) {
    // Each query is passed to Handle, and the answer's size and answer header are checked before
    // ReceiveData loads it, so GetValue can read any field afterwards.
    auto m = CreateDefinitionManager();
    for (const char* name : {"SetupRecord0", "SetupRecord2", "SetupRecord4", "SetupRecord5"}) {
        TDataPacket* p = m->FindPacket(name);
        const QByteArray answer = sim.Handle(p->QueryDatagram());
        EXPECT_EQ(answer.size(), int(p->Size())) << name;
        EXPECT_EQ(p->IdentifyHeader(answer), hkAnswer) << name;
        p->ReceiveData(answer);
    }
    return m;
}

} // namespace

TEST(SimEthRecords, DefaultsMakeARecognisedSupportedModule) {
    TSimEthOptions o;
    o.password = "ab";
    o.deviceType = 236;
    o.mac = Hex("00204a010203");
    // The IP and port given to the constructor become unit_ip and unit_port in record 0.
    TSimEthRecords sim(o, kIp, 4567);
    auto m = ReadAll(sim);
    // 60931 is the prefix the module keeps even when a set carries another, as the batch test
    // shows.
    EXPECT_EQ(m->GetValue("SetupRecord4.devid_prefix").toInt(), 60931);
    EXPECT_EQ(m->GetValue("SetupRecord4.device_type").toInt(), 236);
    EXPECT_EQ(m->GetValue("SetupRecord4.device_version").toInt(), 1);
    EXPECT_EQ(m->GetValue("SetupRecord0.telnet_password").toString(), "ab");
    EXPECT_EQ(m->GetValue("SetupRecord0.mode").toInt(), 0);
    EXPECT_EQ(m->GetValue("SetupRecord0.unit_port").toInt(), 4567);
    EXPECT_EQ(m->GetValue("SetupRecord0.unit_ip").toString(), "192.168.1.10");
    EXPECT_EQ(m->GetValue("SetupRecord2.web_port").toInt(), 80);

    TDataPacket* search = m->FindPacket("searching_record");
    const QByteArray found = sim.Handle(search->QueryDatagram());
    ASSERT_EQ(found.size(), 30);
    EXPECT_EQ(search->IdentifyHeader(found), hkAnswer);
    search->LoadBytes(found);
    // The manager shows the MAC as lowercase hex joined by dashes.
    EXPECT_EQ(search->GetItemValue("unit_mac").toString(), "00-20-4a-01-02-03");

    TDataPacket* setip = m->FindPacket("setip_record");
    const QByteArray ip = sim.Handle(setip->QueryDatagram());
    ASSERT_EQ(ip.size(), 124);
    ASSERT_TRUE(setip->ReceiveData(ip));
    EXPECT_EQ(setip->GetItemValue("unit_ip").toString(), "192.168.1.10");
    // The IP record carries the unit port as well, as _unit_port.
    EXPECT_EQ(setip->GetItemValue("_unit_port").toInt(), 4567);
}

TEST(SimEthRecords, IgnoresDatagramsOfWrongSizeOrCode) {
    TSimEthRecords sim({}, kIp, 4567);
    const QByteArray r0 = sim.Record(0);
    QByteArray set0 = r0;
    // set0 is a valid 124-byte set of record 0 (code 0xC0, mode 2); the variants of 123 and 125
    // bytes built from it below show that a set of any other size is ignored.
    set0[3] = char(0xC0);
    set0[23] = 2;
    QByteArray setip(124, '\0');
    setip[3] = char(0xFD);
    const QList<QByteArray> bad = {
        {},
        Hex("0000e0"),
        Hex("000000e1"),   // no record 1
        Hex("000000e000"), // a query with a byte too many
        Hex("000000d0"),   // answer codes are the module's own
        Hex("000000f7"),
        Hex("000000fd"),
        set0.left(123),
        set0 + '\0',
        setip.left(123),
        Hex("000000c2") + QByteArray(125, '\1'), // record 2 is 130 bytes
    };
    for (const QByteArray& d : bad) {
        SCOPED_TRACE(d.left(8).toHex().toStdString() + " size " + std::to_string(d.size()));
        // end starts true, so a Handle that resets it to false can be seen.
        bool end = true;
        EXPECT_TRUE(sim.Handle(d, &end).isEmpty());
        EXPECT_FALSE(end);
    }
    // After all the ignored datagrams, records 0 and 2 still equal those of a fresh instance, so
    // none was partly applied.
    EXPECT_EQ(sim.Record(0), r0);
    EXPECT_EQ(sim.Record(2), TSimEthRecords({}, kIp, 4567).Record(2));
}

TEST(SimEthRecords, SetsAreAnsweredAndEndABatchOnlyWithHeaderByte1Zero) {
    TSimEthRecords sim({}, kIp, 4567);
    auto m = ReadAll(sim);
    m->SetValue("SetupRecord0.mode", 2);
    m->SetValue("SetupRecord0.unit_port", 5000);
    m->SetValue("SetupRecord0.telnet_password", "xy");
    TDataPacket* r0 = m->FindPacket("SetupRecord0");
    QByteArray set = r0->SetDatagram();
    set[1] = 1; // not the last of a bulk write
    bool end = true;
    QByteArray answer = sim.Handle(set, &end);
    EXPECT_FALSE(end);
    // A set is answered with a set answer whose bytes from 4 on echo the set.
    EXPECT_EQ(r0->IdentifyHeader(answer), hkSetAnswer);
    EXPECT_EQ(answer.size(), 124);
    EXPECT_EQ(answer.mid(4), set.mid(4));
    set[1] = 0;
    sim.Handle(set, &end);
    // Byte 1 set to zero marks the last write of a batch, so end becomes true.
    EXPECT_TRUE(end);
    EXPECT_EQ(sim.Mode(), 2);
    EXPECT_EQ(sim.UnitPort(), 5000);
    EXPECT_EQ(sim.Password(), "xy");

    // The identity is the module's own, whatever a set carries.
    TDataPacket* r4 = m->FindPacket("SetupRecord4");
    // Bytes 119 and 116 (device type and prefix) and byte 20 are changed; on a re-read the type is
    // still 231 and the prefix is still 60931, while byte 20 has taken 'Q'.
    QByteArray set4 = r4->SetDatagram();
    set4[119] = 0x31;
    set4[116] = 0;
    set4[20] = 'Q';
    EXPECT_EQ(r4->IdentifyHeader(sim.Handle(set4)), hkSetAnswer);
    auto again = ReadAll(sim);
    EXPECT_EQ(again->GetValue("SetupRecord4.device_type").toInt(), 231);
    EXPECT_EQ(again->GetValue("SetupRecord4.devid_prefix").toInt(), 60931);
    EXPECT_EQ(sim.Record(4)[20], 'Q');
}

TEST(SimEthRecords, IPSetTakesTheNetworkFieldsOnly) {
    TSimEthOptions o;
    o.password = "pw";
    TSimEthRecords sim(o, kIp, 4567);
    auto m = CreateDefinitionManager();
    TDataPacket* setip = m->FindPacket("setip_record");
    // The set is built from the definition's defaults, with only the IP, the gateway and the host
    // bits given.
    setip->ApplyDefaults();
    setip->SetItemValue("unit_ip", "10.0.0.7");
    setip->SetItemValue("gateway_ip", "10.0.0.1");
    setip->SetItemValue("num_host_bits", 8);
    QByteArray set = setip->SetDatagram();
    set[23] = 2; // not a field of the IP set
    bool end = false;
    // This IP set ends a batch and is answered with a 124-byte set answer.
    const QByteArray answer = sim.Handle(set, &end);
    EXPECT_TRUE(end);
    ASSERT_EQ(answer.size(), 124);
    EXPECT_EQ(setip->IdentifyHeader(answer), hkSetAnswer);
    EXPECT_EQ(sim.UnitIPText(), "10.0.0.7");
    // The defaulted set's port and empty password replace 4567 and "pw", while the mode in byte 23
    // stays 0.
    EXPECT_EQ(sim.UnitPort(), 10001);
    EXPECT_EQ(sim.Password(), "");
    EXPECT_EQ(sim.Mode(), 0);
    auto read = ReadAll(sim);
    EXPECT_EQ(read->GetValue("SetupRecord0.gateway_ip").toString(), "10.0.0.1");
    EXPECT_EQ(read->GetValue("SetupRecord0.num_host_bits").toInt(), 8);
}
