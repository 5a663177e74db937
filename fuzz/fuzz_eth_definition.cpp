// The record definition loaded from arbitrary XML text, and the records it
// builds put through defaults, init values, header codes and value reads.
#include "fuzz_support.h"
#include "u_EthDefinition.h"

namespace {
// Sets defaults and init values, then builds one datagram per header kind and checks that each is
// as long as the record. It then reads every item and checks that the buffer is unchanged. Finally
// it writes each item's own value back and checks that the buffer keeps its size, whether the set
// succeeds or throws.
void Exercise(TDataPacket& p) {
    p.ApplyDefaults();
    p.ApplyInitValues();
    for (THeaderKind k : {hkQuery, hkAnswer, hkSet, hkSetAnswer}) {
        const QByteArray d = p.DatagramAs(k);
        FUZZ_CHECK(d.size() == qsizetype(p.Size()));
        (void)p.IdentifyHeader(d);
        (void)p.IsAnswerFor(d);
        (void)p.HeaderBytes(k);
    }
    (void)p.QueryDatagram();
    const QByteArray before = p.GetBuffer();
    for (int i = 0; i < p.ItemCount(); ++i) {
        TDataItem* item = p.Item(i);
        (void)item->GetValue();
        (void)item->ValueText(true);
        for (int e = 0; e < item->EnumCount(); ++e)
            (void)item->EnumItem(e);
    }
    FUZZ_CHECK(p.GetBuffer() == before); // reading changes nothing
    for (int i = 0; i < p.ItemCount(); ++i) {
        TDataItem* item = p.Item(i);
        try {
            // A field may refuse the value it reads as and throw ERalvoError; the size check below
            // still runs after a refusal.
            item->SetValue(item->GetValue());
        } catch (const ERalvoError&) {
        }
        FUZZ_CHECK(p.GetBuffer().size() == before.size()); // writes never leave the record
    }
    (void)p.SetDatagram();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    QDomDocument doc;
    // Text that does not parse as a definition ends the input here.
    if (!ParseDefinition(text, doc)) return 0;
    std::unique_ptr<TDataManager> m;
    try {
        // A definition that no manager can be built from throws, and that input stops here.
        m = TDataManager::CreateFromNode(DefinitionNodeOf(doc));
    } catch (const ERalvoError&) {
        return 0;
    }
    // The datamanager element may also come without the outer elements.
    try {
        m->LoadFromXML(doc.documentElement());
    } catch (const ERalvoError&) {
    }
    for (int i = 0; i < m->PacketCount(); ++i)
        Exercise(*m->Packet(i));
    // Runs after every record went through Exercise, so the defaults land on buffers that the item
    // writes have already touched.
    m->ApplyDefaults();
    for (int i = 0; i < m->PacketCount(); ++i) {
        const TDataPacket* p = m->Packet(i);
        for (int k = 0; k < p->ItemCount(); ++k) {
            // The lookup path is the record name, a dot and the item name, so record "Net" with
            // item "IP" gives "Net.IP".
            const QString path = p->Name() + QLatin1Char('.') + p->Item(k)->Name();
            (void)m->GetValue(path);
            (void)m->IsSecret(path);
        }
        (void)m->FindPacketForAnswer(p->DatagramAs(hkAnswer));
    }
    return 0;
}
