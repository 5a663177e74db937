#pragma once
// The program's own datagram socket: a non-blocking socket, optional receiving
// and sending threads, two packet queues, and notifications that are always
// delivered on the thread that owns the socket (the user-interface thread).
//
// One reader per descriptor: while the receiving thread runs it alone reads
// the socket and callers wait on the received queue, which it signals;
// without the thread a waiting caller reads the socket itself.

#include "u_Errors.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TMySocket;

// A received packet carries its sender; a packet to send its destination
// (empty IP and port 0: the connected peer).
struct TMyPacket {
    QByteArray Data;
    QString IP; // dotted IPv4, at most 15 characters
    uint16_t Port = 0;
};

// Thread-safe first-in-first-out list of packets.
class TMyPacketQuee {
public:
    TMyPacketQuee() = default;
    TMyPacketQuee(const TMyPacketQuee&) = delete;
    TMyPacketQuee& operator=(const TMyPacketQuee&) = delete;
    ~TMyPacketQuee();

    bool IsEmpty() const;
    int Push(const TMyPacket& packet); // returns the new item count
    // announce, when given, runs under the queue's lock with the queued byte
    // count, so that nobody can see the item before it has been announced.
    int Push(TMyPacket&& packet, const std::function<void(int queuedBytes)>& announce = {});
    int PushData(const QByteArray& data);
    bool Pop(TMyPacket& packet);
    void ReadAll(QByteArray& data); // every item's data in arrival order; addresses are dropped
    int Count() const;              // total data bytes of all items, not the item count
    void Clear();

    // Blocks until an item is queued, abort is set, or timeoutMs passed; true
    // when the queue holds an item. Lets waiters block instead of polling.
    bool WaitNotEmpty(int timeoutMs, const std::atomic<bool>* abort = nullptr);
    // Wakes every WaitNotEmpty so that it re-checks its abort flag.
    void WakeWaiters();

private:
    struct TMyQueeItem {
        TMyPacket packet;
        TMyQueeItem* next = nullptr;
    };

    mutable std::mutex lock_;          // guards the list and both counts
    std::condition_variable notEmpty_; // signalled by Push and WakeWaiters
    TMyQueeItem* head_ = nullptr;
    TMyQueeItem* tail_ = nullptr;
    int itemCount_ = 0;
    int byteCount_ = 0;
};

// A fixed underlying type: any int is a value of the type, so that SetSocketType
// can refuse one it does not know instead of reading an invalid enumerator.
enum TMySocketType : int { stUDP, stTCP };

// Raised on socket errors when the socket is asked to raise them.
class TPacketException : public ERalvoError {
public:
    // code 0: the last error of the calling thread.
    explicit TPacketException(int code = 0);
    int Code() const { return code_; }

private:
    TPacketException(int code, bool);
    int code_;
};

// The socket error table: texts of the error codes, "Socket error." for others.
QString SocketErrorText(int code);
// The table's code for a system error number; unmapped numbers stay as they are.
int SocketErrorCode(int sysErrno);

using TMyReceiveMethod = std::function<void(TMySocket* sender, TMyPacket& paket)>;
using TMySentMethod = std::function<void(TMySocket* sender, int errorCode)>;
using TMyNotifyMethod = std::function<void(TMySocket* sender)>;

// Worker threads of a socket. They never call events: they post to the
// socket's notification object, which runs the events on its own thread.
class TMySocketThread {
public:
    TMySocketThread(const TMySocketThread&) = delete;
    TMySocketThread& operator=(const TMySocketThread&) = delete;
    virtual ~TMySocketThread();

    void SetWindow(TMySocket* window);
    void Terminate();
    void WaitFor();
    bool Running() const { return running_; }
    bool Finished() const { return finished_; }

protected:
    // Fails with "<className>: construktor nemuze vytvorit objekt" without a socket.
    TMySocketThread(const char* className, TMySocket* socket, bool receiving);
    void Start(); // the derived constructor's last step
    virtual void Execute() = 0;
    virtual void WakeUp() = 0;
    TMySocket* Window();
    // Blocks for ms unless the thread is told to end; false once it is.
    bool SleepUnlessTerminated(int ms);

