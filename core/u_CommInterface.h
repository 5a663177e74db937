#pragma once
// The byte-pipe contract shared by every transport, and its common base.

#include "u_Eventer.h"
#include "u_MyInterfacedObject.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class ICommunicationInterface;

using TCiNotify = TMethodPtr<ICommunicationInterface*>;
using TCiNotifyChangeEvent = TMethodPtr<ICommunicationInterface*, int, bool>;
class TeventerCiNotify : public TEventer<ICommunicationInterface*> {};
class TeventerCiNotifyChangeEvent : public TEventer<ICommunicationInterface*, int, bool> {};

// Process-wide switches of the link layers, changed from the main window.
extern std::atomic<bool> g_TrafficLog;          // mirror traffic to the external terminal
extern std::atomic<bool> g_FullTimeout;         // never shorten a transaction's first deadline
extern std::atomic<int> g_DefaultAnswerTimeout; // ms, used by the addressed device

using TNeedMore = std::function<bool(const QByteArray& answerSoFar)>;

// The longest answer a waiting exchange keeps: the largest Tessel frame (a
// 16-bit length field and the 4 bytes before it).
constexpr qsizetype kLargestAnswer = 0xFFFF + 4;
// Arriving bytes renew an exchange's deadline, but a line that never falls
// silent (noise, a wrong line speed, a chatty peer) must not hold it forever:
// the wait ends this long after its first deadline, the wire time of the
// longest answer a module gives, or a fixed allowance where the line speed is
// unknown. (The wire time of a full frame would freeze the window for over a
// minute at 9600 bit/s; no module answer comes near that size.)
constexpr qsizetype kLongestModuleAnswer = 1024;
constexpr int kStreamAllowanceUnknownSpeedMs = 1000;
int64_t StreamAllowanceMs(double byteTimeMs);

class ICommunicationInterfaceCore : public virtual IInterface {};

class ICommunicationInterface : public virtual ICommunicationInterfaceCore {
public:
    virtual void SetOnDataReceived(const TCiNotify& h) = 0;
    virtual TCiNotify GetOnDataReceived() const = 0;
    virtual TeventerCiNotify& DataReceivedEvents() = 0;
    virtual void SetActive(bool active) = 0;
    virtual bool GetActive() = 0;
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual int Write(const QByteArray& data) = 0;
    virtual void Read(QByteArray& data) = 0;
    virtual int InCount() = 0;
    virtual bool GetEnabled() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual QString GetName() = 0;
    virtual QString GetDescription() = 0;
    virtual bool Setup() = 0;
    virtual bool HasSetup() = 0;
    virtual QString GetParams() = 0;
    virtual void SetParams(const QString& text) = 0;
    virtual TCiNotify GetOnOpened() const = 0;
    virtual void SetOnOpened(const TCiNotify& h) = 0;
    virtual TeventerCiNotify& OpenedEvents() = 0;
    virtual TCiNotify GetOnClosed() const = 0;
    virtual void SetOnClosed(const TCiNotify& h) = 0;
    virtual TeventerCiNotify& ClosedEvents() = 0;
    virtual TCiNotifyChangeEvent GetOnLineChange() const = 0;
    virtual void SetOnLineChange(const TCiNotifyChangeEvent& h) = 0;
    virtual TeventerCiNotify& ParamsChangedEvents() = 0;
    virtual TeventerCiNotifyChangeEvent& LineChangeEvents() = 0;
    virtual void SendAndWait(const QByteArray& data, int timeoutMs, QByteArray& answer,
                             const TNeedMore& needMore = {}) = 0;
    virtual void ReadBuffered(int count, QByteArray& data) = 0;
    virtual int BufferedCount(bool refill) = 0;
    virtual void PeekBuffered(int count, QByteArray& data) = 0;
    virtual double GetByteTime() = 0;
    virtual void BeforeSend1() = 0;
    virtual void BeforeSend2() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool GetLogFlag() = 0;
    virtual void SetLogFlag(bool on) = 0;

    // Blocks until bytes are readable or timeoutMs passed; true when bytes are
    // waiting. Replaces the spinning "sleep 0" polls of the waiting loops.
    virtual bool WaitForData(int timeoutMs) = 0;

