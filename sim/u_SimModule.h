#pragma once
// A simulated Ralvo module: the module's state and its answers to format-97
// requests. Thread-safe; one module may serve several channels at once.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

struct TSimOptions {
    uint8_t address = 49;
    QString typeText = QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97; t1");
    int inputs = -1;  // -1: taken from the type text
    int outputs = -1; // -1: taken from the type text
    bool names = true;
    // Names are read, but writing one is refused (acknowledge 2).
    bool readOnlyNames = false;
    bool counters = true;
    bool thermometer = true;
    bool legacy = false;    // answers "Ralvo; v0094.01; x" as an old 8/8 module
    int latencyMs = 0;      // delay before each answer
    double dropRate = 0.0;  // 0..1, share of requests left unanswered
    bool noise = false;     // garbage bytes and broken frames around answers
    bool wrongSignatures = false; // answers carry another signature than the request's
    int toggleInputsMs = 0; // >0: input 1.. change by themselves at this period
    uint16_t product = 15;  // manufacturing data
    uint16_t serial = 258;
    uint32_t mfgExtra = 42;
    uint32_t randomSeed = 1; // drop and noise decisions; fixed so runs repeat
};

// Behaviour where the protocol leaves a choice:
// - Acknowledge 2: instruction unknown or switched off by an option; 3: request
//   data of the wrong size or out of range (bad index, locked 0xE0, ...).
// - Requests to 255 are carried out by every module and answered by none.
// - 0xE0 is accepted only as the request right after 0xE4; its answer still
//   carries the old address, later answers the new one.
// - 0xEB data: product (BE16), serial (BE16) and an optional fifth byte, the new
//   address (0..253). Another module's product/serial gets no answer at all; four
//   bytes only select the module (acknowledge 0, address unchanged).
// - 0xF2 answers in the layout 0xE2 writes: 0x00, the text, 0x00 when shorter than 16.
// - Output mode byte: pulse code (0 static, 2 positive, 3 negative pulse) when no
//   thermostat runs, else 0x80 | 0x20 | action << 1 | tendency. Thermostat flags:
//   bit 7 on, bits 5-6 action, bit 4 tendency. 0x25 pulses by the output's pulse
//   setting (code 3: off, then on again).
// - Explicit input/output counts rewrite the "N/M" word of the type text.
// - Options() returns the options as resolved (counts filled in, legacy applied).
class TSimModule {
public:
    explicit TSimModule(const TSimOptions& options = {});
    ~TSimModule();

    // Answer bytes for one complete request frame (empty: no answer). Honours
    // dropRate and noise, but not latency (the channel applies it).
    QByteArray HandleFrame(const QByteArray& frame);

    // Automatic messages (acknowledge 13 with the input bit field) waiting to be
    // sent because inputs changed while automatic sending is on.
    QByteArray TakeAutoMessages();

    // Direct access for tests and the channels.
    void SetInput(int number, bool on); // 1-based; queues an automatic message when enabled
    bool Input(int number) const;
    bool Output(int number) const;
    // A name as the module stores it: the bytes written, without kind or padding.
    QByteArray InputName(int number) const;
    QByteArray OutputName(int number) const;
    uint32_t Counter(int number) const;
    void SetCounter(int number, uint32_t value);
    void SetTemperature(double celsius);
    void SetSilent(bool silent); // answers nothing while set
    // Faults switched while the module runs; the options give their first values.
    void SetLatency(int ms);
    int LatencyMs() const; // what the channels delay each answer by
    void SetDropRate(double rate);
    void SetNoise(bool on);
    void SetWrongSignatures(bool on);
    const TSimOptions& Options() const;
    int RequestCount() const; // requests addressed to this module
    uint8_t LastInstruction() const;
    // The instructions of the requests so far, in order (the last few thousand).
    QByteArray Instructions() const;
    static constexpr qsizetype kInstructionLog = 4096;
    QByteArray LastRequestData() const;
    void Tick(); // advances time-based behaviour (timed outputs, toggling)

    // Listeners hear every automatic message as it is made, on the thread that
    // changed the input, with the module's lock held: they must only queue the
    // bytes and wake their channel. Channels use them so that each gets a copy.
    using TAutoListener = std::function<void(const QByteArray& frame)>;
    int AddAutoListener(TAutoListener listener); // returns an id for RemoveAutoListener
    void RemoveAutoListener(int id);             // waits for a call in progress to end

    // Milliseconds until Tick has something to do (0: now), -1 when nothing is pending.
    int MsUntilNextEvent() const;
    uint8_t Address() const; // the current bus address (0xE0 and 0xEB change it)
    int InputCount() const;
    int OutputCount() const;
    int CounterCount() const; // 0 without counters
    bool AutoSend() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Splits a byte stream into request frames, dropping noise; one per channel.
class TSimFrameSplitter {
public:
    // Appends bytes and returns the complete frames found, in order.
    QList<QByteArray> Push(const QByteArray& bytes);

    // Longest request accepted; a length field claiming more is noise.
    static constexpr qsizetype kMaxFrame = 1024;

private:
    QByteArray buffer_;
};
