#pragma once
// A module's link on a thread of its own, so that no window ever waits for a
// module, a line or a socket.
//
// Threading. The link thread owns the session: its transport (created and
// opened there, so its socket notifiers and port events run there too), its
// stack and its device. Nothing else touches them. Everyone else hands the
// link jobs: a job is a function run on the link thread with the session, and
// it gives back values (never pointers into the session) to the thread that
// posted it through a queued call on a context object there.
//
// One queue holds the jobs, in order, except that commands go before a waiting
// polling round, and a round in flight runs the commands waiting between its
// transactions: a click during a slow round goes out right after the
// transaction in flight. At most one round waits at a time.
//
// What the session tells its panels on the link thread is recorded and played
// again on the window's own host (SetPanelHost) in the same order, on the
// window's thread.
//
// Closing hands the link to its thread: the transaction in flight ends at its
// time-out, the transport is closed there, and the link frees itself once its
// thread has ended. WaitForClosedLinks waits for that (program exit, tests).

#include "u_RalvoAgreg.h"

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;
class TCallTarget;

// Calls to a panel host, recorded on one thread and played again on another.
class TRecordingHost : public IRalvoPanelHost {
public:
    using TCall = std::function<void(IRalvoPanelHost&)>;
    using TSink = std::function<void(std::vector<TCall>)>;

    // sink gets the calls recorded so far whenever a progress text should show
    // now (the load's information window); Flush gives it the rest.
    explicit TRecordingHost(TSink sink) : sink_(std::move(sink)) {}
    void Flush();
    // How temperatures read (the window's unit); set on the link thread.
    void SetFahrenheit(bool on) { fahrenheit_ = on; }

    void BeginLoad() override;
    void EndLoad() override;
    void ShowInfo(const QString& caption, const QString& text) override;
    void SetInfoText(const QString& text) override;
    void HideInfo() override;
    void SetCount(int inputs, int outputs) override;
    void SetOutputName(int index, const QString& name, bool flag1, bool flag2) override;
    void SetInputName(int index, const QString& name, bool flag1, bool flag2) override;
    void SetOutputMode(int index, uint8_t modeByte) override;
    void SetThermostat(int index, const TRalvoThermostatSettings& settings) override;
    void SetPulseTime(int index, float seconds) override;
    void SetCounterMode(int index, uint8_t mode) override;
    void SetCounter(int index, uint32_t value) override;
    void SetInputState(int index, bool on) override;
    void SetOutputState(int index, bool on) override;
    void InputNamesNotSupported() override;
    void OutputNamesNotSupported() override;
    void FinishLoad() override;
    QString FormatTemperature(float celsius) override;

private:
    void Add(TCall call) { calls_.push_back(std::move(call)); }

    TSink sink_;
    std::vector<TCall> calls_;
    bool fahrenheit_ = false;
};

// The temperature as the panels show it: one decimal and the unit.
QString FormatTemperatureText(float celsius, bool fahrenheit);

class TRalvoLink : public QObject {
public:
    using TJob = std::function<void(TRalvoAgreg&)>;

    explicit TRalvoLink(QObject* parent = nullptr);
    ~TRalvoLink() override; // only for a link that was never started; use Close

    // Where recorded panel calls and the session's events end up; called on
    // the thread that created the link.
    void SetPanelHost(IRalvoPanelHost* host) { uiHost_ = host; }
    void SetOnCommError(std::function<void()> h) { onCommError_ = std::move(h); }
    void SetOnPanelAction(std::function<void(int, uint8_t, uint8_t)> h) { onPanelAction_ = std::move(h); }

    // A command, run before any waiting round.
    void Post(TJob job);
    // A polling round; false (and nothing queued) while another round waits.
    bool PostRound(TJob job);
    // Runs job and returns once it ran, while this thread's event loop goes on
    // (windows repaint and take clicks). False when the link closed first.
    bool Await(TJob job);
    // job's result handed to done on this thread, unless context went away.
    template <class R>
    void Ask(std::function<R(TRalvoAgreg&)> job, QObject* context, std::function<void(R)> done) {
        // The guard is only ever read on this thread.
        auto guard = std::make_shared<QPointer<QObject>>(context);
        Post([this, job = std::move(job), guard, done = std::move(done)](TRalvoAgreg& s) mutable {
            R result = job(s);
            ToCaller([guard, done = std::move(done), result = std::move(result)]() mutable {
                if (*guard) done(std::move(result));
            });
        });
    }

    // The session's feature flags (TRalvoAgreg::ff…); any thread.
    uint8_t Features() const { return session_->Features(); }
    // How the recorded temperature texts read (link thread).
    void SetFahrenheit(bool on) { recorder_->SetFahrenheit(on); }

    // Runs the commands waiting now; for a round, between its transactions (link thread).
    void RunWaitingCommands();
    // The recorded panel calls so far go to the window now (link thread).
    void FlushPanelCalls();
    // fn later on the creating thread (call from any thread), unless the link
    // has closed by then; fn checks its own objects there.
    void ToCaller(std::function<void()> fn);

    // Jobs not yet run are dropped; the thread closes the transport and ends,
    // and the link frees itself afterwards. The link must not be used after.
    void Close();
    bool Closing() const { return closing_.load(); }

    // Blocks until every closed link has ended (at most limitMs); true when none is left.
    static bool WaitForClosedLinks(int limitMs = 10000);

private:
    // An Await in progress; creating thread only, except started (under lock_).
    struct TAwait {
        bool started = false;
        bool done = false;
        bool dropped = false;
        QEventLoop* loop = nullptr;
    };
    struct TEntry {
        TJob job;
        bool round = false;
        std::shared_ptr<TAwait> await;
    };
    void PostCommand(TEntry entry);
    class TWorker;
    void Start();
    void Wake();
    // Takes the next job: commands first; only commands when commandsOnly.
    bool TakeNext(TEntry& entry, bool commandsOnly);
    void RunEntry(TEntry& entry);
    void Finish(); // link thread: tears the session down
    // The session's events (link thread), handed to the window's handlers.
    void SessionCommError(TRalvoAgreg* session);
    void SessionPanelAction(TRalvoAgreg* session, int output, uint8_t action, uint8_t phase);

    QThread* thread_ = nullptr;
    TWorker* worker_ = nullptr;    // lives on the link thread
    TCallTarget* uiContext_ = nullptr; // a child of the link, on the creating thread
    std::unique_ptr<TRalvoAgreg> session_;
    std::unique_ptr<TRecordingHost> recorder_; // the session's host, on the link thread
    IRalvoPanelHost* uiHost_ = nullptr;
    std::function<void()> onCommError_;
    std::function<void(int, uint8_t, uint8_t)> onPanelAction_;

    std::mutex lock_; // guards queue_ and the awaits' started flags
    std::deque<TEntry> queue_;
    std::atomic<bool> closing_{false};
    std::vector<std::shared_ptr<TAwait>> awaiting_; // creating thread only
};
