/*
 * Wraps a non-blocking socket with optional receiving and sending threads and Qt-side
 * notification. TMyReceiver reads datagrams into received_ and TMySender drains outgoing_; both
 * copy the descriptor and type when built, so CreateSocket opens the descriptor before starting
 * them and CloseSocket and the destructor join them before closing it. The receiving thread
 * reports through PostMessage, which coalesces messages into one posted Qt event that
 * DeliverMessages turns into handler calls on the object's thread. receiveLock_ and sendLock_
 * serialize reads and writes between the threads and the direct calls.
 */
#include "u_MySocket.h"

#include "u_CommInterface.h"
#include "u_MySocketOs.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <vector>

namespace {
// ReceiveOne reads into one buffer of this size, allocated on first use and kept.
constexpr int kBufferSize = 65535; // enough for any datagram
constexpr int kSocketBufferSize = 65565;
constexpr int kThreadWaitSliceMs = 500; // threads re-check their stop flag at least this often
// Four decimal numbers joined by dots, first octet in the high byte.
QString IPv4Text(uint32_t a) {
    char text[16];
    int n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (a >> shift) & 0xFF;
        if (octet >= 100) text[n++] = char('0' + octet / 100);
        if (octet >= 10) text[n++] = char('0' + octet / 10 % 10);
        text[n++] = char('0' + octet % 10);
        if (shift) text[n++] = '.';
    }
    return QString::fromLatin1(text, n);
}
QEvent::Type SocketMessageEvent() {
    // Registered on the first call and reused so event() can recognise the posts; function-local
    // static initialisation is thread-safe, which matters as the receiving thread may reach
    // PostMessage first.
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}
} // namespace

// ---------------------------------------------------------------- error texts

QString SocketErrorText(int code) {
    // Maps a numeric socket error to a fixed description; any code not listed, zero included, gets
    // the generic text.
    switch (code) {
    case 10004:
        return QStringLiteral("The (blocking) call was canceled through WSACancelBlockingCall.");
    case 10013:
        return QStringLiteral(
            "The requested address is a broadcast address, but the appropriate flag was not set.");
    case 10014:
        return QStringLiteral(
            "The buf argument is not totally contained in a valid part of the user address space.");
    case 10022:
        return QStringLiteral("The socket has not been bound with bind, or an unknown flag was specified, or "
                              "MSG_OOB was specified for a socket with SO_OOBINLINE enabled.");
    case 10024:
        return QStringLiteral("No more socket descriptors are available.");
    case 10035:
        return QStringLiteral("The socket is marked as nonblocking and the requested operation would block.");
    case 10036:
        return QStringLiteral(
            "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still "
            "processing a callback function.");
    case 10037:
        return QStringLiteral("A nonblocking connect call is in progress on the specified socket.");
    case 10038:
        return QStringLiteral("The descriptor is not a socket.");
    case 10040:
        return QStringLiteral(
            "The socket is message oriented, and the message is larger than the maximum supported "
            "by the underlying transport.");
    case 10041:
        return QStringLiteral("The specified protocol is the wrong type for this socket.");
    case 10043:
        return QStringLiteral("The specified protocol is not supported.");
    case 10044:
        return QStringLiteral("The specified socket type is not supported in this address family.");
    case 10045:
        return QStringLiteral(
            "MSG_OOB was specified, but the socket is not stream style such as type SOCK_STREAM, "
            "out-of-band data is not supported in the communication domain associated with this "
            "socket, or the socket is unidirectional and supports only receive operations.");
    case 10047:
        return QStringLiteral("The specified address family is not supported.");
    case 10048:
        return QStringLiteral("The specified address is already in use.");
    case 10049:
        return QStringLiteral("The remote address is not a valid address (such as ADDR_ANY).");
    case 10050:
        return QStringLiteral("The network subsystem has failed.");
    case 10051:
        return QStringLiteral("The network cannot be reached from this host at this time.");
    case 10052:
        return QStringLiteral("The connection has been broken due to the remote host resetting.");
    case 10053:
        return QStringLiteral("The virtual circuit was terminated due to a time-out or other failure. The "
                              "application should close the socket as it is no longer usable.");
    case 10054:
        return QStringLiteral(
            "The virtual circuit was reset by the remote side executing a \"hard\" or "
            "\"abortive\" close. For UPD sockets, the remote host was unable to deliver a "
            "previously sent UDP datagram and responded with a \"Port Unreachable\" ICMP packet. "
            "The application should close the socket as it is no longer usable.");
    case 10055:
        return QStringLiteral("No buffer space is available.");
    case 10056:
        return QStringLiteral("The socket is already connected (connection-oriented sockets only).");
    case 10057:
        return QStringLiteral("The socket is not connected.");
    case 10058:
        return QStringLiteral(
            "The socket has been shut down; it is not possible to send on a socket after shutdown "
            "has been invoked with how set to SD_SEND or SD_BOTH.");
    case 10060:
        return QStringLiteral(
            "The connection has been dropped, because of a network failure or because the system "
            "on the other end went down without notice.");
    case 10061:
        return QStringLiteral("The attempt to connect was forcefully rejected.");
    case 10065:
        return QStringLiteral("The remote host cannot be reached from this host at this time.");
    case 10093:
        return QStringLiteral("A successful WSAStartup must occur before using this function.");
    default:
        return QStringLiteral("Socket error.");
    }
}