    TMySocket* socket_;
    int handle_;
    int type_;
    TMyPacketQuee* quee_;
    std::atomic<bool> terminated_{false};

private:
    std::mutex windowLock_; // guards window_
    TMySocket* window_ = nullptr;
    std::mutex stopLock_; // pairs with stopCv_ for SleepUnlessTerminated
    std::condition_variable stopCv_;
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

class TMyReceiver : public TMySocketThread {
public:
    explicit TMyReceiver(TMySocket* socket);
    ~TMyReceiver() override;

protected:
    void Execute() override;
    void WakeUp() override;

private:
    int wakeFd_ = -1; // wakes the thread for a stop
};

class TMySender : public TMySocketThread {
public:
    explicit TMySender(TMySocket* socket);
    ~TMySender() override;

protected:
    void Execute() override;
    void WakeUp() override;
};

class TMySocket : public QObject {
    Q_OBJECT
public:
    // The component: IPv4 datagram socket, errors raised, no handle yet.
    explicit TMySocket(QObject* owner = nullptr);
    // Datagram (stUDP) or stream (stTCP) socket; createNow makes the handle at once.
    TMySocket(TMySocketType type, bool createNow, QObject* owner = nullptr);
    ~TMySocket() override;

    QString LocalIP() const { return localIP_; }
    void SetLocalIP(const QString& ip) { localIP_ = ip; }
    uint16_t LocalPort() const { return localPort_; }
    void SetLocalPort(uint16_t port) { localPort_ = port; }
    QString RemoteIP() const { return remoteIP_; }
    void SetRemoteIP(const QString& ip) { remoteIP_ = ip; }
    uint16_t RemotePort() const { return remotePort_; }
    void SetRemotePort(uint16_t port) { remotePort_ = port; }
    bool ReceiveThread() const { return receiveThread_; }
    void SetReceiveThread(bool on);
    bool SendThread() const { return sendThread_; }
    void SetSendThread(bool on);
    bool BroadCastAccept() const { return broadCastAccept_; }
    void SetBroadCastAccept(bool on);
    TMySocketType SocketType() const { return socketType_; }
    void SetSocketType(TMySocketType type); // another value: "Unknown socket type."
    bool RaisingSocketErrors() const { return raisingSocketErrors_; }
    void SetRaisingSocketErrors(bool on) { raisingSocketErrors_ = on; }

    void SetOnDataReceive(TMyReceiveMethod h) { onDataReceive_ = std::move(h); }
    void SetOnRead(TMyNotifyMethod h) { onRead_ = std::move(h); }
    void SetOnBeforeDataSend(TMyReceiveMethod h) { onBeforeDataSend_ = std::move(h); }
    void SetOnDataSent(TMySentMethod h) {
        hasOnDataSent_ = bool(h);
        onDataSent_ = std::move(h);
    }
    void SetOnOpenSocket(TMyNotifyMethod h) { onOpenSocket_ = std::move(h); }
    void SetOnCloseSocket(TMyNotifyMethod h) { onCloseSocket_ = std::move(h); }
    void SetOnBindSocket(TMyNotifyMethod h) { onBindSocket_ = std::move(h); }
    void SetOnConnectSocket(TMyNotifyMethod h) { onConnectSocket_ = std::move(h); }

