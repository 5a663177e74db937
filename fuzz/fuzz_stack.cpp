// The frame stack fed arbitrary bytes: the frame functions, the routing of
// received bytes to the devices, and a transaction whose peer answers with the
// input's chunks.
#include "fuzz_support.h"
#include "u_TesselStack.h"
#include "u_TesselStackDevice.h"

namespace {
// Counts what reaches it and checks that every routed frame is whole.
class TCountingDevice : public TTesselStackDevice {
public:
    using TTesselStackDevice::TTesselStackDevice;
    void ProcessFrame(const TTesselFormat97& f) override {
        FUZZ_CHECK(f.data.size() + 5 == f.length);
        ++frames;
        TTesselStackDevice::ProcessFrame(f);
    }
    int frames = 0;
};

void FrameFunctions(const QByteArray& bytes) {
    // An 8-byte frame validates but has no instruction byte: it does not
    // parse, and the device reports it as a broken answer.
    try {
        const TTesselFormat97 f = ParseFrame(bytes);
        if (ValidateFrame(bytes) == 0)
            FUZZ_CHECK(BuildFrame(f.address, f.signature, f.instruction, f.data) == bytes);
    } catch (const ETesselFrameError&) {
        FUZZ_CHECK(ValidateFrame(bytes) != 0 || bytes.size() == 8);
    }
    const qsizetype size = FrameSizeAt(bytes.constData(), bytes.size());
    FUZZ_CHECK(size >= 0 && size <= bytes.size());
    QByteArray buffer = bytes;
    const QByteArray f = ExtractFrame(buffer, true);
    FUZZ_CHECK(f.size() + buffer.size() <= bytes.size());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const uint8_t address = in.Byte();
    const uint8_t signature = in.Byte();

    auto line = New<TFuzzLine>();
    auto stack = New<TTesselStack>();
    auto dev = New<TCountingDevice>(address);
    auto any = New<TCountingDevice>(kUniversalAddress);
    line->Open();
    stack->SetCommInterface(ICommunicationInterfacePtr(line.get()));
    stack->AddDevice(ITesselStackDevicePtr(dev.get()));
    stack->AddDevice(ITesselStackDevicePtr(any.get()));

    if (mode & 1) {
        // Received bytes in arbitrary pieces, with no request waiting.
        QByteArray all;
        while (!in.Empty()) {
            const QByteArray c = in.Chunk();
            all += c;
            stack->ProcessReceived(c);
        }
        FrameFunctions(all);
        // A frame is at most 0xFFFF+4 bytes: more than that is never kept waiting.
        FUZZ_CHECK(stack->BufferedBytes() <= 0x10003 + 1);
    } else {
        // A transaction whose peer answers with the remaining chunks; bytes that
        // were waiting before the request come first.
        const QByteArray before = in.Chunk();
        if (!before.isEmpty()) line->SetResponder(nullptr), stack->ProcessReceived(before);
        QList<QByteArray> answer;
        while (!in.Empty())
            answer.append(in.Chunk());
        line->SetResponder([&answer](const QByteArray&) { return std::exchange(answer, {}); });
        QByteArray got;
        const bool ok = stack->Transaction(address, signature, 1000, got, QByteArray("q"), 0xF3);
        if (ok) {
            // The answer checks out and names this request (the devices turn one
            // too short to hold an instruction into a protocol error).
            FUZZ_CHECK(ValidateFrame(got) == 0);
            FUZZ_CHECK(uint8_t(got[5]) == signature);
            FUZZ_CHECK(address == kUniversalAddress || uint8_t(got[4]) == address);
            FUZZ_CHECK(!IsAutomaticMessageCode(uint8_t(got[6])));
            FrameFunctions(got);
        }
        FUZZ_CHECK(stack->BufferedBytes() <= 0x10003 + 1);
    }
    stack->RemoveDevice(ITesselStackDevicePtr(dev.get()));
    stack->RemoveDevice(ITesselStackDevicePtr(any.get()));
    stack->SetCommInterface(nullptr);
    return 0;
}
