/*
 * Shows the progress and the notices of the Ethernet configuration exchange, and runs each
 * TEthExchange operation on a worker thread through Run. Run copies the window's public fields
 * into the engine, runs the call, and copies them back, whether it returns or throws. The engine's
 * captions, progress and views from the worker are queued onto the window's thread. Its questions
 * block the worker until the window answers them, or until a close answers no. Only one operation
 * runs at a time. A close during one cancels the engine and hides the window, which is deleted
 * once the operation has returned.
 */
#include "uf_DataSender.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>

#include "u_Language.h"
#include "u_MySocket.h"
#include "u_OffThread.h"
#include "u_UiHelpers.h"

// Marks an operation under way for its length. A window closed meanwhile is freed
// once the operation has returned, never under the loop that waits for it.
class TfDataSender::TOperation {
public:
    // The count lets Run refuse a second operation and lets closeEvent know that one is under way.
    explicit TOperation(TfDataSender& w) : w_(w) { ++w_.operations_; }
    // Deletes only when the last running operation ends after closeEvent ignored a close;
    // deleteLater leaves the actual free to the event loop.
    ~TOperation() {
        if (--w_.operations_ == 0 && w_.closing_ && w_.testAttribute(Qt::WA_DeleteOnClose)) w_.deleteLater();
    }
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;

private:
    TfDataSender& w_;
};

// A question of the worker: asked on the window's thread, answered back to the
// worker, which waits on the condition until then or until the window closes.
struct TfDataSender::TQuestion {
    std::mutex lock; // guards done and yes
    std::condition_variable answered;
    bool done = false;
    bool yes = false;

    // The first answer wins: if closeEvent has already answered no, the message box's later answer
    // is dropped, and the other way round. The notify comes after the lock is released.
    void Answer(bool value) {
        {
            std::lock_guard g(lock);
            if (done) return;
            done = true;
            yes = value;
        }
        answered.notify_all();
    }
};

// Port 0 becomes DefaultConfigPort here, so the engine and PushFields only ever see the resolved
// port.
TfDataSender::TfDataSender(QWidget* owner, uint16_t port, TDataManager* manager)
    : QWidget(owner, Qt::Tool), Manager(manager), Port(port == 0 ? DefaultConfigPort : port) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("fDataSender"));
    setWindowTitle(GetConst(QStringLiteral("Komunikace"), QStringLiteral("Komunikace...")));
    setStyleSheet(
        QStringLiteral("TfDataSender { background: rgb(0,74,0); } QLabel { color: rgb(193,223,193); }"));

    lblCaption = new QLabel(this);
    lblCaption->setWordWrap(true);
    lblCaption->setMinimumWidth(320);
    aniSearch = new QProgressBar(this);
    aniSearch->setRange(0, 0); // a moving bar while nothing can be counted
    aniSearch->setTextVisible(false);
    aniSearch->hide();
    pbProgress = new QProgressBar(this);
    pbProgress->setRange(0, 100);
    pbProgress->hide();
    imgResult = new QLabel(this);
    imgResult->hide();
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->hide();
    timCountDown = new QTimer(this);
    timCountDown->setInterval(1000);
    connect(timCountDown, &QTimer::timeout, this, &TfDataSender::timCountDownTimer);
    connect(cmdOK, &QPushButton::clicked, this, &TfDataSender::cmdOKClick);

    auto* row = new QHBoxLayout;
    row->addWidget(imgResult);
    row->addWidget(lblCaption, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(aniSearch);
    layout->addWidget(pbProgress);
    layout->addWidget(cmdOK, 0, Qt::AlignHCenter);

    engine_ = std::make_unique<TEthExchange>(Port, manager);
    // The engine calls these on its worker thread (or on this one between calls).
    engine_->OnCaption = [this](const QString& text) { OnOwnThread([this, text] { SetCaption(text); }); };
    engine_->OnProgress = [this](int percent) { OnOwnThread([this, percent] { SetProgress(percent); }); };
    engine_->OnView = [this](TEthView view) { OnOwnThread([this, view] { ApplyView(view); }); };
    // Unlike the other callbacks this one is not fire-and-forget: the worker needs the answer, so
    // AskFromWorker blocks it.
    engine_->OnQuestion = [this](const QString& text, unsigned flags, const QString& caption) {
        return AskFromWorker(text, flags, caption);
    };
    // Index 5 is the apply-button pixmap in NoticeImage's table.
    SetResultImage(5);
}