// Zero means the caller has no code of its own, so the last system socket error is used instead;
// the two-argument constructor skips this step.
TPacketException::TPacketException(int code) : TPacketException(code ? code : MySockOs::LastError(), true) {}

// Only the suffix is uppercased, with the code as eight hex digits: 10054 gives its reset
// description followed by " (#00002746)".
TPacketException::TPacketException(int code, bool)
    : ERalvoError(SocketErrorText(code) +
                  QStringLiteral(" (#%1)").arg(uint32_t(code), 8, 16, QLatin1Char('0')).toUpper()),
      code_(code) {}

// ---------------------------------------------------------------- packet queue

TMyPacketQuee::~TMyPacketQuee() {
    // Clear reads the whole list out and drops it, freeing every item.
    Clear();
}

bool TMyPacketQuee::IsEmpty() const {
    std::lock_guard g(lock_);
    return itemCount_ == 0;
}

// The copy goes to the moving overload, which then owns its data.
int TMyPacketQuee::Push(const TMyPacket& packet) {
    return Push(TMyPacket(packet));
}

int TMyPacketQuee::Push(TMyPacket&& packet, const std::function<void(int)>& announce) {
    // Items form a singly linked list owned by the queue; each is freed by Pop or ReadAll.
    auto* item = new TMyQueeItem{std::move(packet), nullptr};
    const int bytes = int(item->packet.Data.size());
    int n;
    {
        std::lock_guard g(lock_);
        if (tail_)
            tail_->next = item;
        else
            head_ = item;
        tail_ = item;
        byteCount_ += bytes;
        n = ++itemCount_;
        // Runs inside the lock with the byte total after this push, so concurrent pushers announce
        // in queue order; the callback must not use this queue, whose mutex is not recursive.
        if (announce) announce(byteCount_);
    }
    // Notified after unlocking, so a woken waiter can take the lock at once.
    notEmpty_.notify_all();
    return n;
}

int TMyPacketQuee::PushData(const QByteArray& data) {
    return Push(TMyPacket{data, QString(), 0});
}

// Takes the oldest item; on an empty queue returns false and leaves packet untouched.
bool TMyPacketQuee::Pop(TMyPacket& packet) {
    std::lock_guard g(lock_);
    TMyQueeItem* item = head_;
    if (!item) return false;
    head_ = item->next;
    if (!head_) tail_ = nullptr;
    --itemCount_;
    byteCount_ -= int(item->packet.Data.size());
    packet = std::move(item->packet);
    delete item;
    return true;
}

