#pragma once
// The panel the device window shows for one input or output: state indicator,
// number and name, and on the right the counter with its edge symbol or the
// output's On/Off buttons, pulse button or thermostat limits. Fonts and
// proportions follow the size the panel list gives it.

#include "ufrmRPanelBase.h"

#include <QColor>

class QLabel;
class TFlatButton;
class TPanelShape;
class TPanelBox;
class TPanelPaintBox;

class TfrmRPanelA : public TfrmRPanelBase {
    Q_OBJECT
public:
    explicit TfrmRPanelA(QWidget* owner = nullptr);
    ~TfrmRPanelA() override;

    void SetPulseTime(float seconds) override;
    void SetFahrenheit(bool on) override;
    void SetTempX(float value) override;
    void SetTempY(float value) override;
    void SetInverted(bool on) override;
    void DoAction(uint8_t action, uint8_t param) override;
    QString GetCaption() const override;
    void SetCaption(const QString& name) override;
    void SetHidden(bool on) override;
    void SetIndex(int index) override;
    void SetCounterMode(uint8_t mode) override;
    void SetCounter(int32_t value) override;
    void SetOutputMode(uint8_t mode) override;
    void SetPulsePolarity(uint8_t polarity) override;
    void SetStateValue(uint8_t state) override;
    void SetKind(uint8_t kind) override;
    void SetShowNumber(bool on) override;
    void SetAutoUpdate(bool on) override;
    void Arrange() override;
    void FlushUpdate(bool onlyPending) override;
    void SetOutputConfig(const TOutputConfig& record) override;
    void SetThermostat(const TThermostatRecord& record) override;

    // Names longer than this are cut; the module stores 20 characters.
    static constexpr int kMaxNameLength = 64;
    // Pixels kept free between the name and the state indicator.
    static constexpr int kNameGap = 3;

    // The name font size the last Arrange chose (before shrinking to fit).
    int NameFontMax() const { return nameFontMax_; }
    // Colours the look update gave the frame (for whoever draws around it).
    QColor FrameColor() const { return frameColor_; }

    // Colours of the panel's look.
    static const QColor kInputBack, kOutputBack, kInputName, kOutputName, kActive, kInactive, kSymbol,
        kPulseSymbol;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RequestUpdate(bool full);
    void LookUpdate(bool full);
    void ArrangeControls();
    void UpdateTempCaptions();
    void sbOnClick();
    void sbOffClick();
    void sbPulsClick();
    bool ThermoSymbolShown() const;
    void PaintInput(class QPainter& p, const QWidget* box) const;
    void PaintPulse(class QPainter& p, const QWidget* box) const;
    void PaintTermo(class QPainter& p, const QWidget* box) const;

    bool updatePending_ = false;
    bool updatePendingFull_ = false;
    int nameFontMax_ = 0;
    QColor frameColor_;
    QString name_;              // the whole name; lblName may show it shortened with "…"
    bool numberWanted_ = false; // what the last Arrange decided for lblNumber

    TPanelShape* shpState = nullptr;
    QLabel* lblNumber = nullptr;
    QLabel* lblName = nullptr;
    QWidget* pnlCtrl = nullptr;
    QWidget* pnlInput = nullptr;
    QLabel* lblICount = nullptr;
    TPanelPaintBox* pbInput = nullptr;
    QWidget* pnlOutput = nullptr;
    TPanelBox* pnlOn = nullptr;
    TFlatButton* sbOn = nullptr;
    TPanelBox* pnlOff = nullptr;
    TFlatButton* sbOff = nullptr;
    TPanelBox* pnlPuls = nullptr;
    TPanelPaintBox* pbPuls = nullptr;
    TFlatButton* sbPuls = nullptr;
    QWidget* pnlTermo = nullptr;
    TPanelPaintBox* pbTermo = nullptr;
    QWidget* Panel3 = nullptr;
    TPanelBox* pnlTempX = nullptr;
    TPanelBox* pnlTempY = nullptr;
};
