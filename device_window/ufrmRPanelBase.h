#pragma once
// The panel of one digital input or output: everything the program knows about
// the point, the operations that feed values into it and the one action event.
// It draws nothing itself; TfrmRPanelA gives it a look.

#include "u_Eventer.h"
#include "u_Ralvo.h"

#include <QFrame>
#include <QString>
#include <cstdint>

class TfrmRPanelBase;

// Panel actions reported through OnAction(sender, action, param).
enum TPanelAction : uint8_t {
    paOn = 0,           // On button; param 0 = click, 1 = right button pressed
    paOff = 1,          // Off button; param as for paOn
    paPulse = 2,        // pulse button; param 0
    paNameDblClick = 3, // double click on the name; param 2
    paStateClick = 4,   // mouse released over the state indicator; param 0
};

using TPanelActionHandler = TMethodPtr<TfrmRPanelBase*, uint8_t, uint8_t>;

// The decoded output mode: [0] Automatic, [1] Mode, [2] ThermoAction, [3] Tendency.
using TOutputConfig = TRalvoOutputMode;
// The thermostat record: F0 carried, F1 = Action, F2 = Tendency, F3 carried,
// Upper = TempX, Lower = TempY, Time, E = ErrorAction.
using TThermostatRecord = TRalvoThermostatSettings;

class TfrmRPanelBase : public QFrame {
    Q_OBJECT
public:
    explicit TfrmRPanelBase(QWidget* owner = nullptr);
    ~TfrmRPanelBase() override;

    // The owner's constructor, then SetIndex with the virtual dispatch of the real class.
    template <class T> static TfrmRPanelBase* CreateIndexed(QWidget* owner, int index) {
        TfrmRPanelBase* p = new T(owner);
        p->SetIndex(index);
        return p;
    }

    virtual void SetPulseTime(float seconds);
    virtual void SetFahrenheit(bool on);
    virtual void SetTempX(float value);
    virtual void SetTempY(float value);
    virtual void SetInverted(bool on);
    virtual bool GetLogicalState();
    virtual void SetLogicalState(bool on);
    virtual void DoAction(uint8_t action, uint8_t param);
    virtual QString GetCaption() const = 0;
    virtual bool GetState() const;
    virtual void SetAutoUpdate(bool on);
    virtual void SetHidden(bool on);
    virtual void SetIndex(int index);
    virtual void SetCounterMode(uint8_t mode);
    virtual void SetCounter(int32_t value);
    virtual void SetCaption(const QString& name) = 0;
    virtual void SetOnAction(const TPanelActionHandler& handler);
    virtual void SetOutputMode(uint8_t mode);
    virtual void SetPulsePolarity(uint8_t polarity);
    virtual void SetStateValue(uint8_t state);
    virtual void SetKind(uint8_t kind);
    virtual void SetPredictClick(bool on);
    virtual void SetState(bool on);
    virtual void SetShowNumber(bool on);
    virtual void Arrange();
    virtual void FlushUpdate(bool onlyPending);
    virtual void SetOutputConfig(const TOutputConfig& record);
    virtual void SetThermostat(const TThermostatRecord& record);

    float TempX() const { return tempX_; }
    float TempY() const { return tempY_; }
    uint8_t State() const { return state_; }
    uint8_t Kind() const { return kind_; }
    uint8_t CounterMode() const { return counterMode_; }
    int Index() const { return index_; }
    uint8_t PulsePolarity() const { return pulsePolarity_; }
    uint8_t OutputMode() const { return outputMode_; }
    bool PredictClick() const { return predictClick_; }
    bool Hidden() const { return hidden_; }
    int32_t Counter() const { return counter_; }
    bool ShowNumber() const { return showNumber_; }
    bool AutoUpdate() const { return autoUpdate_; }
    bool Inverted() const { return inverted_; }
    const TOutputConfig& OutputConfig() const { return outputConfig_; }
    const TThermostatRecord& Thermostat() const { return thermostat_; }
    bool Fahrenheit() const { return fahrenheit_; }
    float PulseTime() const { return pulseTime_; }

    // "21.5°C"; with `fahrenheit` the value is shown converted, "70.7°F".
    static QString FormatTemperature(float celsius, bool fahrenheit);

protected:
    float tempY_ = 0;
    float tempX_ = 0;
    uint8_t state_ = 0;
    uint8_t kind_ = 0;
    uint8_t counterMode_ = 0;
    TPanelActionHandler onAction_;
    int index_ = 0;
    uint8_t pulsePolarity_ = 0;
    uint8_t outputMode_ = 0;
    bool predictClick_ = false;
    bool hidden_ = false;
    int32_t counter_ = 0;
    bool showNumber_ = false;
    bool autoUpdate_ = false;
    bool inverted_ = false;
    TOutputConfig outputConfig_{};
    TThermostatRecord thermostat_{};
    bool fahrenheit_ = false;
    float pulseTime_ = 0;
};

// The class of panels a panel list creates: a function that makes one.
using TPanelClass = TfrmRPanelBase* (*)(QWidget* owner, int index);
