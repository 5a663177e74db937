#pragma once
// "Monitor komunikace": the frames of a module's line as they come, one row
// each, with faults in red. The window only shows; what the line did is
// decoded by the core's frame table as the stack reports it to Observer().

#include "u_TrafficModel.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;
class TTrafficCollector;

class TfTrafficMonitor : public QWidget {
public:
    explicit TfTrafficMonitor(QWidget* parent = nullptr);
    ~TfTrafficMonitor() override;

    // What the link's stack reports to while the window is open.
    std::shared_ptr<ITrafficObserver> Observer() const;
    TTrafficModel& Model() { return *model_; }
    // Hands the lines reported so far to the window now (tests, a closing link).
    void FlushNow();

    // Writes the rows shown to fileName, whole or not at all; false with reason.
    bool SaveTo(const QString& fileName, QString* reason = nullptr);
    // The selected rows as text (what Kopírovat puts on the clipboard).
    QString SelectedText() const;
    // Lines that came while paused and wait for the pause to end.
    size_t HeldLines() const { return held_.size(); }
    // Called when the user closes the window (before it goes).
    void SetOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    QPushButton* btnPause = nullptr;
    QPushButton* btnClear = nullptr;
    QCheckBox* cbRequests = nullptr;
    QCheckBox* cbAnswers = nullptr;
    QCheckBox* cbAutoMessages = nullptr;
    QCheckBox* cbFaults = nullptr;
    QPushButton* btnCopy = nullptr;
    QPushButton* btnSave = nullptr;
    QLabel* lblCount = nullptr;
    QTableView* tvLines = nullptr;

    void PauseClick(bool paused);
    void ClearClick();
    void CopyClick();
    void SaveClick();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void Receive(std::vector<TTrafficLine>&& lines);
    void FilterChanged();
    void UpdateCount();

    std::unique_ptr<TTrafficModel> model_;
    std::shared_ptr<TTrafficCollector> collector_;
    std::vector<TTrafficLine> held_; // while paused
    std::function<void()> onClose_;
};
