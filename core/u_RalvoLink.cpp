#include "u_RalvoLink.h"

#include "u_Helpers.h"
#include "u_ThreadHandOver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLocale>
#include <QThread>
#include <cmath>

// ---- the recording host

QString FormatTemperatureText(float celsius, bool fahrenheit) {
    double v = celsius;
    if (fahrenheit) v = v * 9.0 / 5.0 + 32.0;
    const QString unit = fahrenheit ? QStringLiteral("°F") : QStringLiteral("°C");
    // A broken value must not turn into "nan°C" or a 40-digit text.
    if (!std::isfinite(v) || std::fabs(v) >= 1e6) return QStringLiteral("?") + unit;
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    return loc.toString(v, 'f', 1) + unit;
}

void TRecordingHost::Flush() {
    if (calls_.empty() || !sink_) return;
    std::vector<TCall> out;
    out.swap(calls_);
    sink_(std::move(out));
}

void TRecordingHost::BeginLoad() {
    Add([](IRalvoPanelHost& h) { h.BeginLoad(); });
}
void TRecordingHost::EndLoad() {
    Add([](IRalvoPanelHost& h) { h.EndLoad(); });
}
void TRecordingHost::ShowInfo(const QString& caption, const QString& text) {
    Add([caption, text](IRalvoPanelHost& h) { h.ShowInfo(caption, text); });
    Flush();
}
void TRecordingHost::SetInfoText(const QString& text) {
    Add([text](IRalvoPanelHost& h) { h.SetInfoText(text); });
    Flush();
}
void TRecordingHost::HideInfo() {
    Add([](IRalvoPanelHost& h) { h.HideInfo(); });
}
void TRecordingHost::SetCount(int inputs, int outputs) {
    Add([=](IRalvoPanelHost& h) { h.SetCount(inputs, outputs); });
}
void TRecordingHost::SetOutputName(int index, const QString& name, bool flag1, bool flag2) {
    Add([=](IRalvoPanelHost& h) { h.SetOutputName(index, name, flag1, flag2); });
}
void TRecordingHost::SetInputName(int index, const QString& name, bool flag1, bool flag2) {
    Add([=](IRalvoPanelHost& h) { h.SetInputName(index, name, flag1, flag2); });
}
void TRecordingHost::SetOutputMode(int index, uint8_t modeByte) {
    Add([=](IRalvoPanelHost& h) { h.SetOutputMode(index, modeByte); });
}
void TRecordingHost::SetThermostat(int index, const TRalvoThermostatSettings& settings) {
    Add([=](IRalvoPanelHost& h) { h.SetThermostat(index, settings); });
}
void TRecordingHost::SetPulseTime(int index, float seconds) {
    Add([=](IRalvoPanelHost& h) { h.SetPulseTime(index, seconds); });
}
void TRecordingHost::SetCounterMode(int index, uint8_t mode) {
    Add([=](IRalvoPanelHost& h) { h.SetCounterMode(index, mode); });
}
void TRecordingHost::SetCounter(int index, uint32_t value) {
    Add([=](IRalvoPanelHost& h) { h.SetCounter(index, value); });
}
void TRecordingHost::SetInputState(int index, bool on) {
    Add([=](IRalvoPanelHost& h) { h.SetInputState(index, on); });
}
void TRecordingHost::SetOutputState(int index, bool on) {
    Add([=](IRalvoPanelHost& h) { h.SetOutputState(index, on); });
}
void TRecordingHost::InputNamesNotSupported() {
    Add([](IRalvoPanelHost& h) { h.InputNamesNotSupported(); });
}
void TRecordingHost::OutputNamesNotSupported() {
    Add([](IRalvoPanelHost& h) { h.OutputNamesNotSupported(); });
}
void TRecordingHost::FinishLoad() {
    Add([](IRalvoPanelHost& h) { h.FinishLoad(); });
}
QString TRecordingHost::FormatTemperature(float celsius) {
    return FormatTemperatureText(celsius, fahrenheit_);
}

// ---- the link

namespace {
std::mutex g_closedLock;
std::condition_variable g_closedCv;
int g_closedLinks = 0; // closed links whose thread has not ended yet
} // namespace

// Lives on the link thread; Drain runs one job per event, so that transport
// events get their turn between jobs.
class TRalvoLink::TWorker : public TCallTarget {
public:
    explicit TWorker(TRalvoLink& link) : link_(link) {}
    void Drain() {
        TEntry entry;
        if (!link_.TakeNext(entry, false)) return;
        link_.RunEntry(entry);
    }

private:
    TRalvoLink& link_;
};

TRalvoLink::TRalvoLink(QObject* parent) : QObject(parent) {
    uiContext_ = new TCallTarget(this);
    session_ = std::make_unique<TRalvoAgreg>();
    recorder_ = std::make_unique<TRecordingHost>([this](std::vector<TRecordingHost::TCall> calls) {
        ToCaller([this, calls = std::move(calls)] {
            if (!uiHost_) return;
            for (const auto& call : calls)
                call(*uiHost_);
        });
    });
    session_->SetPanelHost(recorder_.get());
    session_->SetOnCommError(TCommErrorHandler(this, &TRalvoLink::SessionCommError));
    session_->SetOnPanelAction(TSessionActionHandler(this, &TRalvoLink::SessionPanelAction));
    Start();
}

void TRalvoLink::SessionCommError(TRalvoAgreg*) {
    ToCaller([this] {
        if (onCommError_) onCommError_();
    });
}

