#pragma once
// The panels of one device window: one list of input panels and one of output
// panels, display options passed to all of them, their actions forwarded to one
// receiver, and the grid they are laid out in (inputs in columns on the left,
// outputs in columns to their right, all panels of one size).

#include "u_Eventer.h"
#include "u_Ralvo.h"
#include "ufrmRPanelA.h"
#include "ufrmRPanelBase.h"

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVector>
#include <algorithm>
#include <cstdint>

class QScrollArea;
class QWidget;

class TRPanelList {
public:
    using TActionHandler = TMethodPtr<TRPanelList*, TfrmRPanelBase*, uint8_t, uint8_t>;

    // Counts beyond the module limits (kMaxInputs, kMaxOutputs) are taken as
    // those; this is the larger of the two.
    static constexpr int kMaxPanels = std::max(kMaxInputs, kMaxOutputs);

    explicit TRPanelList(QWidget* parent);
    ~TRPanelList();
    TRPanelList(const TRPanelList&) = delete;
    TRPanelList& operator=(const TRPanelList&) = delete;

    // Discards all panels and creates `inputs` + `outputs` new, hidden ones.
    void SetCount(int inputs, int outputs);
    int InputCount() const { return int(inputs_.size()); }
    int OutputCount() const { return int(outputs_.size()); }
    // nullptr when the index is out of range.
    TfrmRPanelBase* Input(int i) const;
    TfrmRPanelBase* Output(int i) const;

    void SetShowNumbers(bool on);
    void SetAutoUpdate(bool on);
    void SetPredictClick(bool on);
    void SetKeepScroll(bool on) { keepScroll_ = on; }
    void SetHolder(QWidget* holder) { holder_ = holder; }
    void SetOnAction(const TActionHandler& handler) { onAction_ = handler; }
    template <class C>
    void SetOnAction(C* object, void (C::*method)(TRPanelList*, TfrmRPanelBase*, uint8_t, uint8_t)) {
        onAction_ = TActionHandler(object, method);
    }
    void SetInputCaption(QWidget* label) { inputCaption_ = label; }
    void SetOutputCaption(QWidget* label) { outputCaption_ = label; }
    void SetTopOffset(int value);
    void SetArea(int width, int height);
    void ShowAll(bool inputs, bool outputs);
    void Rearrange();

    // Plain options (used by the next SetCount or Rearrange).
    void SetGap(int gap) { gap_ = gap; }
    void SetRowGap(int gap) { rowGap_ = gap; }
    void SetHideWhileUpdating(bool on) { hideWhileUpdating_ = on; }
    void SetPanelClass(TPanelClass cls) {
        panelClass_ = cls ? cls : &TfrmRPanelBase::CreateIndexed<TfrmRPanelA>;
    }
    void SetFixedGrid(bool on) { fixedGrid_ = on; }
    // Stored for new panels and passed to the existing ones.
    void SetFahrenheit(bool on);

    QWidget* Parent() const { return parent_; }
    int AreaWidth() const { return areaWidth_; }
    int AreaHeight() const { return areaHeight_; }
    int Gap() const { return gap_; }
    int RowGap() const { return rowGap_; }
    bool ShowNumbers() const { return showNumbers_; }
    bool AutoUpdate() const { return autoUpdate_; }
    bool PredictClick() const { return predictClick_; }
    bool KeepScroll() const { return keepScroll_; }
    bool FixedGrid() const { return fixedGrid_; }
    bool Fahrenheit() const { return fahrenheit_; }
    int InputColumns() const { return inputColumns_; }
    int OutputColumns() const { return outputColumns_; }
    int TopOffset() const { return topOffset_; }

    // What the device session feeds in while it loads and polls the module.
    // `index` is zero-based; an index out of range is ignored.
    void SetInputName(int index, const QString& name, bool inverted, bool hidden);
    void SetOutputName(int index, const QString& name, bool inverted, bool hidden);
    void SetOutputConfig(int index, const TRalvoOutputMode& mode);
    // The module's one-byte output mode, decoded first.
    void SetOutputModeByte(int index, uint8_t mode);
    void SetThermostat(int index, const TRalvoThermostatSettings& settings);
    void SetPulseTime(int index, float seconds);
    void SetCounterMode(int index, uint8_t mode); // 0 none, 1 rising, 2 falling, 3 both
    void SetCounter(int index, int32_t value);
    void SetInputState(int index, bool on);
    void SetOutputState(int index, bool on);
    // Without names there are no hidden flags either: every panel of the group is shown.
    void InputNamesNotSupported();
    void OutputNamesNotSupported();
    // Carries out collected look updates and lays the grid out.
    void FinishLoad();
    // The temperature text in the list's unit ("21.5°C" or "70.7°F").
    QString FormatTemperature(float celsius) const;

    // The grid arithmetic, for whoever needs to predict the layout.
    struct TRows {
        int rows = 0, a = 0, b = 0;
    };
    TRows Rows(int a, int b) const;
    QSize PanelSize(int a, int b) const;
    QSize ClampedPanelSize(int a, int b) const;
    QSize NeededArea(int a, int b) const;
    // Picks InputColumns and OutputColumns for the current visible panels and area.
    void ChooseColumns();
    int VisibleInputs() const;
    int VisibleOutputs() const;
    QSize AvailableArea() const { return {areaWidth_, areaHeight_ - topOffset_}; }

private:
    bool BeginUpdate();
    void EndUpdate();
    void PlaceHolder();
    void UpdateScrollExtent();
    QScrollArea* ScrollingParent() const;
    void ClearPanels();
    void PanelAction(TfrmRPanelBase* sender, uint8_t action, uint8_t param);
    TfrmRPanelBase* MakePanel(int index, uint8_t kind);

    QVector<QPointer<TfrmRPanelBase>> inputs_;
    QVector<QPointer<TfrmRPanelBase>> outputs_;
    QPointer<QWidget> parent_;
    int areaWidth_ = 0, areaHeight_ = 0;
    int gap_ = 5;
    int rowGap_ = 4;
    bool hideWhileUpdating_ = true;
    bool showNumbers_ = false;
    TPanelClass panelClass_ = &TfrmRPanelBase::CreateIndexed<TfrmRPanelA>;
    bool autoUpdate_ = true;
    bool predictClick_ = false;
    bool keepScroll_ = true;
    QPointer<QWidget> holder_;
    bool fixedGrid_ = false;
    int inputColumns_ = 0, outputColumns_ = 0;
    TActionHandler onAction_;
    int topOffset_ = 0;
    QPointer<QWidget> outputCaption_, inputCaption_;
    bool fahrenheit_ = false;

    int savedScroll_ = 0;
    int dispatching_ = 0; // > 0 while a panel action is being delivered
};
