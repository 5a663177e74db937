#pragma once
// The Ralvo module on a Tessel stack: identification, inputs, outputs,
// counters, temperature, names, output modes and thermostats.

#include "u_TesselStackDevice.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVector>
#include <mutex>

// The most inputs and outputs a module can have. Output numbers travel in 7
// bits, so output 128 would address output 0. Counts a module claims beyond
// these are taken as these; the session and the panels use the same limits.
constexpr int kMaxInputs = 128;
constexpr int kMaxOutputs = 127;

struct TRalvoInfo {
    QString typeText; // the whole identification answer
    QString typeName;
    QString version; // "0123.45.67"
    QString versionMajor, versionMinor, versionBuild;
    QSet<int> formats; // 65, 66, 97
    QString variant;   // "ETH", "USB", "RS" or empty
    int inputCount = -1;
    int outputCount = -1;
    int thermometerCount = 0;
};

struct TIOStatusRec {
    bool state = false;
    bool known = false;
};
using TIOStatusRecs = QVector<TIOStatusRec>;

struct TCounterValueRec {
    uint32_t value = 0;
    bool valueKnown = false;
    bool rising = false;
    bool falling = false;
    bool configKnown = false;
};
using TCounterValueRecs = QVector<TCounterValueRec>;

struct TIOChngRec {
    uint16_t index = 0; // 0-based entry number
    bool oldState = false;
    bool newState = false;
};
using TIOsChngRec = QVector<TIOChngRec>;

struct TRalvoThermostatSettings {
    uint8_t F0 = 0, F1 = 0, F2 = 0, F3 = 0;
    float Upper = 0, Lower = 0, Time = 0;
    uint8_t E = 0;
};

using TRalvoIOArray = QVector<bool>;
using TRalvoCounterArray = QVector<uint32_t>;
using ASingle = QVector<float>;
using AInteger = QVector<int>;
using AByte = QVector<uint8_t>;
using ARalvoThermostatSettings = QVector<TRalvoThermostatSettings>;
using TRalvoOutputMode = std::array<uint8_t, 4>; // M0..M3

class IRalvo;
class TeventerRalvoNotifyChangeIOs : public TEventer<IRalvo*, const TIOsChngRec&> {};
class TeventerRalvoNotifyChangeIO : public TEventer<IRalvo*, uint16_t, bool, bool> {};

// Record codecs, public so that dialogs, tools and the simulator share them.
TRalvoIOArray DecodeIOBits(const QByteArray& data, TRalvoIOArray states = {});
TRalvoOutputMode DecodeOutputMode(uint8_t mode);
// Names are Windows-1250 text; control characters read show as blanks.
bool DecodeNameRecord(const QByteArray& data, QString& name, uint8_t& kind);
// False, with the first character the module cannot store in `unwritable`,
// when the name does not fit the code page; `record` is then empty.
bool EncodeNameRecord(const QString& name, uint8_t kind, QByteArray& record, QString* unwritable = nullptr);
// The message for a character EncodeNameRecord could not store.
QString UnwritableCharText(const QString& character);
TRalvoThermostatSettings DecodeThermostat(const char* record8);
QByteArray EncodeThermostat(const TRalvoThermostatSettings& s, uint8_t outputNumber);

class IRalvo : public virtual ITesselStackDevice {
public:
    virtual bool ReadInputs(TRalvoIOArray& states, bool wait) = 0;
    virtual bool ReadOutputs(TRalvoIOArray& states, bool wait) = 0;
    virtual bool ReadInput(int index, bool& state) = 0;
    virtual bool ReadOutput(int index, bool& state) = 0;
    virtual bool SetOutput(int index, bool state, uint8_t time, bool wait) = 0;
    virtual bool SetOutputs(const TRalvoIOArray& states, bool wait) = 0;
    virtual bool ReadCounter(int index, uint32_t& value, bool clear) = 0;
    virtual bool WriteAutoSendRaw(uint8_t value) = 0;
    virtual bool ReadAutoSendRaw(bool& enabled) = 0;
    virtual bool ReadCounterConfig(int index, bool& rising, bool& falling) = 0;
    virtual bool SetCounterConfig(int index, bool rising, bool falling) = 0;
    virtual TeventerRalvoNotifyChangeIOs& InputsChangedEvents() = 0;
    virtual TeventerRalvoNotifyChangeIOs& OutputsChangedEvents() = 0;
    virtual TeventerRalvoNotifyChangeIO& InputChangedEvents() = 0;
    virtual TeventerRalvoNotifyChangeIO& OutputChangedEvents() = 0;
    virtual bool GetInfo(TRalvoInfo& info) = 0;
    virtual bool GetAutoSend() = 0;
    virtual void SetAutoSend(bool value) = 0;
    virtual bool RefreshAll(bool outputs, bool inputs, bool counterConfigs, bool counters) = 0;
    virtual bool RefreshAllEx(bool& outputs, bool& inputs, bool& counterConfigs, bool& counters) = 0;
    virtual int GetInputStates(TRalvoIOArray& states) = 0;
    virtual int GetOutputStates(TRalvoIOArray& states) = 0;
    virtual bool GetInputState(int index, bool& state) = 0;
    virtual bool GetOutputState(int index, bool& state) = 0;
    virtual bool GetCounter(int index, uint32_t& value) = 0;
    virtual bool GetCounterConfig(int index, bool& rising, bool& falling) = 0;
    virtual int CounterCount() = 0;
    virtual int InputCount() = 0;
    virtual int OutputCount() = 0;
    virtual int TemperatureCount() = 0;
    virtual bool ReadTemperature(int sensor, float& celsius) = 0;
    virtual bool ReadInputName(int index, QString& name, uint8_t& kind) = 0;
    virtual bool WriteInputName(int index, const QString& name, uint8_t kind) = 0;
    virtual bool ReadOutputName(int index, QString& name, uint8_t& kind) = 0;
    virtual bool WriteOutputName(int index, const QString& name, uint8_t kind) = 0;
    virtual bool ReadOutputMode(int index, TRalvoOutputMode& mode) = 0;
    virtual bool ReadAllOutputModes(AByte& modes) = 0;
    virtual bool ReadPulse(int index, uint8_t& code, float& seconds) = 0;
    virtual bool WritePulse(int index, uint8_t code, float seconds) = 0;
    virtual bool ReadAllPulses(ASingle& seconds) = 0;
    virtual bool Exec25(uint8_t value) = 0;
    virtual bool ReadThermostat(int index, TRalvoThermostatSettings& settings) = 0;
    virtual bool ReadAllThermostats(AInteger& numbers, ARalvoThermostatSettings& settings) = 0;
    virtual bool WriteThermostat(int index, const TRalvoThermostatSettings& settings) = 0;
    virtual bool IsLegacy() = 0;
    virtual bool CountersUnsupported() = 0;
};

using IRalvoPtr = TIntfPtr<IRalvo>;
