#pragma once
// The window of the configuration exchange with Ethernet modules (the exchange
// itself is TEthExchange): a small tool window shows its steps, and the same
// window serves as a notice box with an OK button and an optional count-down.
//
// Threading: each exchange call starts the operation on a worker thread of its
// own and waits for it in a local event loop, so the window (and the program)
// keeps painting and taking clicks; the call returns its result as before.
// Captions, progress and questions come from the worker as queued calls (a
// question blocks the worker until the user has answered on this thread). The
// fields below are handed to the engine when a call starts and read back when
// it ends; only the worker touches the engine meanwhile. Callers must not start
// a second call on the same window while one runs (it is refused).
// Closing the window during an operation cancels it: the window hides, the
// engine's waits end at once, the operation gives up as if nothing answered,
// and the window frees itself only once the operation has returned.

#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "u_DataManager.h"
#include "u_EthExchange.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TMySocket;

// The result images of the notice window (0 information, 1 warning, 2 error,
// 3 question, 4 failure, 5 success); other indexes give no picture.
QPixmap NoticeImage(int index, const QWidget* widget);

class TfDataSender : public QWidget {
    Q_OBJECT
public:
    // port 0 means DefaultConfigPort; the manager is not owned and may be absent.
    TfDataSender(QWidget* owner, uint16_t port, TDataManager* manager);
    ~TfDataSender() override;

    TDataManager* Manager = nullptr;
    QString TargetIP;
    uint16_t Port = DefaultConfigPort;
    QString MAC;
    QString FoundIP;
    int Timeout = 3500; // ms
    bool Answered = false;
    int RecordsTotal = 0;
    int RecordsDone = 0;
    int CountDown = 0;
    QString ButtonText;

    // The engine's socket, for use between calls only.
    TMySocket& Socket() { return engine_->Socket(); }
    // The user closed the window during an exchange: every operation now gives up at once.
    bool Cancelled() const { return closing_; }
    // The engine's wait slices that ran to their end (for tests of the time-outs).
    int WaitCycles() const { return engine_->WaitCycles(); }

    // Controls, public so that tests look at what a user sees.
    QLabel* lblCaption = nullptr;
    QProgressBar* aniSearch = nullptr; // busy indicator while searching
    QProgressBar* pbProgress = nullptr;
    QLabel* imgResult = nullptr;
    QPushButton* cmdOK = nullptr;
    QTimer* timCountDown = nullptr;
    int ResultImage() const { return resultImage_; }

    void SetCaption(const QString& text);
    void SetProgress(int percent);
    void PrepareSearch();
    void PrepareTransfer(const QString& ip = {});
    void CloseSocket();

    // The module's address (sender of the answer) for the MAC; ip empty when none answered.
    bool SearchByMAC(const QString& mac, const QString& caption, QString& ip, bool keepSocket = false);
    // The MAC of the module answering at ip (or TargetIP); mac empty when none answered.
    bool SearchByIP(const QString& ip, const QString& caption, QString& mac, bool keepSocket = false);
    // Broadcast searches for about 13 s until the module with the MAC answers.
    bool WaitForMAC(const QString& mac, const QString& caption, QString& ip);

    bool QueryRecord(TDataPacket* packet, bool waitAnswer, bool showProgress);
    bool SendRecord(TDataPacket* packet, bool waitAnswer, bool showProgress);
    // Setup records read (Loaded) / set-answers counted.
    int ReadSetupRecords();
    int WriteSetupRecords(bool onlyLoaded);

    // mask: network order; 0 when the record has no host-bit count.
    bool ReadIPSettings(QString& ip, QString& gateway, uint32_t& mask);
    bool SetIP(const QString& target, const QString& newIP, bool skipQuery, bool waitAnswer, uint32_t mask,
               const QString& gateway);
    // Gives the module with the MAC the address newIP, through a temporary
    // static ARP entry when its present address cannot be reached.
    bool AssignIPToMAC(const QString& mac, const QString& newIP, uint32_t mask, const QString& gateway);
    // Why the static ARP entry of the last AssignIPToMAC could not be made (the
    // ARP manager's message); empty when it was made or not needed.
    QString ARPError;

    // iconFlag is a message-box icon flag (mbIcon…); seconds ≥ 1 counts down and then presses OK.
    void ShowNotice(const QString& text, const QString& buttonText, bool modal, unsigned iconFlag,
                    int seconds);
    // Creates a window (port 0, no manager) when none is given; returns it
    // (null once a modal notice has closed it).
    static TfDataSender* ShowNotice(TfDataSender* window, const QString& text, const QString& buttonText,
                                    bool modal, unsigned iconFlag, int seconds);

public slots:
    void timCountDownTimer();
    void cmdOKClick();

protected:
    // A yes/no question; tests answer it without a dialog.
    virtual QMessageBox::StandardButton Question(const QString& text, unsigned flags, const QString& caption);
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override; // Escape closes, which cancels an exchange

private:
    class TOperation;
    struct TQuestion;
    // Runs op(engine) on a worker thread and waits for it in a local event loop;
    // failed when the window is closing or busy. Errors of the operation are raised here.
    template <class R> R Run(R failed, const std::function<R(TEthExchange&)>& op);
    // Runs fn on this window's thread: at once when called there, else queued.
    void OnOwnThread(std::function<void()> fn);
    void PushFields();
    void PullFields();
    void ApplyView(TEthView view);
    bool AskFromWorker(const QString& text, unsigned flags, const QString& caption);
    void SetResultImage(int index);

    std::unique_ptr<TEthExchange> engine_;
    std::mutex questionLock_;             // guards question_
    std::shared_ptr<TQuestion> question_; // the question the worker waits on, if any
    int resultImage_ = 5;
    int operations_ = 0;   // operations under way
    bool closing_ = false; // closed during an operation: cancelled, freed after it
};