void TMyPacketQuee::ReadAll(QByteArray& data) {
    TMyQueeItem* list;
    int bytes;
    {
        std::lock_guard g(lock_);
        // The whole list is detached under the lock and joined outside it, so pushers wait only
        // for the swap.
        list = std::exchange(head_, nullptr);
        tail_ = nullptr;
        itemCount_ = 0;
        bytes = std::exchange(byteCount_, 0);
    }
    data.clear();
    if (list && !list->next) { // the usual single datagram: no copy
        data = std::move(list->packet.Data);
        delete list;
        return;
    }
    // Several packets are concatenated in arrival order into a buffer sized by the byte total
    // taken with the list; datagram boundaries are lost.
    data.reserve(bytes);
    while (list) {
        data += list->packet.Data;
        delete std::exchange(list, list->next);
    }
}

// Returns queued bytes, not the number of packets.
int TMyPacketQuee::Count() const {
    std::lock_guard g(lock_);
    return byteCount_;
}

void TMyPacketQuee::Clear() {
    QByteArray dropped;
    ReadAll(dropped);
}

bool TMyPacketQuee::WaitNotEmpty(int timeoutMs, const std::atomic<bool>* abort) {
    std::unique_lock l(lock_);
    // A negative time-out waits zero; a set abort flag ends the wait early, but the result still
    // tells only whether a packet is present.
    notEmpty_.wait_for(l, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                       [&] { return head_ != nullptr || (abort && abort->load()); });
    return head_ != nullptr;
}

void TMyPacketQuee::WakeWaiters() {
    { std::lock_guard g(lock_); }
    notEmpty_.notify_all();
}

// ---------------------------------------------------------------- threads

TMySocketThread::TMySocketThread(const char* className, TMySocket* socket, bool receiving)
    : socket_(socket), handle_(-1), type_(0), quee_(nullptr) {
    // The descriptor and type are copied now, so the socket must hold its handle before a thread
    // is made; later changes to handle_ are not seen by the thread.
    if (!socket)
        throw ERalvoError(
            QStringLiteral("%1: construktor nemuze vytvorit objekt").arg(QLatin1String(className)));
    handle_ = socket->handle_;
    type_ = socket->type_;
    quee_ = receiving ? &socket->received_ : &socket->outgoing_;
}

TMySocketThread::~TMySocketThread() {
    // Derived destructors stop the thread while their own members still exist.
    if (thread_.joinable()) thread_.join();
}

void TMySocketThread::Start() {
    // running_ and finished_ are set by the thread itself around Execute; Start is called from the
    // derived constructors, so the virtual Execute reaches the derived class with its members
    // built.
    thread_ = std::thread([this] {
        running_ = true;
        Execute();
        finished_ = true;
    });
}

void TMySocketThread::SetWindow(TMySocket* window) {
    std::lock_guard g(windowLock_);
    window_ = window;
}

TMySocket* TMySocketThread::Window() {
    std::lock_guard g(windowLock_);
    return window_;
}

// Setting the flag under stopLock_ keeps a SleepUnlessTerminated between its check and its wait
// from missing the notify; WakeUp then interrupts whatever the derived thread blocks on.
void TMySocketThread::Terminate() {
    {
        std::lock_guard g(stopLock_);
        terminated_ = true;
    }
    stopCv_.notify_all();
    WakeUp();
}

void TMySocketThread::WaitFor() {
    // A thread cannot join itself, so that case returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TMySocketThread::SleepUnlessTerminated(int ms) {
    std::unique_lock l(stopLock_);
    // True when the whole time passed without a stop, false as soon as Terminate was called, so
    // loops can use it as their condition.
    return !stopCv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return terminated_.load(); });
}

TMyReceiver::TMyReceiver(TMySocket* socket) : TMySocketThread("TMyReceiver", socket, true) {
    // The wake event exists before Start, since Execute passes it to every wait.
    wakeFd_ = MySockOs::MakeWakeEvent();
    SetWindow(socket);
    Start();
}

TMyReceiver::~TMyReceiver() {
    Terminate();
    WaitFor();
    // Closed only after the join, when no wait can still be using it.
    MySockOs::CloseWakeEvent(wakeFd_);
}

void TMyReceiver::WakeUp() {
    MySockOs::SignalWakeEvent(wakeFd_);
}

