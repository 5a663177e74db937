/*
 * Polls the modules of one transport on a thread of their own. TBusLink's public calls are posted
 * to a TWorker that lives on that thread. The worker keeps one TModule per id, holding its due
 * time, session and load state. A single-shot timer fires for the module due first, and Turn runs
 * one Round for it. Round opens the transport if needed, loads or refreshes the module and sets
 * its next due time. Results reach the listener through Tell, which posts to the listener's call
 * target; once stopping is set nothing more is posted, and a posted Finish tears everything down
 * on the link thread.
 */
#include "u_BusLink.h"

#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_TesselStack.h"
#include "u_ThreadHandOver.h"

#include <QLoggingCategory>
#include <QTimer>
#include <chrono>
#include <map>

// Messages of info level and above are logged by default.
Q_LOGGING_CATEGORY(lcBus, "ralvo.bridge.bus", QtInfoMsg)

namespace {

// Back-off for rounds that get no answer: 1000, 2000, 4000 and 8000 ms, then 10000 ms for every
// later failure.
constexpr int kFirstRetryMs = 1000;
constexpr int kLastRetryMs = 10000;

// Uses the steady clock, so due times are not moved by changes to the wall clock.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What loading a module tells its panels, kept as the module's description.
class TDescriptionHost : public IRalvoPanelHost {
public:
    // Filled by SetCount and the name callbacks while a module loads; Load copies them into
    // TModuleInfo.
    QStringList inputNames, outputNames;

    void BeginLoad() override {}
    void EndLoad() override {}
    void ShowInfo(const QString&, const QString&) override {}
    void SetInfoText(const QString&) override {}
    void HideInfo() override {}
    // Sizing must come first, because the name setters ignore any index outside these sizes.
    void SetCount(int inputs, int outputs) override {
        inputNames.resize(inputs);
        outputNames.resize(outputs);
    }
    // A point the module left unnamed is called by its number.
    void SetOutputName(int index, const QString& name, bool, bool) override {
        // The index is 0-based, so a blank name at index 2 becomes the default text with number 3.
        if (index >= 0 && index < outputNames.size())
            outputNames[index] = name.trimmed().isEmpty() ? QStringLiteral("Výstup %1").arg(index + 1) : name;
    }
    void SetInputName(int index, const QString& name, bool, bool) override {
        if (index >= 0 && index < inputNames.size())
            inputNames[index] = name.trimmed().isEmpty() ? QStringLiteral("Vstup %1").arg(index + 1) : name;
    }
    void SetOutputMode(int, uint8_t) override {}
    void SetThermostat(int, const TRalvoThermostatSettings&) override {}
    void SetPulseTime(int, float) override {}
    void SetCounterMode(int, uint8_t) override {}
    void SetCounter(int, uint32_t) override {}
    void SetInputState(int, bool) override {}
    void SetOutputState(int, bool) override {}
    void InputNamesNotSupported() override {}
    void OutputNamesNotSupported() override {}
    void FinishLoad() override {}
    // Gives the same text form that the bridge's temperature payload uses.
    QString FormatTemperature(float celsius) override {
        return QString::fromLatin1(TemperaturePayload(celsius));
    }
};

} // namespace

// After construction this lives on the link thread, and its members are touched only by calls that
// run there.
class TBusLink::TWorker : public TCallTarget {
public:
    TWorker(const QString& connString, int intervalMs, TCallTarget* home, IBusListener* listener,
            std::atomic<bool>& stopping)
        : connString_(connString), baseMs_(intervalMs), home_(home), listener_(listener),
          stopping_(stopping) {}

    void AddModule(const QString& id, uint8_t address) {
        auto m = std::make_unique<TModule>();
        m->worker = this;
        m->id = id;
        m->address = address;
        m->intervalMs = baseMs_;
        // Due at once, so the timer fires right away for its first round, and that round loads it.
        m->dueMs = NowMs();
        // Any existing entry under the same id is replaced.
        modules_[id] = std::move(m);
        Schedule();
    }

    // Unknown ids are ignored. When the last module goes, the transport is closed, and the next
    // round opens it again through EnsureOpen.
    void RemoveModule(const QString& id) {
        const auto it = modules_.find(id);
        if (it == modules_.end()) return;
        Unload(*it->second);
        modules_.erase(it);
        if (modules_.empty() && intf_ && intf_->GetActive()) intf_->Close();
    }

