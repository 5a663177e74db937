#pragma once
// A single-line numeric edit with an up-down button pair inside its right edge.
// Typing is limited to what a number needs; arrows and page keys step the value.
// The value itself (and the stepping) belongs to the derived edits.

#include <QLineEdit>
#include <QString>

class QToolButton;

class TMyCustomNumEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(bool UpDownEnable READ UpDownEnable WRITE SetUpDownEnable)
    Q_PROPERTY(QString ShowName READ ShowName WRITE SetShowName)
    Q_PROPERTY(bool AutoCorrect READ AutoCorrect WRITE SetAutoCorrect)
    Q_PROPERTY(bool FailureBeep READ FailureBeep WRITE SetFailureBeep)
    Q_PROPERTY(bool EditorEnabled READ EditorEnabled WRITE SetEditorEnabled)
    Q_PROPERTY(bool Colored READ Colored WRITE SetColored)
public:
    explicit TMyCustomNumEdit(QWidget* parent = nullptr);

    bool UpDownEnable() const { return upDownEnable_; }
    void SetUpDownEnable(bool on);
    QString ShowName() const { return showName_; }
    void SetShowName(const QString& name) { showName_ = name; }
    bool AutoCorrect() const { return autoCorrect_; }
    void SetAutoCorrect(bool on) { autoCorrect_ = on; }
    bool FailureBeep() const { return failureBeep_; }
    void SetFailureBeep(bool on) { failureBeep_ = on; }
    bool EditorEnabled() const { return editorEnabled_; }
    void SetEditorEnabled(bool on);
    bool Colored() const { return colored_; }
    void SetColored(bool on);

    // The range of the up-down pair: −100 … 100 when enabled, 0 … 0 when not.
    int UpDownMin() const { return upDownEnable_ ? -100 : 0; }
    int UpDownMax() const { return upDownEnable_ ? 100 : 0; }
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

    virtual void Step(bool down, bool page) = 0;
    virtual void UpdateText();
    virtual bool Validate();

signals:
    // The edit wrote a new text for its value.
    void OnChangeText();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    // Sets the text (and colour for `value` when Colored) and tells OnChangeText.
    void WriteText(const QString& text, double value);
    // The value the text holds, in the user's notation; false when it is none.
    bool ParseText(const QString& text, double& value) const;
    // Whether Ctrl was held for the step being made.
    bool StepCtrl() const { return stepCtrl_; }
    // Numeric-pad "+": the value loses its sign.
    virtual void AbsoluteValue();
    // Steps by mouse also move the focus into the edit.
    void ButtonStep(bool down);
    // A failed check: message, beep when asked, focus back with the text selected.
    void ReportOutOfRange(double minValue, double maxValue);

private:
    void PlaceButtons();

    bool upDownEnable_ = true;
    QString showName_ = QStringLiteral("Hodnota");
    bool autoCorrect_ = true;
    bool failureBeep_ = false;
    bool editorEnabled_ = true;
    bool colored_ = true;
    bool validating_ = false;
    bool stepCtrl_ = false;
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
};
