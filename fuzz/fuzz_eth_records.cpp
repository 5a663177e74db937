// The built-in configuration records loaded with arbitrary bytes and set from
// arbitrary texts, as answers and user input reach them.
#include "fuzz_eth_support.h"
#include "fuzz_support.h"
#include "u_EthDefinition.h"

#include <algorithm>
#include <vector>

namespace {
TFreshManager* gDefault = nullptr;
TFreshManager* gDefinition = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    gDefault = new TFreshManager(CreateDefaultManager());
    gDefinition = new TFreshManager(CreateDefinitionManager());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    TDataManager* m = &((in.Byte() & 1) ? gDefault : gDefinition)->Get();
    std::unique_ptr<TDataPacket> extra[] = {CreateBuiltInSetIPRecord(), CreateBuiltInSearchingRecord()};
    std::vector<TDataPacket*> touched;
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const int n = m->PacketCount() + 2;
        TDataPacket* p =
            op % n < m->PacketCount() ? m->Packet(op % n) : extra[op % n - m->PacketCount()].get();
        const uint32_t sizeBefore = p->Size();
        switch ((op >> 5) % 4) {
        case 0:
            p->LoadBytes(in.Bytes(in.Byte() * 2));
            break;
        case 1:
            p->ReceiveData(in.Bytes(in.Byte() * 2));
            break;
        default: {
            // A value typed by the user (or read from a command line) for one item.
            const uint8_t which = in.Byte();
            const QString text = QString::fromUtf8(in.Chunk());
            if (p->ItemCount() == 0) break;
            TDataItem* item = p->Item(which % p->ItemCount());
            const QByteArray before = p->GetBuffer();
            try {
                item->SetValue(text);
            } catch (const ERalvoError&) {
                FUZZ_CHECK(p->GetBuffer() == before); // a failing set changes nothing
                break;
            }
            // The value read back sets the field to what it holds.
            const QByteArray set = p->GetBuffer();
            const QVariant value = item->GetValue();
            try {
                item->SetValue(value);
            } catch (const ERalvoError& e) {
                fprintf(stderr, "%s: %s\n", qPrintable(item->Name()), e.what());
                FUZZ_CHECK(!"the value read back is refused");
            }
            // A Boolean field takes any byte and reads as true for all but 0:
            // it keeps its value, not its bytes.
            if (item->Kind() == ikBoolean) {
                FUZZ_CHECK(item->GetValue() == value);
                break;
            }
            if (p->GetBuffer() != set)
                fprintf(stderr, "%s (%s): \"%s\" -> %s; again %s\n", qPrintable(item->Name()),
                        qPrintable(item->GetValue().toString()), qPrintable(text), set.toHex().constData(),
                        p->GetBuffer().toHex().constData());
            FUZZ_CHECK(p->GetBuffer() == set);
            break;
        }
        }
        FUZZ_CHECK(p->Size() == sizeBefore);
        if (std::find(touched.begin(), touched.end(), p) == touched.end()) touched.push_back(p);
    }
    // Every record as the input left it is read as the windows read it. Reading
    // once at the end finds as much as reading after every step: the input that
    // ends at that step is one the fuzzer tries too.
    for (TDataPacket* p : touched) {
        const QByteArray buffer = p->GetBuffer();
        for (int i = 0; i < p->ItemCount(); ++i) {
            (void)p->Item(i)->GetValue();
            (void)p->Item(i)->ValueText();
            (void)p->Item(i)->GetRawBytes();
        }
        FUZZ_CHECK(p->GetBuffer() == buffer);
        (void)p->HeaderKind();
    }
    return 0;
}