    // Why the last Open failed when the user can mend it (the account may not
    // use the device, and how to get access); empty otherwise.
    virtual QString GetOpenProblem() { return {}; }
};

using ICommunicationInterfacePtr = TIntfPtr<ICommunicationInterface>;

class TCommunicationInterface : public TMyInterfacedObject, public virtual ICommunicationInterface {
public:
    TCommunicationInterface();
    ~TCommunicationInterface() override;

    void SetOnDataReceived(const TCiNotify& h) override { onDataReceived_ = h; }
    TCiNotify GetOnDataReceived() const override { return onDataReceived_; }
    TeventerCiNotify& DataReceivedEvents() override;
    void SetActive(bool active) override;
    bool Open() override;
    bool Close() override { return false; }
    bool GetEnabled() override { return enabled_; }
    void SetEnabled(bool enabled) override { enabled_ = enabled; }
    QString GetDescription() override { return GetName(); }
    bool Setup() override { return false; }
    bool HasSetup() override { return false; }
    QString GetParams() override { return {}; }
    void SetParams(const QString& text) override;
    TCiNotify GetOnOpened() const override { return onOpened_; }
    void SetOnOpened(const TCiNotify& h) override { onOpened_ = h; }
    TeventerCiNotify& OpenedEvents() override;
    TCiNotify GetOnClosed() const override { return onClosed_; }
    void SetOnClosed(const TCiNotify& h) override { onClosed_ = h; }
    TeventerCiNotify& ClosedEvents() override;
    TCiNotifyChangeEvent GetOnLineChange() const override { return onLineChange_; }
    void SetOnLineChange(const TCiNotifyChangeEvent& h) override { onLineChange_ = h; }
    TeventerCiNotify& ParamsChangedEvents() override;
    TeventerCiNotifyChangeEvent& LineChangeEvents() override;
    void SendAndWait(const QByteArray& data, int timeoutMs, QByteArray& answer,
                     const TNeedMore& needMore = {}) override;
    void ReadBuffered(int count, QByteArray& data) override;
    int BufferedCount(bool refill) override;
    void PeekBuffered(int count, QByteArray& data) override;
    double GetByteTime() override { return byteTime_; }
    void BeforeSend1() override {}
    void BeforeSend2() override {}
    void Lock() override { lock_.lock(); }
    void Unlock() override { lock_.unlock(); }
    bool GetLogFlag() override { return logFlag_; }
    void SetLogFlag(bool on) override { logFlag_ = on; }
    bool WaitForData(int timeoutMs) override;

    virtual void Log(uint8_t kind, const QByteArray& data);
    void LogSent(const QByteArray& data) { Log(1, data); }
    void LogReceived(const QByteArray& data) { Log(2, data); }

protected:
    void DoDataReceived();
    void DoOpened();
    void DoClosed();
    void DoParamsChanged();
    void DoLineChange(int kind, bool state);
    // Wakes WaitForData; transports whose data arrives on a worker thread call
    // it after the bytes became readable.
    void SignalDataArrived();
    void SetByteTime(double ms) { byteTime_ = ms; }

    std::recursive_mutex lock_; // the transport lock: one transaction at a time per line

private:
    void TopUp(bool refill);

    TCiNotify onDataReceived_, onOpened_, onClosed_;
    TCiNotifyChangeEvent onLineChange_;
    std::unique_ptr<TeventerCiNotify> dataReceivedEvents_, openedEvents_, closedEvents_, paramsChangedEvents_;
    std::unique_ptr<TeventerCiNotifyChangeEvent> lineChangeEvents_;
    std::mutex eventsCreateLock_; // guards the lazy creation of the lists above

    std::atomic<bool> logFlag_;
    std::atomic<bool> enabled_{false};
    std::atomic<double> byteTime_{0.0};
    QByteArray receiveBuffer_;

    std::mutex waitLock_; // pairs with dataCv_
    std::condition_variable dataCv_;
};

// Milliseconds of a monotonic clock.
int64_t TickCountMs();

// Sends one traffic-log datagram (kind byte, then data) to the terminal's
// socket; nothing happens when nobody listens.
void SendTrafficLog(uint8_t kind, const QByteArray& data);