void TMyReceiver::Execute() {
    if (type_ != 2) { // stream sockets are not served by this thread
        while (SleepUnlessTerminated(kThreadWaitSliceMs)) {
        }
        return;
    }
    // The only reader of the socket while it runs: takes what is there, then
    // blocks until more comes or it is told to stop.
    while (!terminated_) {
        // WakeUp signals this event, so a stop ends the wait without sitting out the slice.
        const int ready = MySockOs::WaitReadable(handle_, wakeFd_, kThreadWaitSliceMs);
        if (ready < 0) {
            SleepUnlessTerminated(3); // a broken descriptor: keep the stop latency, do not spin
            continue;
        }
        // Nothing, a stop, an empty datagram (dropped) or a pending error (taken
        // by the receive) leaves nothing to announce.
        if (ready > 0) socket_->ReceiveOne(handle_, Window() != nullptr);
    }
}

TMySender::TMySender(TMySocket* socket) : TMySocketThread("TMySender", socket, false) {
    // SetWindow gives the thread a target for announcements; with none, ReceiveOne queues without
    // posting and the sender posts nothing.
    SetWindow(socket);
    Start();
}

TMySender::~TMySender() {
    Terminate();
    WaitFor();
}

void TMySender::WakeUp() {
    // The sender blocks in the queue's WaitNotEmpty, so waking it means waking the queue's
    // waiters.
    quee_->WakeWaiters();
}

void TMySender::Execute() {
    if (type_ != 2) {
        while (SleepUnlessTerminated(kThreadWaitSliceMs)) {
        }
        return;
    }
    for (;;) {
        TMyPacket packet;
        int r;
        {
            // Popping and sending under sendLock_ keeps order with direct sends in SendNow and
            // with Bind and Connect.
            std::lock_guard g(socket_->sendLock_);
            if (!quee_->Pop(packet)) {
                // -2 stands for an empty queue, apart from the -1 a failed send returns.
                r = -2;
            } else {
                // Packets written before a stop still leave (the sends never
                // block), so that none lingers to reach another peer after a reopen.
                r = TMySocket::SendPacket(handle_, packet);
            }
        }
        if (r == -2) {
            // The loop ends only on an empty queue, so everything queued before Terminate is sent
            // first.
            if (terminated_) break;
            quee_->WaitNotEmpty(kThreadWaitSliceMs, &terminated_);
            continue;
        }
        // A failed send is dropped silently: only successes are announced.
        if (r != -1) {
            // The announcement carries the bytes still queued.
            if (TMySocket* w = Window()) w->PostSent(this, quee_->Count());
        }
    }
}

// ---------------------------------------------------------------- the socket

TMySocket::TMySocket(QObject* owner) : QObject(owner) {
    // A default socket is UDP and is not opened until needed.
    Init(stUDP);
}

TMySocket::TMySocket(TMySocketType type, bool createNow, QObject* owner) : QObject(owner) {
    Init(type);
    if (createNow) CreateSocket();
}

TMySocket::~TMySocket() {
    // handle_ is cleared first so HasHandle is false while the threads are joined; the descriptor
    // closes last, after both are gone.
    const int fd = std::exchange(handle_, -1);
    receiver_.reset();
    sender_.reset();
    if (fd >= 0) MySockOs::Close(fd);
}

void TMySocket::Init(TMySocketType type) {
    family_ = 2;
    SetSocketType(type);
    raisingSocketErrors_ = true;
    handle_ = -1;
}

// Only stUDP and stTCP are accepted; the threads serve the socket only when type_ is 2, which
// stUDP sets.
void TMySocket::SetSocketType(TMySocketType type) {
    switch (type) {
    case stUDP:
        type_ = 2;
        protocol_ = 17;
        break;
    case stTCP:
        type_ = 1;
        protocol_ = 6;
        break;
    default:
        throw ERalvoError(QStringLiteral("Unknown socket type."));
    }
    socketType_ = type;
}

void TMySocket::RaiseSocketError(int code) {
    // With raising off, failures pass silently and the callers simply return.
    if (raisingSocketErrors_) throw TPacketException(code);
}