    // Runs between rounds on the link thread. Nothing is sent to a module that is not loaded, and
    // a failed request is only logged, never reported to the listener.
    void Command(const QString& id, const TBridgeCommand& c) {
        const auto it = modules_.find(id);
        if (it == modules_.end()) return;
        TModule& m = *it->second;
        if (!m.loaded) {
            qCWarning(lcBus) << id << "is offline; command dropped";
            return;
        }
        const IRalvoPtr device = m.session->Device();
        bool ok = false;
        switch (c.kind) {
        case TBridgeCommand::Switch:
            ok = device->SetOutput(c.number, c.on, 0, true);
            break;
        case TBridgeCommand::Toggle: {
            bool state = false;
            // Uses the cached state when the device has one; otherwise the state is read from the
            // module before it is inverted.
            ok = device->GetOutputState(c.number, state) || device->ReadOutput(c.number, state);
            ok = ok && device->SetOutput(c.number, !state, 0, true);
            break;
        }
        case TBridgeCommand::Pulse:
            // The point number is cut to a byte.
            ok = device->Exec25(uint8_t(c.number));
            break;
        case TBridgeCommand::Timed:
            ok = device->SetOutput(c.number, c.on, c.halfSeconds, true);
            break;
        case TBridgeCommand::ResetCounter: {
            uint32_t before = 0;
            // Counts as done when ReadCounter succeeds with its last argument true.
            ok = device->ReadCounter(c.number, before, true);
            break;
        }
        }
        if (!ok) qCWarning(lcBus) << id << "command failed:" << device->GetLastErrorText();
        // The outcome shows in a round right away (pulses and timed switches run on in the module).
        m.dueMs = NowMs();
        Schedule();
    }

    // Must run on the link thread. The timer is deleted first so that no Turn can follow. Every
    // module is then unloaded before the stack lets go of the interface and the transport is
    // closed.
    void Finish() {
        delete timer_;
        timer_ = nullptr;
        for (auto& [id, m] : modules_)
            Unload(*m);
        modules_.clear();
        if (stack_) stack_->SetCommInterface(nullptr);
        if (intf_ && intf_->GetActive()) intf_->Close();
        stack_.reset();
        intf_.reset();
    }

private:
    // Held through unique_ptr so its address, which is registered with the device's change events,
    // stays valid while the map changes.
    struct TModule {
        TWorker* worker = nullptr;
        QString id;
        uint8_t address = 254;
        std::unique_ptr<TRalvoAgreg> session;
        std::unique_ptr<TDescriptionHost> host;
        IRalvoPtr device; // while loaded: its change listeners are ours
        bool loaded = false;
        // Set once ModuleLost has been told and cleared by the next successful round, so each
        // outage is reported once.
        bool lostReported = false;
        // The default here is replaced by baseMs_ in AddModule; Round never lets the value drop
        // below baseMs_.
        int intervalMs = 500;
        int retryMs = kFirstRetryMs;
        // Steady-clock ms at which Turn may next run a round for this module.
        int64_t dueMs = 0;

        // Run on the link thread from the device's change events; each only forwards to Changed.
        void InputsChanged(IRalvo*, const TIOsChngRec& changes) { worker->Changed(id, false, changes); }
        void OutputsChanged(IRalvo*, const TIOsChngRec& changes) { worker->Changed(id, true, changes); }
    };

    // Posts f with the listener to the home target, where posted calls run in order. Nothing is
    // posted once stopping_ is set.
    template <class F> void Tell(F f) {
        if (stopping_) return;
        IBusListener* l = listener_;
        PostCall(home_, [l, f = std::move(f)] { f(*l); });
    }

    // Device indexes are 0-based and the listener gets 1-based numbers, with one posted call per
    // changed point.
    void Changed(const QString& id, bool output, const TIOsChngRec& changes) {
        for (const TIOChngRec& c : changes)
            Tell([id, output, n = int(c.index) + 1, on = c.newState](IBusListener& l) {
                l.ModulePoint(id, output, n, on);
            });
    }

    // Arms the single-shot timer for the earliest due time among the modules. The timer is created
    // on first use with this worker as parent, so it lives on the link thread. Example: a module
    // due 300 ms ago gives a delay of 0, and one due in 90 s gives 60000, after which Turn finds
    // nothing due and simply rearms.
    void Schedule() {
        if (!timer_) {
            timer_ = new QTimer(this);
            timer_->setSingleShot(true);
            QObject::connect(timer_, &QTimer::timeout, this, [this] { Turn(); });
        }
        int64_t due = -1;
        for (const auto& [id, m] : modules_)
            if (due < 0 || m->dueMs < due) due = m->dueMs;
        // With no modules there is nothing to wait for.
        if (due < 0) {
            timer_->stop();
            return;
        }
        timer_->start(int(std::clamp<int64_t>(due - NowMs(), 0, 60000)));
    }