    void CreateSocket();
    void Bind();                  // failures are quiet: the socket stays unbound
    void Connect(bool bindFirst); // failure: socket error
    void CloseSocket();
    void Send(const QByteArray& data);
    void SendTo(const QByteArray& data, const QString& ip, uint16_t port);
    // Waits for received data; true when some came. A negative time-out means
    // no limit and no untilTimeout. With untilTimeout the call lasts the whole
    // time-out and collects everything that arrives meanwhile. With the
    // receiving thread it waits on the received queue (callable from any
    // thread); without it, it reads the socket itself.
    bool ReceiveWait(int timeoutMs, bool untilTimeout);
    int ReceivedCount() const { return received_.Count(); }
    void ReadAllData(QByteArray& data) { received_.ReadAll(data); }
    TMyPacketQuee& ReceivedQuee() { return received_; }
    TMyPacketQuee& SendQuee() { return outgoing_; }
    uint16_t GetBoundPort() const;

    bool HasHandle() const { return handle_ >= 0; }
    int Handle() const { return handle_; }
    bool Connected() const { return connected_; }
    bool Bound() const { return bound_; }
    bool ReceiverRunning() const { return receiver_ != nullptr; }
    bool SenderRunning() const { return sender_ != nullptr; }

private:
    friend class TMySocketThread;
    friend class TMyReceiver;
    friend class TMySender;

    void Init(TMySocketType type);
    void RaiseSocketError(int code);
    void StartReceiver();
    void StartSender();
    void StopReceiver();
    void StopSender();
    void SendNow(const TMyPacket& packet); // queued with a sending thread, else sent at once
    static int SendPacket(int fd, const TMyPacket& packet);
    // One non-blocking receive from fd into the received queue: the datagram's
    // size, 0 for an empty one (dropped), -1 when none was waiting. With
    // announce, message 7471 is posted before anyone can take the datagram.
    int ReceiveOne(int fd, bool announce);

    // Messages 7471 (received) and 7472 (sent), posted by the threads and run
    // on the socket's own thread in the order they were posted.
    void PostSent(TMySocketThread*, int queuedBytes) { PostMessage(7472, queuedBytes); }
    void PostMessage(uint16_t id, int queuedBytes);
    void DeliverMessages();
    bool event(QEvent* e) override;
    void WmReceived();
    void WmSent();

    struct TSocketMessage {
        uint16_t id;
        int queuedBytes;
    };
    // The messages wait in one list and a single queued call delivers all that
    // are there when it runs, so a burst costs one wake-up of the owner thread.
    std::mutex messageLock_; // guards the next three
    std::vector<TSocketMessage> messages_;
    size_t messageHead_ = 0;
    bool deliveryPosted_ = false;

    QString localIP_, remoteIP_;
    uint16_t localPort_ = 0, remotePort_ = 0;
    bool receiveThread_ = false, sendThread_ = false;
    bool broadCastAccept_ = false;
    TMySocketType socketType_ = stUDP;
    bool raisingSocketErrors_ = true;

    TMyReceiveMethod onDataReceive_, onBeforeDataSend_;
    TMyNotifyMethod onRead_, onOpenSocket_, onCloseSocket_, onBindSocket_, onConnectSocket_;
    TMySentMethod onDataSent_;
    std::atomic<bool> hasOnDataSent_{false}; // read by the sending thread

    int family_ = 2; // IPv4
    int type_ = 2;   // 2 datagram, 1 stream
    int protocol_ = 17;
    int handle_ = -1;
    bool connected_ = false, bound_ = false;
    TMyPacketQuee received_, outgoing_;
    std::unique_ptr<TMyReceiver> receiver_;
    std::unique_ptr<TMySender> sender_;
    // One receive-and-push at a time keeps the queue in arrival order (several
    // callers may read a socket that has no receiving thread); guards the next
    // three. Binding and connecting hold it too, so that no read overlaps them.
    std::mutex receiveLock_;
    std::vector<char> rxBuffer_;
    uint32_t lastSender_ = 0; // the last sender's address and its text, made once for a run of datagrams
    QString lastSenderText_;
    // One send at a time keeps the outgoing order: the sending thread holds it
    // per packet, and a caller sending past an empty outgoing queue holds it too;
    // so do binding and connecting.
    std::mutex sendLock_;
};