void TMySocket::CreateSocket() {
    // Does nothing while a descriptor is open.
    if (HasHandle()) return;
    const int fd = MySockOs::Socket(family_, type_, protocol_);
    if (fd < 0) {
        RaiseSocketError(MySockOs::LastError());
        return;
    }
    // On failure the new descriptor is closed before the error is raised, so no handle leaks.
    if (!MySockOs::SetNonBlocking(fd)) {
        const int code = MySockOs::LastError();
        MySockOs::Close(fd);
        RaiseSocketError(code);
        return;
    }
    MySockOs::SetBroadcast(fd, broadCastAccept_);
    MySockOs::SetBufferSizes(fd, kSocketBufferSize);
    handle_ = fd;
    // Threads start only now, after handle_ holds the descriptor they copy; their flags may have
    // been set while no socket existed.
    if (receiveThread_) StartReceiver();
    if (sendThread_) StartSender();
    if (onOpenSocket_) onOpenSocket_(this);
}

void TMySocket::Bind() {
    CreateSocket();
    if (!HasHandle()) return;
    // An empty local address means any local interface.
    const uint32_t address = localIP_.isEmpty() ? 0 : MySockOs::InetAddr(localIP_);
    bool ok;
    {
        // scoped_lock takes both locks without deadlock against a thread holding one of them.
        std::scoped_lock g(receiveLock_, sendLock_);
        ok = MySockOs::Bind(handle_, address, localPort_);
    }
    if (!ok) return;
    bound_ = true;
    if (onBindSocket_) onBindSocket_(this);
}

void TMySocket::Connect(bool bindFirst) {
    CreateSocket();
    if (!HasHandle()) return;
    // With bindFirst, an unbound socket is bound to the local address and port before connecting.
    if (bindFirst && !bound_) Bind();
    // An empty remote address is passed on as 0.
    const uint32_t address = remoteIP_.isEmpty() ? 0 : MySockOs::InetAddr(remoteIP_);
    int error = 0;
    {
        std::scoped_lock g(receiveLock_, sendLock_);
        if (!MySockOs::Connect(handle_, address, remotePort_)) error = MySockOs::LastError();
    }
    if (error) {
        RaiseSocketError(error);
        return;
    }
    connected_ = true;
    if (onConnectSocket_) onConnectSocket_(this);
}

void TMySocket::CloseSocket() {
    if (!HasHandle()) return;
    // The sender drains its queue through its own copy of the descriptor during StopSender, so the
    // descriptor must still be open then.
    const int fd = std::exchange(handle_, -1);
    connected_ = false;
    bound_ = false;
    StopReceiver();
    StopSender();
    // Closed only after the threads are gone, so that none of them can touch a
    // descriptor number the system has handed out again.
    MySockOs::Close(fd);
    if (onCloseSocket_) onCloseSocket_(this);
}

void TMySocket::StartReceiver() {
    // Does nothing while a thread exists or no descriptor is open; CreateSocket calls it again
    // once one is.
    if (!receiver_ && HasHandle()) receiver_ = std::make_unique<TMyReceiver>(this);
}

void TMySocket::StartSender() {
    if (!sender_ && HasHandle()) sender_ = std::make_unique<TMySender>(this);
}

void TMySocket::StopReceiver() {
    // Destroying the thread object stops and joins it.
    receiver_.reset();
}

void TMySocket::StopSender() {
    sender_.reset();
}

void TMySocket::SetReceiveThread(bool on) {
    // The setting is remembered, so turning it on before the socket opens takes effect in
    // CreateSocket.
    receiveThread_ = on;
    if (on)
        StartReceiver();
    else
        StopReceiver();
}

void TMySocket::SetSendThread(bool on) {
    sendThread_ = on;
    if (on)
        StartSender();
    else
        StopSender();
}

void TMySocket::SetBroadCastAccept(bool on) {
    broadCastAccept_ = on;
    // Applied now if open, otherwise by CreateSocket.
    if (HasHandle()) MySockOs::SetBroadcast(handle_, on);
}