    // One round for the module due first.
    void Turn() {
        // A timeout that fires after stopping has begun does nothing.
        if (stopping_) return;
        TModule* next = nullptr;
        for (auto& [id, m] : modules_)
            if (!next || m->dueMs < next->dueMs) next = m.get();
        // Runs only when the earliest module is really due; an early fire just rearms the timer.
        if (next && next->dueMs <= NowMs()) Round(*next);
        Schedule();
    }

    // Creates the interface and stack on first use, on this thread, and returns whether the
    // transport is open. While it is closed, every module is marked unloaded so that its next
    // round loads it again.
    bool EnsureOpen() {
        if (!intf_) {
            if (!CreateCommInterface(connString_, intf_)) {
                // A creation failure is logged once for the worker's life. intf_ is cleared so
                // that the next round tries to create it again.
                if (!createErrorLogged_)
                    qCWarning(lcBus) << "cannot use" << connString_ << ":" << LastFactoryError();
                createErrorLogged_ = true;
                intf_.reset();
                return false;
            }
            const auto stack = New<TTesselStack>();
            stack->SetCommInterface(intf_);
            stack_ = ITesselStackPtr(stack.get());
        }
        if (intf_->GetActive()) return true;
        // Whatever the modules were, they are identified afresh on the new connection.
        for (auto& [id, m] : modules_)
            m->loaded = false;
        // An exception from opening counts as a failed open; the result is whatever GetActive says
        // afterwards.
        try {
            intf_->SetActive(true);
        } catch (...) {
        }
        return intf_->GetActive();
    }

    // The interval is measured from the start of the round. With intervalMs 500 and a round taking
    // 120 ms, the next round is due 380 ms after this one ends.
    void Round(TModule& m) {
        const int64_t started = NowMs();
        bool ok = false;
        // A closed transport fails every module. All of them are reported lost, none is due before
        // now plus this module's back-off, and that back-off then doubles, so opening is retried
        // at that pace.
        if (!EnsureOpen()) {
            for (auto& [id, other] : modules_)
                Lost(*other);
            const int64_t due = NowMs() + m.retryMs;
            for (auto& [id, other] : modules_)
                other->dueMs = std::max(other->dueMs, due);
            m.retryMs = std::min(m.retryMs * 2, kLastRetryMs);
            return;
        }
        if (!m.loaded) {
            ok = Load(m);
        } else {
            try {
                ok = m.session->Refresh();
            } catch (...) {
                ok = false;
            }
            if (ok) {
                Tell([id = m.id, v = m.session->LastValues()](IBusListener& l) { l.ModuleValues(id, v); });
                const int took = int(NowMs() - started);
                // NextRefreshInterval adapts the interval to how long the refresh took; the result
                // never drops below the bridge's interval.
                m.intervalMs = std::max(baseMs_, NextRefreshInterval(m.intervalMs, took));
            }
        }
        if (ok) {
            m.retryMs = kFirstRetryMs;
            m.lostReported = false;
            m.dueMs = started + m.intervalMs;
        } else {
            // Three failures in a row retry after 1, 2 and 4 s.
            Lost(m);
            m.dueMs = NowMs() + m.retryMs;
            m.retryMs = std::min(m.retryMs * 2, kLastRetryMs);
        }
    }