void TRalvoLink::SessionPanelAction(TRalvoAgreg*, int output, uint8_t action, uint8_t phase) {
    ToCaller([this, output, action, phase] {
        if (onPanelAction_) onPanelAction_(output, action, phase);
    });
}

TRalvoLink::~TRalvoLink() {
    // Reached through Close (the thread has ended) or for a link whose owner
    // went away without closing it: then the thread is ended here. Either way
    // the link thread's last writes (Finish) come before what follows.
    if (thread_ && thread_->isRunning()) {
        closing_ = true;
        {
            std::lock_guard g(lock_);
            queue_.clear();
        }
        PostCall(worker_, [this] {
            Finish();
            thread_->quit();
        });
        thread_->wait();
    }
    TakeHandOver(this);
    delete thread_;
}

void TRalvoLink::Start() {
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("ralvo-link"));
    worker_ = new TWorker(*this);
    worker_->moveToThread(thread_);
    QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

void TRalvoLink::Wake() {
    PostCall(worker_, [w = worker_] { w->Drain(); });
}

void TRalvoLink::Post(TJob job) {
    PostCommand(TEntry{std::move(job), false, nullptr});
}

void TRalvoLink::PostCommand(TEntry entry) {
    if (closing_) return;
    {
        std::lock_guard g(lock_);
        // Before the first waiting round, after the commands already waiting.
        auto at = std::find_if(queue_.begin(), queue_.end(), [](const TEntry& e) { return e.round; });
        queue_.insert(at, std::move(entry));
    }
    Wake();
}

bool TRalvoLink::PostRound(TJob job) {
    if (closing_) return false;
    {
        std::lock_guard g(lock_);
        for (const TEntry& e : queue_)
            if (e.round) return false;
        queue_.push_back(TEntry{std::move(job), true, nullptr});
    }
    Wake();
    return true;
}

bool TRalvoLink::TakeNext(TEntry& entry, bool commandsOnly) {
    std::lock_guard g(lock_);
    if (queue_.empty() || (commandsOnly && queue_.front().round)) return false;
    entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry.await) entry.await->started = true;
    return true;
}

void TRalvoLink::RunEntry(TEntry& entry) {
    try {
        if (!closing_) entry.job(*session_);
    } catch (...) {
        // A job reports its own failures; one that throws anyway must not end the thread.
    }
    recorder_->Flush();
}

void TRalvoLink::RunWaitingCommands() {
    TEntry entry;
    while (!closing_ && TakeNext(entry, true))
        RunEntry(entry);
}

void TRalvoLink::FlushPanelCalls() {
    recorder_->Flush();
}

void TRalvoLink::ToCaller(std::function<void()> fn) {
    // Checked there: Close runs on that thread too.
    PostCall(uiContext_, [this, fn = std::move(fn)] {
        if (!closing_) fn();
    });
}

bool TRalvoLink::Await(TJob job) {
    if (closing_) return false;
    auto state = std::make_shared<TAwait>();
    QEventLoop loop;
    state->loop = &loop;
    TJob run = [this, job = std::move(job), state](TRalvoAgreg& s) {
        // Also when the job throws: the caller waits for a started job.
        const TFinally done([this, state] {
            recorder_->Flush(); // the window sees the job's panel calls before it goes on
            // Delivered even to a closing link.
            PostCall(uiContext_, [state] {
                state->done = true;
                if (state->loop) state->loop->quit();
            });
        });
        job(s);
    };
    awaiting_.push_back(state);
    PostCommand(TEntry{std::move(run), false, state});
    // The job may use the caller's stack: the caller goes on only once it ran,
    // or once a closing link dropped it before it started.
    while (!state->done && !state->dropped)
        loop.exec();
    state->loop = nullptr;
    if (!state->dropped) std::erase(awaiting_, state);
    return state->done;
}

void TRalvoLink::Finish() {
    session_->SetOnCommError(TCommErrorHandler());
    session_->SetOnPanelAction(TSessionActionHandler());
    session_->TearDown();
    session_->SetPanelHost(nullptr);
    AnnounceHandOver(this); // to the destructor, on the creating thread
}

void TRalvoLink::Close() {
    if (closing_.exchange(true)) return;
    {
        std::lock_guard g(lock_);
        queue_.clear();
    }
    uiHost_ = nullptr;
    {
        std::lock_guard g(lock_);
        for (const std::shared_ptr<TAwait>& a : awaiting_) {
            // A job that started finishes first; one still waiting never runs.
            if (a->started) continue;
            a->dropped = true;
            if (a->loop) a->loop->quit();
        }
    }
    awaiting_.clear();
    onCommError_ = nullptr;
    onPanelAction_ = nullptr;
    {
        std::lock_guard g(g_closedLock);
        ++g_closedLinks;
    }
    setParent(nullptr);
    QThread* thread = thread_;
    QObject::connect(thread, &QThread::finished, this, [this] {
        delete this;
        std::lock_guard g(g_closedLock);
        --g_closedLinks;
        g_closedCv.notify_all();
    });
    // After the job in flight: the session is torn down on its own thread.
    PostCall(worker_, [this, thread] {
        Finish();
        thread->quit();
    });
}

bool TRalvoLink::WaitForClosedLinks(int limitMs) {
    // The links free themselves through this thread's events: keep them going.
    QDeadlineTimer deadline(limitMs);
    for (;;) {
        {
            std::unique_lock l(g_closedLock);
            if (g_closedLinks == 0) return true;
            g_closedCv.wait_for(l, std::chrono::milliseconds(5));
            if (g_closedLinks == 0) return true;
        }
        if (deadline.hasExpired()) return false;
        QCoreApplication::sendPostedEvents();
    }
}