int TMySocket::SendPacket(int fd, const TMyPacket& packet) {
    const char* d = packet.Data.constData();
    const int n = int(packet.Data.size());
    // A packet with neither address nor port goes to the connected peer; any other is sent to its
    // address, an empty IP passed as 0.
    if (packet.IP.isEmpty() && packet.Port == 0) return MySockOs::Send(fd, d, n);
    const uint32_t address = packet.IP.isEmpty() ? 0 : MySockOs::InetAddr(packet.IP);
    return MySockOs::SendTo(fd, d, n, address, packet.Port);
}

void TMySocket::SendNow(const TMyPacket& packet) {
    // Without a handle there is no sending thread, and the send below fails
    // with "not a socket", as on a socket that was never opened.
    if (sender_) {
        // The lock also waits out a send the thread is making, so the emptiness check and the
        // direct send cannot overtake a packet being popped.
        std::unique_lock g(sendLock_);
        if (outgoing_.IsEmpty()) {
            // Nothing queued before it: send it here, as the thread would
            // (the socket never blocks), and spare the hand-over.
            const int r = SendPacket(handle_, packet);
            g.unlock();
            // A failed direct send is not announced, as in the thread.
            if (r != -1) PostSent(nullptr, 0);
            return;
        }
        // Queued behind earlier packets to keep order; the push wakes the thread.
        outgoing_.Push(packet);
        return;
    }
    // Without a sending thread the send is synchronous: onDataSent_ gets the error code, or 0 on
    // success, before any exception.
    if (SendPacket(handle_, packet) == -1) {
        const int code = MySockOs::LastError();
        if (onDataSent_) onDataSent_(this, code);
        RaiseSocketError(code);
        return;
    }
    if (onDataSent_) onDataSent_(this, 0);
}

void TMySocket::Send(const QByteArray& data) {
    TMyPacket packet{data, QString(), 0};
    if (onBeforeDataSend_) {
        // The handler sees the remote address and port, but only its change to the data is kept.
        TMyPacket p{data, remoteIP_, remotePort_};
        onBeforeDataSend_(this, p);
        packet.Data = p.Data; // the address goes back to "the connected peer"
    }
    SendNow(packet);
}

void TMySocket::SendTo(const QByteArray& data, const QString& ip, uint16_t port) {
    TMyPacket packet{data, ip, port};
    // Here the handler may change address and port as well as data.
    if (onBeforeDataSend_) onBeforeDataSend_(this, packet);
    SendNow(packet);
}

int TMySocket::ReceiveOne(int fd, bool announce) {
    if (fd < 0) return -1;
    // Serializes this read with direct reads from ReceiveWait and with Bind and Connect.
    std::lock_guard g(receiveLock_);
    if (rxBuffer_.empty()) rxBuffer_.resize(kBufferSize);
    TMyPacket packet;
    uint32_t from = 0;
    const int n = MySockOs::RecvFrom(fd, rxBuffer_.data(), kBufferSize, from, packet.Port);
    // Zero or negative counts return without queuing anything.
    if (n <= 0) return n;
    // The text is cached per sender, so datagrams from one peer reuse it; the empty check forces
    // formatting on the first datagram, even from address 0.
    if (from != lastSender_ || lastSenderText_.isEmpty()) {
        lastSender_ = from;
        lastSenderText_ = IPv4Text(from);
    }
    packet.IP = lastSenderText_;
    packet.Data = QByteArray(rxBuffer_.data(), n);
    // Announcing inside the queue lock posts one message per datagram, with the byte total after
    // it, in queue order.
    if (announce)
        received_.Push(std::move(packet), [this](int queuedBytes) { PostMessage(7471, queuedBytes); });
    else
        received_.Push(std::move(packet));
    return n;
}

