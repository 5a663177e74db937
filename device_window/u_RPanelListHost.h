#pragma once
// Connects a device session to a window's panel list and progress window: the
// session's loads and polls become panel updates, and the panels' gestures
// become session actions.

#include "u_RPanelList.h"
#include "u_RalvoAgreg.h"

#include <QPointer>
#include <functional>

class TRPanelListHost : public IRalvoPanelHost {
public:
    // (output number, action, phase) of a gesture on an output panel.
    using TAction = std::function<void(int, uint8_t, uint8_t)>;
    // `owner` is the window the progress window belongs to (may be null).
    // Attached to a session on this thread: the host is its panel host and
    // the panels' gestures go to it.
    TRPanelListHost(TRalvoAgreg& session, TRPanelList& list, QWidget* owner = nullptr);
    // For a session elsewhere (a link thread): the gestures go to onAction.
    TRPanelListHost(TRPanelList& list, QWidget* owner, TAction onAction);
    ~TRPanelListHost() override;

    void BeginLoad() override;
    void EndLoad() override;
    void ShowInfo(const QString& caption, const QString& text) override;
    void SetInfoText(const QString& text) override;
    void HideInfo() override;
    void SetCount(int inputs, int outputs) override { list_.SetCount(inputs, outputs); }
    void SetOutputName(int i, const QString& name, bool inverted, bool hidden) override {
        list_.SetOutputName(i, name, inverted, hidden);
    }
    void SetInputName(int i, const QString& name, bool inverted, bool hidden) override {
        list_.SetInputName(i, name, inverted, hidden);
    }
    void SetOutputMode(int i, uint8_t modeByte) override { list_.SetOutputModeByte(i, modeByte); }
    void SetThermostat(int i, const TRalvoThermostatSettings& s) override { list_.SetThermostat(i, s); }
    void SetPulseTime(int i, float seconds) override { list_.SetPulseTime(i, seconds); }
    void SetCounterMode(int i, uint8_t mode) override { list_.SetCounterMode(i, mode); }
    void SetCounter(int i, uint32_t value) override { list_.SetCounter(i, int32_t(value)); }
    void SetInputState(int i, bool on) override { list_.SetInputState(i, on); }
    void SetOutputState(int i, bool on) override { list_.SetOutputState(i, on); }
    void InputNamesNotSupported() override { list_.InputNamesNotSupported(); }
    void OutputNamesNotSupported() override { list_.OutputNamesNotSupported(); }
    void FinishLoad() override { list_.FinishLoad(); }
    QString FormatTemperature(float celsius) override { return list_.FormatTemperature(celsius); }

    // The panels the session feeds; the settings dialogs change them directly.
    TRPanelList& PanelList() const { return list_; }

private:
    void OnPanelAction(TRPanelList* list, TfrmRPanelBase* panel, uint8_t action, uint8_t param);

    TRalvoAgreg* session_ = nullptr;
    TRPanelList& list_;
    QPointer<QWidget> owner_;
    TAction onAction_;
    QString caption_;
    bool cursorSet_ = false;
    bool wasVisible_ = false;
};
