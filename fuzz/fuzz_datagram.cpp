// Configuration datagrams as the simulated Ethernet module takes them, and its
// answers (and the raw datagrams) as the program's records match and take them.
#include "fuzz_eth_support.h"
#include "fuzz_support.h"
#include "u_EthDefinition.h"
#include "u_SimEthRecords.h"

namespace {
void Match(TDataManager& m, const QByteArray& d) {
    for (TDataPacketKind filter : {pkNone, pkSetup}) {
        const int index = m.FindPacketForAnswer(d, filter);
        if (index < 0) continue;
        TDataPacket* p = m.Packet(index);
        FUZZ_CHECK(p->IsAnswerFor(d));
        const QByteArray before = p->GetBuffer();
        p->ReceiveData(d);
        FUZZ_CHECK(p->GetBuffer().size() == before.size());
        for (int i = 0; i < p->ItemCount(); ++i)
            (void)p->Item(i)->ValueText();
    }
    for (THeaderKind k : {hkQuery, hkSet})
        (void)m.FindPacketByHeader(d, k);
}

TFreshManager* gDefinition = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    gDefinition = new TFreshManager(CreateDefinitionManager());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    TSimEthOptions o;
    o.password = in.Bytes(in.Byte() % 5);
    o.mode = in.Byte() % 4;
    TSimEthRecords sim(o, QByteArray::fromHex("c0000201"), 4567);
    TDataManager* m = &gDefinition->Get();
    for (int i = 0; i < 64 && !in.Empty(); ++i) {
        // Sizes up to 510 reach every record's set datagram.
        const QByteArray d = in.Bytes(size_t(in.Byte()) * 2 + (in.Byte() & 1));
        bool end = false;
        const QByteArray answer = sim.Handle(d, &end);
        Match(*m, d);
        if (answer.isEmpty()) continue;
        Match(*m, answer);
        const uint8_t kind = uint8_t(answer[3]) & 0xF0;
        if (kind == 0xD0 || kind == 0xB0) {
            // The module's record answers are records the program knows, whole.
            const int index = m->FindPacketForAnswer(answer, pkSetup);
            FUZZ_CHECK(index >= 0);
            FUZZ_CHECK(qsizetype(m->Packet(index)->Size()) == answer.size());
        }
    }
    (void)sim.UnitIPText();
    (void)sim.Password();
    for (int n : {0, 2, 4, 5})
        FUZZ_CHECK(!sim.Record(n).isEmpty());
    return 0;
}
