/*
 * Declares the device model of one Ralvo module: TRalvo implements the IRalvo interface on top of
 * the stack device base, from which it gets frames through the AutoMessage override. Inputs and
 * outputs are kept as two IOSide records of the same shape, so one set of private helpers serves
 * both, with the side passed as the first argument. Identification data, counters and the
 * auto-send flags sit in fields beside them, and the device info, identification flag and counters
 * share one recursive lock.
 */
#pragma once
// TRalvo: the device model of one Ralvo module.

#include "u_Ralvo.h"

// IRalvo is a virtual base, so any other base that also derives virtually from it shares one
// IRalvo subobject with this class.
class TRalvo : public TTesselStackDevice, public virtual IRalvo {
public:
    explicit TRalvo(uint8_t address);
    ~TRalvo() override;

    bool ReadInputs(TRalvoIOArray& states, bool wait) override;
    bool ReadOutputs(TRalvoIOArray& states, bool wait) override;
    bool ReadInput(int index, bool& state) override;
    bool ReadOutput(int index, bool& state) override;
    bool SetOutput(int index, bool state, uint8_t time, bool wait) override;
    bool SetOutputs(const TRalvoIOArray& states, bool wait) override;
    bool ReadCounter(int index, uint32_t& value, bool clear) override;
    bool WriteAutoSendRaw(uint8_t value) override;
    bool ReadAutoSendRaw(bool& enabled) override;
    bool ReadCounterConfig(int index, bool& rising, bool& falling) override;
    bool SetCounterConfig(int index, bool rising, bool falling) override;
    TeventerRalvoNotifyChangeIOs& InputsChangedEvents() override;
    TeventerRalvoNotifyChangeIOs& OutputsChangedEvents() override;
    TeventerRalvoNotifyChangeIO& InputChangedEvents() override;
    TeventerRalvoNotifyChangeIO& OutputChangedEvents() override;
    bool GetInfo(TRalvoInfo& info) override;
    bool GetAutoSend() override;
    void SetAutoSend(bool value) override;
    bool RefreshAll(bool outputs, bool inputs, bool counterConfigs, bool counters) override;
    bool RefreshAllEx(bool& outputs, bool& inputs, bool& counterConfigs, bool& counters) override;
    int GetInputStates(TRalvoIOArray& states) override;
    int GetOutputStates(TRalvoIOArray& states) override;
    bool GetInputState(int index, bool& state) override;
    bool GetOutputState(int index, bool& state) override;
    bool GetCounter(int index, uint32_t& value) override;
    bool GetCounterConfig(int index, bool& rising, bool& falling) override;
    int CounterCount() override;
    int InputCount() override;
    int OutputCount() override;
    int TemperatureCount() override;
    bool ReadTemperature(int sensor, float& celsius) override;
    bool ReadInputName(int index, QString& name, uint8_t& kind) override;
    bool WriteInputName(int index, const QString& name, uint8_t kind) override;
    bool ReadOutputName(int index, QString& name, uint8_t& kind) override;
    bool WriteOutputName(int index, const QString& name, uint8_t kind) override;
    bool ReadOutputMode(int index, TRalvoOutputMode& mode) override;
    bool ReadAllOutputModes(AByte& modes) override;
    bool ReadPulse(int index, uint8_t& code, float& seconds) override;
    bool WritePulse(int index, uint8_t code, float seconds) override;
    bool ReadAllPulses(ASingle& seconds) override;
    bool Exec25(uint8_t value) override;
    bool ReadThermostat(int index, TRalvoThermostatSettings& settings) override;
    bool ReadAllThermostats(AInteger& numbers, ARalvoThermostatSettings& settings) override;
    bool WriteThermostat(int index, const TRalvoThermostatSettings& settings) override;
    bool IsLegacy() override { return legacy_; }
    bool CountersUnsupported() override { return countersUnsupported_; }

    bool ReadAllCounters(TRalvoCounterArray& values);
    bool ReadAllCounterConfigs(QVector<bool>& rising, QVector<bool>& falling);
    // Runs the identification when it has not succeeded yet.
    bool Identify();

protected:
    void AutoMessage(const TTesselFormat97& frame) override;

private:
    // One side's state, lock and listener lists, so that UpdateStates, GetStates and GetState need
    // no separate input and output versions. The mutex is recursive: a listener run under the lock
    // that calls back into a getter on the same thread locks it again instead of deadlocking.
    struct IOSide {
        std::recursive_mutex lock; // guards states; held while listeners run
        TIOStatusRecs states;
        // Both lists start empty and are created on first use under eventsCreateLock_; over the
        // two sides that makes the four lists named there.
        std::unique_ptr<TeventerRalvoNotifyChangeIOs> many;
        std::unique_ptr<TeventerRalvoNotifyChangeIO> single;
    };
    void UpdateStates(IOSide& side, int identifiedCount, const TRalvoIOArray& newStates, const QVector<bool>* only = nullptr);
    int GetStates(IOSide& side, TRalvoIOArray& states);
    bool GetState(IOSide& side, int index, bool& state);
    // The instruction byte is a parameter, so one routine can serve more than one bit-reading
    // command.
    bool ReadBits(uint8_t instruction, TRalvoIOArray& states, bool wait);
    // Like ReadBits, the instruction byte lets one routine read the names of either side.
    bool ReadName(uint8_t instruction, int index, QString& name, uint8_t& kind);
    bool WriteName(uint8_t instruction, int index, const QString& name, uint8_t kind);
    void NoteCounterFailure();
    bool DataError();
    void OutputAnswer(const TTesselFormat97& request, const TTesselFormat97& answer);

    // Recursive, so a method that holds this lock can call another member that takes it again on
    // the same thread.
    std::recursive_mutex infoLock_; // guards info_, identified_, counters_
    TRalvoInfo info_;
    bool identified_ = false;
    bool legacy_ = false;
    bool countersUnsupported_ = false;
    TCounterValueRecs counters_;
    bool autoSend_ = false;
    bool autoSendCached_ = false;

    // Each side has its own lock, so work on the input states never waits on the output lock, and
    // the reverse.
    IOSide inputs_, outputs_;
    std::mutex eventsCreateLock_; // guards the lazy creation of the four lists
};
