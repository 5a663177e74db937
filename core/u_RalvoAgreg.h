#pragma once
// The device session: one transport, one Tessel stack and one Ralvo module for
// a device window. It loads the module's description into the window's panels,
// refreshes them, carries out the panels' actions and turns link failures into
// messages.

#include "u_RalvoDevice.h"
#include "u_TrafficTap.h"

#include <QMetaType>
#include <QString>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// What the session needs of a window: its panel list, the progress window and
// the cursor. The device window implements it over its widgets.
class IRalvoPanelHost {
public:
    virtual ~IRalvoPanelHost() = default;

    // Hourglass on and the panels' container hidden, or everything restored.
    virtual void BeginLoad() = 0;
    virtual void EndLoad() = 0;
    virtual void ShowInfo(const QString& caption, const QString& text) = 0;
    virtual void SetInfoText(const QString& text) = 0;
    virtual void HideInfo() = 0;

    // Indexes are zero-based.
    virtual void SetCount(int inputs, int outputs) = 0;
    virtual void SetOutputName(int index, const QString& name, bool flag1, bool flag2) = 0;
    virtual void SetInputName(int index, const QString& name, bool flag1, bool flag2) = 0;
    virtual void SetOutputMode(int index, uint8_t modeByte) = 0;
    virtual void SetThermostat(int index, const TRalvoThermostatSettings& settings) = 0;
    virtual void SetPulseTime(int index, float seconds) = 0;
    virtual void SetCounterMode(int index, uint8_t mode) = 0; // 0 none, 1 rising, 2 falling, 3 both
    virtual void SetCounter(int index, uint32_t value) = 0;
    virtual void SetInputState(int index, bool on) = 0;
    virtual void SetOutputState(int index, bool on) = 0;
    virtual void InputNamesNotSupported() = 0;
    virtual void OutputNamesNotSupported() = 0;
    virtual void FinishLoad() = 0;
    virtual QString FormatTemperature(float celsius) = 0;
};

// What one polling round read, as plain values: for windows and tools that
// follow the module (trends, a change log). A part not read stays empty.
struct TModuleValues {
    QVector<bool> inputs, outputs;
    QVector<uint32_t> counters;
    bool hasTemperature = false;
    float temperature = 0; // °C
};
Q_DECLARE_METATYPE(TModuleValues)

// The polling interval after a round that took pollMs: three to four times
// the round, within 0.5 s and 10 s, changed only when it leaves that band.
int NextRefreshInterval(int currentMs, int64_t pollMs);

class TRalvoAgreg;
using TCommErrorHandler = TMethodPtr<TRalvoAgreg*>;
// (session, output number, action, phase)
using TSessionActionHandler = TMethodPtr<TRalvoAgreg*, int, uint8_t, uint8_t>;

class TRalvoAgreg {
public:
    // Feature flags: cleared as the module turns out not to support something.
    enum : uint8_t {
        ffOutputs = 0x02,
        ffOutputModes = 0x04,
        ffInputs = 0x08,
        ffCounters = 0x10,
        ffThermometer = 0x20,
        ffInputNames = 0x40,
        ffOutputNames = 0x80,
    };

    TRalvoAgreg() = default;
    ~TRalvoAgreg();
    TRalvoAgreg(const TRalvoAgreg&) = delete;
    TRalvoAgreg& operator=(const TRalvoAgreg&) = delete;

    void Open(const QString& connString, uint8_t address); // throws ERalvoError
    void Attach(const ICommunicationInterfacePtr& intf, uint8_t address);
    // One of several modules on a stack that others share (one bus, several
    // addresses): tearing the session down takes only its device off the
    // stack and leaves the transport open.
    void AttachToStack(const ITesselStackPtr& stack, uint8_t address);
    bool IsConnected();
    bool Connect();
    // "Nelze se připojit k zařízení." and, when the account may not use the
    // device, how to get access.
    QString NotConnectedText();
    // Connects, identifies and loads the module into the panels; throws
    // ERalvoError with the message to show. An empty connString keeps the link.
    bool Load(const QString& connString, uint8_t address);
    bool LoadWith(const ICommunicationInterfacePtr& intf, uint8_t address);
    // One polling round. between, when given, runs after each of its transactions.
    bool Refresh(const std::function<void()>& between = {});
    // The values the last round that read everything found.
    const TModuleValues& LastValues() const { return values_; }
    // The device error that ended the last round's first failed part (rrOk when all read).
    uint8_t RoundError() const { return roundError_; }
    // Throws Prefix + "\r\n" + the text of the device's last error, unless it
    // is a success.
    void RaiseCommError(const QString& prefix);
    void TearDown();

    // A gesture on output panel `outputNumber` (1-based): 0 on, 1 off, 2 pulse.
    void PanelAction(int outputNumber, uint8_t action, uint8_t phase);

    void SetPanelHost(IRalvoPanelHost* host) { host_ = host; }
    IRalvoPanelHost* PanelHost() const { return host_; }
    void SetOnCommError(const TCommErrorHandler& h) { onCommError_ = h; }
    void SetOnPanelAction(const TSessionActionHandler& h) { onPanelAction_ = h; }

    // Who hears of the line's traffic, now and on every stack made later; null: nobody.
    void SetTrafficObserver(std::shared_ptr<ITrafficObserver> observer);

    IRalvoPtr Device() const { return device_; }
    // The session's transport, or null.
    ICommunicationInterfacePtr Transport() const;
    // Read by windows while the link thread polls.
    uint8_t Features() const { return features_.load(); }
    const TRalvoInfo& Info() const { return info_; }
    const QString& SerialNumber() const { return serialNumber_; }
    const QString& TemperatureText() const { return temperatureText_; }

private:
    // The module's counts as the panels show them.
    int Inputs() const;
    int Outputs() const;
    bool DoLoad(const std::function<void()>& attach);
    void LoadModuleInfo();
    void LoadOutputSettings();
    void LoadCounters();
    void LoadNames(bool outputs);

    // The stack holds the device (and the transport); the device only points back.
    ITesselStackPtr stack_;
    IRalvoPtr device_;
    bool sharedStack_ = false;
    IRalvoPanelHost* host_ = nullptr;
    std::atomic<uint8_t> features_{0xFF};
    uint8_t roundError_ = 0;
    TModuleValues values_;
    TRalvoInfo info_;
    QString serialNumber_;
    QString temperatureText_ = QStringLiteral("!");
    TCommErrorHandler onCommError_;
    TSessionActionHandler onPanelAction_;
    std::shared_ptr<ITrafficObserver> trafficObserver_;
};