TfDataSender::~TfDataSender() {
    engine_->CloseSocket();
}

// Called on the window's thread (for example between operations), fn runs at once; otherwise it is
// queued, so updates keep their order.
void TfDataSender::OnOwnThread(std::function<void()> fn) {
    if (QThread::currentThread() == thread())
        fn();
    else // queued in order: all of them have run before the waiting loop sees the end
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// The window's public fields are what callers set and read; during an operation the engine works
// on its own copies. PullFields copies the same ten fields back.
void TfDataSender::PushFields() {
    TEthExchange& e = *engine_;
    e.Manager = Manager;
    e.TargetIP = TargetIP;
    e.Port = Port;
    e.MAC = MAC;
    e.FoundIP = FoundIP;
    e.Timeout = Timeout;
    e.Answered = Answered;
    e.RecordsTotal = RecordsTotal;
    e.RecordsDone = RecordsDone;
    e.ARPError = ARPError;
}

void TfDataSender::PullFields() {
    const TEthExchange& e = *engine_;
    Manager = e.Manager;
    TargetIP = e.TargetIP;
    Port = e.Port;
    MAC = e.MAC;
    FoundIP = e.FoundIP;
    Timeout = e.Timeout;
    Answered = e.Answered;
    RecordsTotal = e.RecordsTotal;
    RecordsDone = e.RecordsDone;
    ARPError = e.ARPError;
}

// Returns failed without touching the engine while closing or while another operation runs (for
// example one started from a notice's event loop). pull is declared after mark, so it is destroyed
// first: the fields come back before the operation count drops and a deleteLater is queued.
template <class R> R TfDataSender::Run(R failed, const std::function<R(TEthExchange&)>& op) {
    if (closing_ || operations_ > 0) return failed;
    TOperation mark(*this);
    PushFields();
    struct TPull {
        TfDataSender& w;
        ~TPull() { w.PullFields(); }
    } pull{*this};
    return RunOffThread([&] { return op(*engine_); });
}

// Runs on the worker thread.
bool TfDataSender::AskFromWorker(const QString& text, unsigned flags, const QString& caption) {
    auto q = std::make_shared<TQuestion>();
    {
        // Published before the window is asked, so that a close can answer it.
        std::lock_guard g(questionLock_);
        question_ = q;
    }
    QMetaObject::invokeMethod(
        this,
        [this, q, text, flags, caption] {
            // A window already closing answers no without showing the box; only the box's Yes
            // counts as yes.
            const bool yes = !closing_ && Question(text, flags, caption) == QMessageBox::Yes;
            q->Answer(yes);
        },
        Qt::QueuedConnection);
    bool yes;
    {
        std::unique_lock l(q->lock);
        // No time-out: only Answer ends the wait, called either from the queued box or from
        // closeEvent.
        q->answered.wait(l, [&] { return q->done; });
        yes = q->yes;
    }
    // Once the question is cleared, a later close finds no question to answer.
    std::lock_guard g(questionLock_);
    question_.reset();
    return yes;
}

void TfDataSender::SetCaption(const QString& text) {
    lblCaption->setText(text);
}

void TfDataSender::SetProgress(int percent) {
    // Out-of-range values are pinned to the bar's ends, e.g. 120 shows 100 and -5 shows 0.
    pbProgress->setValue(std::clamp(percent, 0, 100));
}

// The table holds six standard pixmaps: 0 information, 1 warning, 2 critical, 3 question, 4
// cancel, 5 apply. Any other index gives an empty pixmap, which clears the image.
QPixmap NoticeImage(int index, const QWidget* widget) {
    static const QStyle::StandardPixmap pixmaps[] = {
        QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning,  QStyle::SP_MessageBoxCritical,
        QStyle::SP_MessageBoxQuestion,    QStyle::SP_DialogCancelButton, QStyle::SP_DialogApplyButton};
    if (index < 0 || index >= int(std::size(pixmaps))) return {};
    return widget->style()->standardIcon(pixmaps[index]).pixmap(32, 32);
}

void TfDataSender::SetResultImage(int index) {
    resultImage_ = index;
    imgResult->setPixmap(NoticeImage(index, this));
}

// Search and Transfer set up the whole display; Searching and SearchEnded toggle only the busy bar
// and leave the percentage as it is.
void TfDataSender::ApplyView(TEthView view) {
    switch (view) {
    case TEthView::Search:
        aniSearch->show();
        pbProgress->hide();
        imgResult->hide();
        break;
    case TEthView::Transfer:
        aniSearch->hide();
        pbProgress->setValue(0);
        pbProgress->show();
        imgResult->show();
        break;
    case TEthView::Searching:
        aniSearch->show();
        break;
    case TEthView::SearchEnded:
        aniSearch->hide();
        break;
    }
}

// Runs directly on the caller's thread, not through Run, so it neither marks an operation nor
// checks for one.
void TfDataSender::PrepareSearch() {
    PushFields();
    engine_->PrepareSearch();
    PullFields();
}

void TfDataSender::PrepareTransfer(const QString& ip) {
    PushFields();
    engine_->PrepareTransfer(ip);
    PullFields();
}

void TfDataSender::CloseSocket() {
    engine_->CloseSocket();
}

// With no operation running, the default close applies, and WA_DeleteOnClose deletes the window.
void TfDataSender::closeEvent(QCloseEvent* e) {
    if (operations_ > 0) {
        // The worker ends promptly, and the window goes when the operation has returned.
        closing_ = true;
        engine_->Cancel();
        std::shared_ptr<TQuestion> q;
        {
            std::lock_guard g(questionLock_);
            q = question_;
        }
        if (q) q->Answer(false); // a question still open is answered no
        hide();
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
}

// Escape with no modifier goes through closeEvent, so during an operation it cancels the operation
// instead of closing at once.
void TfDataSender::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

QMessageBox::StandardButton TfDataSender::Question(const QString& text, unsigned flags,
                                                   const QString& caption) {
    return MsgBox(text, flags, caption, this);
}

bool TfDataSender::SearchByMAC(const QString& mac, const QString& caption, QString& ip, bool keepSocket) {
    // Cleared before Run, so a refused call leaves ip empty rather than stale.
    ip.clear();
    return Run<bool>(false, [&](TEthExchange& e) { return e.SearchByMAC(mac, caption, ip, keepSocket); });
}

bool TfDataSender::SearchByIP(const QString& ip, const QString& caption, QString& mac, bool keepSocket) {
    mac.clear();
    return Run<bool>(false, [&](TEthExchange& e) { return e.SearchByIP(ip, caption, mac, keepSocket); });
}

bool TfDataSender::WaitForMAC(const QString& mac, const QString& caption, QString& ip) {
    ip.clear();
    return Run<bool>(false, [&](TEthExchange& e) { return e.WaitForMAC(mac, caption, ip); });
}

bool TfDataSender::QueryRecord(TDataPacket* packet, bool waitAnswer, bool showProgress) {
    return Run<bool>(false, [&](TEthExchange& e) { return e.QueryRecord(packet, waitAnswer, showProgress); });
}

bool TfDataSender::SendRecord(TDataPacket* packet, bool waitAnswer, bool showProgress) {
    return Run<bool>(false, [&](TEthExchange& e) { return e.SendRecord(packet, waitAnswer, showProgress); });
}

int TfDataSender::ReadSetupRecords() {
    return Run<int>(0, [](TEthExchange& e) { return e.ReadSetupRecords(); });
}

int TfDataSender::WriteSetupRecords(bool onlyLoaded) {
    return Run<int>(0, [&](TEthExchange& e) { return e.WriteSetupRecords(onlyLoaded); });
}

bool TfDataSender::ReadIPSettings(QString& ip, QString& gateway, uint32_t& mask) {
    return Run<bool>(false, [&](TEthExchange& e) { return e.ReadIPSettings(ip, gateway, mask); });
}

bool TfDataSender::SetIP(const QString& target, const QString& newIP, bool skipQuery, bool waitAnswer,
                         uint32_t mask, const QString& gateway) {
    return Run<bool>(
        false, [&](TEthExchange& e) { return e.SetIP(target, newIP, skipQuery, waitAnswer, mask, gateway); });
}

bool TfDataSender::AssignIPToMAC(const QString& mac, const QString& newIP, uint32_t mask,
                                 const QString& gateway) {
    return Run<bool>(false, [&](TEthExchange& e) { return e.AssignIPToMAC(mac, newIP, mask, gateway); });
}

// iconFlag picks the image: 0 apply, 1 or 5 cancel, 16 critical, 32 question, 48 warning, 64
// information. Any other value keeps the previous image.
void TfDataSender::ShowNotice(const QString& text, const QString& buttonText, bool modal, unsigned iconFlag,
                              int seconds) {
    // A window the user closed during its exchange shows nothing more.
    if (closing_) return;
    SetCaption(text);
    aniSearch->hide();
    pbProgress->hide();
    imgResult->show();
    switch (iconFlag) {
    case 0:
        SetResultImage(5);
        break;
    case 1:
    case 5:
        SetResultImage(4);
        break;
    case 16:
        SetResultImage(2);
        break;
    case 32:
        SetResultImage(3);
        break;
    case 48:
        SetResultImage(1);
        break;
    case 64:
        SetResultImage(0);
        break;
    default:
        break;
    }
    ButtonText = buttonText;
    CountDown = seconds;
    // Below one second there is no countdown. With seconds 5 the button reads "OK [5]", and the
    // timer ticks once a second.
    if (seconds < 1) {
        timCountDown->stop();
        cmdOK->setText(buttonText);
    } else {
        cmdOK->setText(buttonText + QStringLiteral(" [") + QString::number(seconds) + QStringLiteral("]"));
        timCountDown->start();
    }
    cmdOK->show();
    // The window is hidden first because Qt applies a modality change only when the window is
    // shown again. The loop ends only when the window is destroyed, i.e. after a close, and the
    // QPointer tells whether the window still exists.
    if (modal) {
        hide();
        setWindowModality(Qt::ApplicationModal);
        QPointer<TfDataSender> self(this);
        QEventLoop loop;
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        show();
        loop.exec();
        if (self) setWindowModality(Qt::NonModal);
    } else if (!isVisible()) {
        show();
    }
}

TfDataSender* TfDataSender::ShowNotice(TfDataSender* window, const QString& text, const QString& buttonText,
                                       bool modal, unsigned iconFlag, int seconds) {
    // With no window given, a new one is made with the default port and no manager; it deletes
    // itself when closed. The QPointer makes the return null if a modal notice ended with the
    // window destroyed.
    QPointer<TfDataSender> w = window ? window : new TfDataSender(nullptr, 0, nullptr);
    w->ShowNotice(text, buttonText, modal, iconFlag, seconds);
    return w.data();
}

// With seconds 5 the ticks show [4] down to [0], and the sixth tick, at -1, clicks OK, so the
// window closes after about six seconds.
void TfDataSender::timCountDownTimer() {
    --CountDown;
    if (CountDown >= 0) {
        cmdOK->setText(ButtonText + QStringLiteral(" [") + QString::number(CountDown) + QStringLiteral("]"));
    } else {
        timCountDown->stop();
        cmdOK->click();
    }
}

void TfDataSender::cmdOKClick() {
    // Stopping the timer first keeps a running countdown from clicking again; close then goes
    // through closeEvent.
    timCountDown->stop();
    close();
}
