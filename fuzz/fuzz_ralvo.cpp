// The device model fed answers made from the input: identification first, then
// a sequence of reads (and automatic messages arriving in between).
#include "fuzz_support.h"
#include "u_RalvoDevice.h"
#include "u_TesselStack.h"

namespace {
// What the peer does with the next request: the input's records, each a kind
// byte and a chunk. Kinds: a whole answer frame for the request with the given
// acknowledge, raw bytes, an automatic message followed by the answer, or silence.
QList<QByteArray> Answer(TFuzzInput& in, const QByteArray& request) {
    // Each request takes one record from the input: a kind byte, an acknowledge byte, then a
    // chunk. Once the input is empty every request goes unanswered.
    if (in.Empty()) return {};
    const uint8_t kind = in.Byte();
    const uint8_t ack = in.Byte();
    const QByteArray body = in.Chunk();
    TTesselFormat97 req;
    // The answer copies the request's address and signature, so a request that the frame parser
    // rejects gets no answer at all.
    try {
        req = ParseFrame(request);
    } catch (const ETesselFrameError&) {
        return {};
    }
    switch (kind % 4) {
    case 0:
        // ack % 6 keeps the acknowledge between 0 and 5; for example, ack 9 gives 3.
        return {BuildFrame(req.address, req.signature, ack % 6, body)};
    case 1:
        return {body};
    case 2:
        // The unsolicited frame carries the next signature and acknowledge 12 to 15. The real
        // answer follows it with acknowledge 0, so the device has to skip the first frame to match
        // the second.
        return {BuildFrame(req.address, uint8_t(req.signature + 1), 12 + ack % 4, body),
                BuildFrame(req.address, req.signature, 0, body)};
    default:
        return {};
    }
}

// Every out-parameter starts fresh on each call, so nothing one read fills carries into the next.
// The reads' results are ignored; only the state they leave behind is checked.
void ReadOnce(TRalvo& r, uint8_t op, uint8_t arg) {
    TRalvoIOArray states;
    bool b1 = false, b2 = false, b3 = false, b4 = false;
    uint32_t u = 0;
    float f = 0;
    QString name;
    uint8_t kind = 0, code = 0;
    TRalvoOutputMode mode{};
    AByte modes;
    ASingle pulses;
    AInteger numbers;
    ARalvoThermostatSettings thermostats;
    TRalvoThermostatSettings t;
    TRalvoCounterArray counters;
    QVector<bool> rising, falling;
    QByteArray raw;
    uint16_t w1 = 0, w2 = 0;
    int baud = 0;
    // The index ranges from 0 to 139.
    const int index = arg % 140; // also past the module's counts
    // Cases 0 to 24 select one call each and every other remainder falls to the default; for
    // example, op 51 gives 25 and reads the type.
    switch (op % 26) {
    case 0:
        r.ReadInputs(states, true);
        break;
    case 1:
        r.ReadOutputs(states, true);
        break;
    case 2:
        r.ReadInput(index, b1);
        break;
    case 3:
        r.ReadOutput(index, b1);
        break;
    case 4:
        r.ReadCounter(index, u, arg & 1);
        break;
    case 5:
        r.ReadCounterConfig(index, b1, b2);
        break;
    case 6:
        r.ReadAutoSendRaw(b1);
        break;
    case 7:
        r.ReadTemperature(index, f);
        break;
    case 8:
        r.ReadInputName(index, name, kind);
        break;
    case 9:
        r.ReadOutputName(index, name, kind);
        break;
    case 10:
        r.ReadOutputMode(index, mode);
        break;
    case 11:
        r.ReadAllOutputModes(modes);
        break;
    case 12:
        r.ReadPulse(index, code, f);
        break;
    case 13:
        r.ReadAllPulses(pulses);
        break;
    case 14:
        r.ReadThermostat(index, t);
        break;
    case 15:
        r.ReadAllThermostats(numbers, thermostats);
        break;
    case 16:
        r.ReadAllCounters(counters);
        break;
    case 17:
        r.ReadAllCounterConfigs(rising, falling);
        break;
    case 18:
        r.RefreshAllEx(b1, b2, b3, b4);
        break;
    case 19:
        r.ReadOptionF1(kind);
        break;
    case 20:
        r.ReadUserData(raw);
        break;
    case 21:
        r.ReadMfgData(w1, w2, u);
        break;
    case 22:
        r.ReadCommParams(kind, baud);
        break;
    case 23:
        r.ReadFlagFE(b1);
        break;
    case 24:
        r.SetOutput(index, arg & 1, arg >> 1, true);
        break;
    default:
        r.ReadTypeRaw(raw);
        break;
    }
    // What the reads left behind is what the windows show.
    r.GetInputStates(states);
    r.GetOutputStates(states);
    r.GetCounter(index, u);
    r.GetCounterConfig(index, b1, b2);
    r.GetInputState(index, b1);
    r.GetOutputState(index, b1);
    // The counts must stay within these bounds whatever the identification answer reported.
    FUZZ_CHECK(r.InputCount() <= kMaxInputs && r.OutputCount() <= kMaxOutputs);
    (void)r.GetLastErrorText();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    // The line, stack and device are created fresh for each input, so no state from one input
    // reaches the next.
    auto line = New<TFuzzLine>();
    auto stack = New<TTesselStack>();
    auto ralvo = New<TRalvo>(in.Byte());
    line->Open();
    // The responder takes from the same input as the loop below, so the records for answers and
    // for operations interleave in the order the requests are written.
    line->SetResponder([&in](const QByteArray& written) { return Answer(in, written); });
    stack->SetCommInterface(ICommunicationInterfacePtr(line.get()));
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));

    TRalvoInfo info;
    // Identification is the first request, so the first answer record is spent on it.
    ralvo->GetInfo(info);
    for (int i = 0; i < 64 && !in.Empty(); ++i) {
        const uint8_t op = in.Byte();
        // The value 0xFF is kept out of the read operations and pushes a chunk into the stack as
        // if it arrived unasked.
        if (op == 0xFF) {
            // A module's own message between requests.
            stack->ProcessReceived(in.Chunk());
            continue;
        }
        ReadOnce(*ralvo, op, in.Byte());
    }
    // The device is detached before the interface is cleared, all before the locals holding them
    // go out of scope.
    stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    stack->SetCommInterface(nullptr);
    return 0;
}
