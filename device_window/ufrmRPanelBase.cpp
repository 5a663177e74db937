/*
 * Keeps everything a panel knows about one input or output and feeds values into it; here the
 * setters only store, so a subclass overrides them to redraw. DoAction may first predict the state
 * a button will cause, then reports the action to the single handler. SetOutputConfig and
 * SetThermostat decode their records through the virtual setters, so a subclass that overrides
 * those setters sees the decoded values as well. FormatTemperature is a static helper that turns a
 * Celsius value into display text.
 */
#include "ufrmRPanelBase.h"

#include "u_UiHelpers.h"

#include <QLocale>
#include <cmath>

// Auto-fill with a white window colour gives the panel an opaque white background before any
// subclass paints on it.
TfrmRPanelBase::TfrmRPanelBase(QWidget* owner) : QFrame(owner) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    resize(353, 81);
}

TfrmRPanelBase::~TfrmRPanelBase() = default;

void TfrmRPanelBase::SetPulseTime(float seconds) {
    pulseTime_ = seconds;
}
void TfrmRPanelBase::SetFahrenheit(bool on) {
    fahrenheit_ = on;
}
void TfrmRPanelBase::SetTempX(float value) {
    tempX_ = value;
}
void TfrmRPanelBase::SetTempY(float value) {
    tempY_ = value;
}
void TfrmRPanelBase::SetInverted(bool on) {
    inverted_ = on;
}
// The raw state XOR the inversion flag: state_ 1 with inverted_ true reads as logically off.
bool TfrmRPanelBase::GetLogicalState() {
    return GetState() != inverted_;
}
// The reverse of GetLogicalState: asking for on while inverted_ is true stores state value 0.
void TfrmRPanelBase::SetLogicalState(bool on) {
    SetState(on != inverted_);
}

// With predictClick_ set, the state changes before the handler runs, so the panel shows the
// expected result at once. A pulse sets 1 for polarity 1 and 0 for polarity 2, and leaves the
// state unchanged for any other polarity. Name and state-indicator actions change nothing. The
// handler is called in every case.
void TfrmRPanelBase::DoAction(uint8_t action, uint8_t param) {
    if (predictClick_) {
        switch (action) {
        case paOn:
            SetStateValue(1);
            break;
        case paOff:
            SetStateValue(0);
            break;
        case paPulse:
            if (pulsePolarity_ == 1)
                SetStateValue(1);
            else if (pulsePolarity_ == 2)
                SetStateValue(0);
            break;
        default:
            break;
        }
    }
    if (onAction_) onAction_(this, action, param);
}

// Only the value 1 counts as on; any other stored value, such as 2, reads as off.
bool TfrmRPanelBase::GetState() const {
    return state_ == 1;
}
void TfrmRPanelBase::SetAutoUpdate(bool on) {
    autoUpdate_ = on;
}

void TfrmRPanelBase::SetHidden(bool on) {
    hidden_ = on;
    SetWidgetShown(this, !on);
}

void TfrmRPanelBase::SetIndex(int index) {
    index_ = index;
}
void TfrmRPanelBase::SetCounterMode(uint8_t mode) {
    counterMode_ = mode;
}
void TfrmRPanelBase::SetCounter(int32_t value) {
    counter_ = value;
}
void TfrmRPanelBase::SetOnAction(const TPanelActionHandler& handler) {
    onAction_ = handler;
}
void TfrmRPanelBase::SetOutputMode(uint8_t mode) {
    outputMode_ = mode;
}
void TfrmRPanelBase::SetPulsePolarity(uint8_t polarity) {
    pulsePolarity_ = polarity;
}
void TfrmRPanelBase::SetStateValue(uint8_t state) {
    state_ = state;
}
void TfrmRPanelBase::SetKind(uint8_t kind) {
    kind_ = kind;
}
void TfrmRPanelBase::SetPredictClick(bool on) {
    predictClick_ = on;
}
void TfrmRPanelBase::SetState(bool on) {
    SetStateValue(on ? 1 : 0);
}
void TfrmRPanelBase::SetShowNumber(bool on) {
    showNumber_ = on;
}
// These are empty here; a subclass with a look gives them content.
void TfrmRPanelBase::Arrange() {}
void TfrmRPanelBase::FlushUpdate(bool) {}

// record[0] is the automatic flag and record[1] the mode. Manual mode 0 gives output mode 0.
// Manual modes 2 and 3 give output mode 1 with pulse polarity 1 or 2. Automatic mode 1 gives
// output mode 2. Every other combination leaves the output mode and polarity as they were.
// Example: {0, 3, …} gives output mode 1 with polarity 2.
void TfrmRPanelBase::SetOutputConfig(const TOutputConfig& record) {
    outputConfig_ = record;
    const uint8_t automatic = record[0];
    const uint8_t mode = record[1];
    if (automatic == 0) {
        if (mode == 0) {
            SetOutputMode(0);
        } else if (mode == 2) {
            SetOutputMode(1);
            SetPulsePolarity(1);
        } else if (mode == 3) {
            SetOutputMode(1);
            SetPulsePolarity(2);
        }
    } else if (mode == 1) {
        SetOutputMode(2);
    }
}

void TfrmRPanelBase::SetThermostat(const TThermostatRecord& record) {
    thermostat_ = record;
    SetTempX(record.Upper);
    SetTempY(record.Lower);
}

// Fahrenheit is computed from Celsius: 21.5 → 21.5·9/5+32 = 70.7. The text has one decimal in the
// system locale without group separators, so 1234.5 does not become "1,234.5".
QString TfrmRPanelBase::FormatTemperature(float celsius, bool fahrenheit) {
    double v = celsius;
    if (fahrenheit) v = v * 9.0 / 5.0 + 32.0;
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    // A broken value must not turn into "nan°C" or a 40-digit text.
    if (!std::isfinite(v) || std::fabs(v) >= 1e6)
        return QStringLiteral("?") + (fahrenheit ? QStringLiteral("°F") : QStringLiteral("°C"));
    return loc.toString(v, 'f', 1) + (fahrenheit ? QStringLiteral("°F") : QStringLiteral("°C"));
}