    // Always starts from a fresh session and host. It succeeds only if Load and a first Refresh
    // both succeed, and only then are the change listeners added and the module marked loaded.
    bool Load(TModule& m) {
        Unload(m);
        m.session = std::make_unique<TRalvoAgreg>();
        m.host = std::make_unique<TDescriptionHost>();
        m.session->SetPanelHost(m.host.get());
        m.session->AttachToStack(stack_, m.address);
        try {
            m.session->Load(QString(), m.address);
        } catch (const ERalvoError& e) {
            // Logged only for the first failure of an outage.
            if (!m.lostReported) qCInfo(lcBus) << m.id << "does not answer:" << e.Message().simplified();
            return false;
        } catch (...) {
            return false;
        }
        // The first round reads the values, and whether a thermometer answers.
        bool ok = false;
        try {
            ok = m.session->Refresh();
        } catch (...) {
        }
        if (!ok) return false;
        m.device = m.session->Device();
        m.device->InputsChangedEvents().Add(&m, &TModule::InputsChanged);
        m.device->OutputsChangedEvents().Add(&m, &TModule::OutputsChanged);
        m.loaded = true;
        TModuleInfo info;
        const TRalvoInfo& ri = m.session->Info();
        info.typeText = ri.typeText;
        info.version = ri.version;
        info.serial = m.session->SerialNumber();
        info.address = m.device->GetAddress();
        info.inputNames = m.host->inputNames;
        info.outputNames = m.host->outputNames;
        const uint8_t features = m.session->Features();
        // When the feature flag is set there is one counter per input; otherwise 0.
        info.counters = (features & TRalvoAgreg::ffCounters) ? int(info.inputNames.size()) : 0;
        info.thermometer = features & TRalvoAgreg::ffThermometer;
        qCInfo(lcBus) << m.id << "online:" << ri.typeText;
        // Loaded and first values travel in one posted call, so the listener sees them in that
        // order.
        Tell([id = m.id, info, v = m.session->LastValues()](IBusListener& l) {
            l.ModuleLoaded(id, info);
            l.ModuleValues(id, v);
        });
        return true;
    }

    // Listeners are removed before the device pointer is dropped, and then the session is torn
    // down. Each step checks what exists, so it also works on a module that was never loaded.
    void Unload(TModule& m) {
        if (m.device) {
            m.device->InputsChangedEvents().Remove(&m, &TModule::InputsChanged);
            m.device->OutputsChangedEvents().Remove(&m, &TModule::OutputsChanged);
            m.device.reset();
        }
        if (m.session) m.session->TearDown();
        m.session.reset();
        m.host.reset();
        m.loaded = false;
    }

    // Always leaves the module unloaded, but reports it only once per outage.
    void Lost(TModule& m) {
        if (m.loaded) {
            // Loaded again when it answers: it may be another module by then.
            Unload(m);
        }
        if (m.lostReported) return;
        m.lostReported = true;
        qCInfo(lcBus) << m.id << "offline";
        Tell([id = m.id](IBusListener& l) { l.ModuleLost(id); });
    }

    const QString connString_;
    // The bridge's interval and the lower bound for every module's interval.
    const int baseMs_;
    TCallTarget* const home_;
    IBusListener* const listener_;
    // Shared with TBusLink, which sets it from another thread.
    std::atomic<bool>& stopping_;
    std::map<QString, std::unique_ptr<TModule>> modules_;
    ICommunicationInterfacePtr intf_;
    ITesselStackPtr stack_;
    // Its parent is this worker; Finish also deletes it explicitly.
    QTimer* timer_ = nullptr;
    bool createErrorLogged_ = false;
};

// The worker is created on the calling thread and moved to the link thread before that thread
// starts, so its timer and posted calls run there.
TBusLink::TBusLink(const QString& connString, int intervalMs, TCallTarget* home, IBusListener* listener) {
    worker_ = new TWorker(connString, intervalMs, home, listener, stopping_);
    thread_.setObjectName(QStringLiteral("ralvo-bus"));
    worker_->moveToThread(&thread_);
    thread_.start();
}

// Works whether or not BeginStop was called already, since a second BeginStop does nothing. The
// worker is deleted only after the thread has ended.
TBusLink::~TBusLink() {
    BeginStop();
    thread_.wait();
    delete worker_;
}

// Each public call is posted to the worker and runs on the link thread between rounds, in call
// order.
void TBusLink::AddModule(const QString& id, uint8_t address) {
    PostCall(worker_, [w = worker_, id, address] { w->AddModule(id, address); });
}

void TBusLink::RemoveModule(const QString& id) {
    PostCall(worker_, [w = worker_, id] { w->RemoveModule(id); });
}

void TBusLink::Command(const QString& id, const TBridgeCommand& command) {
    PostCall(worker_, [w = worker_, id, command] { w->Command(id, command); });
}

void TBusLink::BeginStop() {
    // Only the first call posts. Finish and quit run as a posted call, after the round in flight
    // and any calls already queued.
    if (stopping_.exchange(true)) return;
    PostCall(worker_, [this] {
        worker_->Finish();
        thread_.quit();
    });
}

// True when the thread ended within ms; it does not start stopping by itself.
bool TBusLink::WaitStopped(int ms) {
    return thread_.wait(QDeadlineTimer(ms));
}
