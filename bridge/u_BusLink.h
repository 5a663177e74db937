#pragma once
// The modules on one transport (a serial bus, a TCP or UDP channel), polled in
// turn on a thread of their own; different transports run in parallel.
//
// Threading. The link thread creates and opens the transport, so that its
// socket notifiers and port events run there; it owns the stack and each
// module's session and device, and nothing else touches them. The bridge
// hands it module changes and commands as calls posted to that thread
// (PostCall): they run between polling rounds, in the order they came. What
// the link finds goes back the same way, as plain values, to the listener's
// call target.
//
// Scheduling. Each module has a due time: the bridge's interval, stretched as
// the device window stretches its own after slow rounds. One timer serves the
// module due first, one round a turn, so a command waits for one round at
// most. A module that does not answer is reported lost and tried again after
// a back-off (1 s doubling to 10 s); a transport that closed is opened again,
// as the device window's reconnect does, and its modules are loaded afresh.

#include "u_BridgeTopics.h"
#include "u_RalvoAgreg.h"

#include <QString>
#include <QThread>
#include <atomic>

class TCallTarget;

// Told on its call target's thread.
class IBusListener {
public:
    virtual ~IBusListener() = default;
    // The module answered its identification (again); online from now on.
    virtual void ModuleLoaded(const QString& id, const TModuleInfo& info) = 0;
    // It stopped answering.
    virtual void ModuleLost(const QString& id) = 0;
    // What a polling round read.
    virtual void ModuleValues(const QString& id, const TModuleValues& values) = 0;
    // One input or output changed (an automatic message, a command's answer); number from 1.
    virtual void ModulePoint(const QString& id, bool output, int number, bool on) = 0;
};

class TBusLink {
public:
    TBusLink(const QString& connString, int intervalMs, TCallTarget* home, IBusListener* listener);
    ~TBusLink(); // stops and waits for the thread
    TBusLink(const TBusLink&) = delete;
    TBusLink& operator=(const TBusLink&) = delete;

    void AddModule(const QString& id, uint8_t address);
    void RemoveModule(const QString& id);
    void Command(const QString& id, const TBridgeCommand& command);

    // The thread ends after the round in flight (a silent module: one answer
    // time-out); nothing is reported after this.
    void BeginStop();
    bool WaitStopped(int ms);

private:
    class TWorker;
    QThread thread_;
    TWorker* worker_ = nullptr; // lives on the link thread; freed here once it ended
    std::atomic<bool> stopping_{false};
};