bool TMySocket::ReceiveWait(int timeoutMs, bool untilTimeout) {
    // A negative time-out waits without end in 500 ms slices until data comes, and then returns at
    // the first data.
    if (timeoutMs < 0) untilTimeout = false;
    // With timeoutMs 100 started at tick 1000, the deadline is 1100; an empty first look waits 101
    // ms, and the look after it returns its result because the tick then exceeds 1100.
    const int64_t deadline = TickCountMs() + std::max(timeoutMs, 0);
    bool result = false;
    for (;;) {
        // One look: the queue the receiving thread fills, or one datagram from the socket.
        if (receiver_ ? !received_.IsEmpty() : ReceiveOne(handle_, false) > 0) result = true;
        // Without untilTimeout the first data ends the call; with it the whole time-out is spent
        // and the result tells whether anything came.
        if (result && !untilTimeout) return true;
        if (timeoutMs == 0) return result;
        const int64_t now = TickCountMs();
        if (timeoutMs > 0 && now > deadline) return result;
        // Block until something may have come, up to just past the deadline
        // (the last look happens once the whole time-out has passed).
        const int wait = timeoutMs < 0 ? kThreadWaitSliceMs : int(deadline - now + 1);
        // With a receiving thread the queue's condition variable wakes on the next push; without
        // one the socket itself is watched for readability.
        if (receiver_ && !untilTimeout)
            received_.WaitNotEmpty(wait);
        else if (!receiver_ && HasHandle())
            MySockOs::WaitReadable(handle_, -1, wait);
        else // the receiving thread collects meanwhile, or there is nothing to watch
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

uint16_t TMySocket::GetBoundPort() const {
    // 0 while no descriptor is open.
    return HasHandle() ? MySockOs::BoundPort(handle_) : 0;
}

// Messages collect in messages_, and only the first after a delivery posts a Qt event, so a burst
// of datagrams costs one event; the receiving thread calls this too.
void TMySocket::PostMessage(uint16_t id, int queuedBytes) {
    // A sent message without a handler would do nothing on arrival.
    if (id == 7472 && !hasOnDataSent_) return;
    bool post;
    {
        std::lock_guard g(messageLock_);
        messages_.push_back({id, queuedBytes});
        post = !std::exchange(deliveryPosted_, true);
    }
    // Dropped by Qt if the socket is gone before it runs.
    if (post) QCoreApplication::postEvent(this, new QEvent(SocketMessageEvent()));
}

bool TMySocket::event(QEvent* e) {
    // Other events go to QObject as usual.
    if (e->type() != SocketMessageEvent()) return QObject::event(e);
    DeliverMessages();
    return true;
}

void TMySocket::DeliverMessages() {
    // QPointer turns null if a handler deletes the socket, so the loop stops before touching
    // members.
    const QPointer<TMySocket> alive(this);
    for (bool first = true;; first = false) {
        TSocketMessage m;
        {
            std::lock_guard g(messageLock_);
            // Messages posted from here on get a new delivery, so that an
            // event loop run inside a handler still sees them, oldest first.
            if (first) deliveryPosted_ = false;
            // Once drained, the vector and read index reset, so storage does not grow across
            // deliveries.
            if (messageHead_ >= messages_.size()) {
                messages_.clear();
                messageHead_ = 0;
                return;
            }
            m = messages_[messageHead_++];
        }
        // 7471 runs WmReceived; every other id runs WmSent.
        if (m.id == 7471)
            WmReceived();
        else
            WmSent();
        if (!alive) return; // a handler freed the socket
    }
}

void TMySocket::WmReceived() {
    // Copies: a handler may free the socket and with it the stored handler.
    if (onRead_) {
        // onRead_ takes precedence; its handler reads the queue itself and nothing is popped here.
        const TMyNotifyMethod h = onRead_;
        h(this);
    } else if (onDataReceive_) {
        TMyPacket packet;
        // One packet is popped per message, matching one message per announced datagram; if the
        // queue was emptied by other means, the handler is skipped.
        if (!received_.Pop(packet)) return;
        const TMyReceiveMethod h = onDataReceive_;
        h(this, packet);
    }
}

void TMySocket::WmSent() {
    if (onDataSent_) {
        const TMySentMethod h = onDataSent_;
        // The code delivered here is always 0; errors reach onDataSent_ only through the
        // synchronous path in SendNow.
        h(this, 0);
    }
}
