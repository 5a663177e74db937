// TMySocket over real loopback UDP: queues, threads on and off, waiting,
// notifications and socket errors.

#include "test_udp_helpers.h"
#include "u_CommInterface.h"
#include "u_MySocket.h"

#include <QThread>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

// Builds a packet from C strings. The defaults give an empty address and port 0.
TMyPacket Packet(const char* data, const char* ip = "", uint16_t port = 0) {
    return TMyPacket{QByteArray(data), QString::fromLatin1(ip), port};
}

// A socket connected to a local peer, with the threads asked for.
struct Connected {
    TestUdpPeer peer;
    std::unique_ptr<TMySocket> socket = std::make_unique<TMySocket>();

    // Points the socket at the peer and sets the thread choices, all before Connect.
    Connected(bool receiveThread, bool sendThread) {
        socket->SetRemoteIP(QStringLiteral("127.0.0.1"));
        socket->SetRemotePort(peer.Port());
        socket->SetReceiveThread(receiveThread);
        socket->SetSendThread(sendThread);
        socket->Connect(false);
    }
    // The port the socket got when it was bound; the peer sends here to reach it.
    uint16_t LocalPort() const { return socket->GetBoundPort(); }
};

} // namespace

TEST(MyPacketQuee, CountsBytesAndKeepsArrivalOrder) {
    TMyPacketQuee q;
    EXPECT_TRUE(q.IsEmpty());
    // Push and PushData return the number of packets now queued, while Count counts bytes: 3 + 5 =
    // 8.
    EXPECT_EQ(q.Push(Packet("abc", "10.0.0.1", 7)), 1);
    EXPECT_EQ(q.PushData("defgh"), 2);
    EXPECT_EQ(q.Count(), 8); // bytes, not items

    TMyPacket p;
    ASSERT_TRUE(q.Pop(p));
    EXPECT_EQ(p.Data, "abc");
    EXPECT_EQ(p.IP, "10.0.0.1");
    EXPECT_EQ(p.Port, 7);
    EXPECT_EQ(q.Count(), 5);
    ASSERT_TRUE(q.Pop(p));
    EXPECT_EQ(p.Data, "defgh");
    // PushData leaves the address empty and the port 0.
    EXPECT_TRUE(p.IP.isEmpty());
    EXPECT_EQ(p.Port, 0);
    EXPECT_FALSE(q.Pop(p));

    q.Push(Packet("abc"));
    q.Push(Packet("defgh"));
    q.Push(Packet(""));
    QByteArray all;
    // ReadAll concatenates every payload in queue order, empty ones included, and empties the
    // queue. On an empty queue it yields an empty array.
    q.ReadAll(all);
    EXPECT_EQ(all, "abcdefgh");
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Count(), 0);
    q.ReadAll(all);
    EXPECT_TRUE(all.isEmpty());
}

TEST(MyPacketQuee, WaitNotEmptyWakesOnPushFromAnotherThread) {
    TMyPacketQuee q;
    const int64_t t0 = TickCountMs();
    // An empty queue makes the wait time out after about 30 ms.
    EXPECT_FALSE(q.WaitNotEmpty(30));
    EXPECT_GE(TickCountMs() - t0, 25);

    // A push from another thread after 20 ms wakes the waiter long before its 5 s limit.
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.PushData("x");
    });
    EXPECT_TRUE(q.WaitNotEmpty(5000));
    pusher.join();

    // An abort flag that is already true makes the wait return false well before its 5 s timeout.
    std::atomic<bool> abort{true};
    TMyPacketQuee empty;
    const int64_t t1 = TickCountMs();
    EXPECT_FALSE(empty.WaitNotEmpty(5000, &abort));
    EXPECT_LT(TickCountMs() - t1, 1000);
}

// Maps system errno values to socket error numbers, and those numbers to texts.
TEST(MySocketErrors, CodesAndTexts) {
    struct Case {
        int sysErrno;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ECONNREFUSED, 10061, "The attempt to connect was forcefully rejected."},
        {EADDRINUSE, 10048, "The specified address is already in use."},
        {ENETUNREACH, 10051, "The network cannot be reached from this host at this time."},
        {EACCES, 10013,
         "The requested address is a broadcast address, but the appropriate flag was not set."},
        {EAGAIN, 10035, "The socket is marked as nonblocking and the requested operation would block."},
        {ENOTSOCK, 10038, "The descriptor is not a socket."},
        {EHOSTUNREACH, 10065, "The remote host cannot be reached from this host at this time."},
        {EMSGSIZE, 10040,
         "The socket is message oriented, and the message is larger than the maximum supported by the "
         "underlying transport."},
        {ENOPROTOOPT, 10042, "Socket error."}, // a code the table has no text for
        {ENOENT, ENOENT, "Socket error."},     // not a socket error at all
    };
    // Worked cases: ECONNREFUSED becomes 10061 with its own text. ENOPROTOOPT maps to 10042, which
    // has no text, so the generic one is used. ENOENT passes through unchanged and also gets the
    // generic text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sysErrno);
        EXPECT_EQ(SocketErrorCode(c.sysErrno), c.code);
        EXPECT_EQ(SocketErrorText(c.code), QString::fromUtf8(c.text));
    }

    // The message appends the code as eight hex digits: 10048 is 0x2740.
    const TPacketException e(10048);
    EXPECT_EQ(e.Code(), 10048);
    EXPECT_EQ(e.Message(), "The specified address is already in use. (#00002740)");
    // Code 0 makes the exception read errno instead. Here that is ECONNREFUSED, which maps to
    // 10061, or 0x274D.
    errno = ECONNREFUSED; // code 0: the calling thread's last error
    EXPECT_EQ(TPacketException(0).Message(), "The attempt to connect was forcefully rejected. (#0000274D)");
}

// The receiver and sender threads throw ERalvoError from their constructors when given a null
// socket.
TEST(MySocketErrors, ThreadsNeedASocket) {
    try {
        TMyReceiver r(nullptr);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), "TMyReceiver: construktor nemuze vytvorit objekt");
    }
    try {
        TMySender s(nullptr);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), "TMySender: construktor nemuze vytvorit objekt");
    }
}

TEST(MySocket, LifecycleRaisesItsNotificationsInOrder) {
    TestUdpPeer peer;
    TMySocket s;
    QStringList events;
    s.SetOnOpenSocket([&](TMySocket*) { events << "open"; });
    s.SetOnBindSocket([&](TMySocket*) { events << "bind"; });
    s.SetOnConnectSocket([&](TMySocket*) { events << "connect"; });
    s.SetOnCloseSocket([&](TMySocket*) { events << "close"; });
    s.SetLocalIP(QStringLiteral("127.0.0.1"));
    s.SetRemoteIP(QStringLiteral("127.0.0.1"));
    s.SetRemotePort(peer.Port());
    s.SetReceiveThread(true);
    s.SetSendThread(true);
    // Before Connect there is no handle, no running thread and bound port 0, even though both
    // threads were asked for.
    EXPECT_FALSE(s.HasHandle());
    EXPECT_FALSE(s.ReceiverRunning()); // threads live only while a handle exists
    EXPECT_EQ(s.GetBoundPort(), 0);

    // One Connect creates, binds and connects the handle and starts both threads. It raises open,
    // bind and connect in that order.
    s.Connect(true);
    EXPECT_TRUE(s.HasHandle());
    EXPECT_TRUE(s.Bound());
    EXPECT_TRUE(s.Connected());
    EXPECT_TRUE(s.ReceiverRunning());
    EXPECT_TRUE(s.SenderRunning());
    EXPECT_NE(s.GetBoundPort(), 0);
    EXPECT_EQ(events, QStringList({"open", "bind", "connect"}));

    // CloseSocket stops both threads and clears the bound port. The second call finds nothing to
    // close and raises no further close notification.
    s.CloseSocket();
    EXPECT_FALSE(s.HasHandle());
    EXPECT_FALSE(s.Bound());
    EXPECT_FALSE(s.Connected());
    EXPECT_FALSE(s.ReceiverRunning());
    EXPECT_FALSE(s.SenderRunning());
    EXPECT_EQ(s.GetBoundPort(), 0);
    s.CloseSocket(); // nothing to close: no second notification
    EXPECT_EQ(events, QStringList({"open", "bind", "connect", "close"}));
}

TEST(MySocket, ReceiveThreadQueuesDatagramsAndNotifiesOnTheOwnerThread) {
    Connected c(true, false);
    int reads = 0;
    bool onOwnerThread = true;
    // The notification is posted to the owner's event loop, so reads only rises while PumpUntil
    // runs that loop.
    c.socket->SetOnRead([&](TMySocket*) {
        ++reads;
        onOwnerThread &= QThread::currentThread() == qApp->thread();
    });

    c.peer.SendTo(c.LocalPort(), "abc");
    c.peer.SendTo(c.LocalPort(), "defgh");
    ASSERT_TRUE(PumpUntil([&] { return reads == 2; }));
    EXPECT_TRUE(onOwnerThread);
    // ReceivedCount counts bytes: 3 + 5 = 8.
    EXPECT_EQ(c.socket->ReceivedCount(), 8);

    TMyPacket p;
    ASSERT_TRUE(c.socket->ReceivedQuee().Pop(p));
    EXPECT_EQ(p.Data, "abc");
    // Each queued packet keeps its sender's address and port.
    EXPECT_EQ(p.IP, "127.0.0.1");
    EXPECT_EQ(p.Port, c.peer.Port());
    QByteArray rest;
    c.socket->ReadAllData(rest);
    EXPECT_EQ(rest, "defgh");
}

// When OnRead is unset, OnDataReceive gets each datagram as its own packet, and nothing is left in
// the queue.
TEST(MySocket, OnDataReceiveGetsOnePacketPerDatagramWhenOnReadIsUnset) {
    Connected c(true, false);
    QList<QByteArray> got;
    c.socket->SetOnDataReceive([&](TMySocket*, TMyPacket& p) { got << p.Data; });
    c.peer.SendTo(c.LocalPort(), "one");
    c.peer.SendTo(c.LocalPort(), "two");
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(got, QList<QByteArray>({"one", "two"}));
    EXPECT_TRUE(c.socket->ReceivedQuee().IsEmpty());
}

TEST(MySocket, SendingThreadSendsToThePeerOrToTheGivenAddress) {
    Connected c(false, true);
    TestUdpPeer other;
    QList<int> sent;
    bool onOwnerThread = true;
    // With the sending thread, OnDataSent runs on the owner thread, once per datagram, with code
    // 0.
    c.socket->SetOnDataSent([&](TMySocket*, int code) {
        sent << code;
        onOwnerThread &= QThread::currentThread() == qApp->thread();
    });

    c.socket->Send("to peer");
    c.socket->SendTo("to other", QStringLiteral("127.0.0.1"), other.Port());
    // An empty address with port 0 falls back to the connected peer.
    c.socket->SendTo("to peer again", QString(), 0); // no address: the connected peer
    EXPECT_EQ(c.peer.Receive(), QByteArray("to peer"));
    EXPECT_EQ(other.Receive(), QByteArray("to other"));
    EXPECT_EQ(c.peer.Receive(), QByteArray("to peer again"));
    EXPECT_EQ(c.peer.LastSenderPort(), c.LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return sent.size() == 3; }));
    EXPECT_EQ(sent, QList<int>({0, 0, 0}));
    EXPECT_TRUE(onOwnerThread);
}

TEST(MySocket, WithoutSendingThreadSendsAtOnce) {
    Connected c(false, false);
    QList<int> sent;
    c.socket->SetOnDataSent([&](TMySocket*, int code) { sent << code; });
    c.socket->Send("now");
    // Without a sending thread, OnDataSent runs inside Send, before Send returns.
    EXPECT_EQ(sent, QList<int>({0})); // synchronous, no event loop needed
    EXPECT_EQ(c.peer.Receive(), QByteArray("now"));
}

TEST(MySocket, BeforeDataSendMayChangeThePacket) {
    // Runs once without and once with the sending thread. In both cases the handler's data change
    // applies, but only SendTo takes the handler's address: "b", addressed to the peer, ends up at
    // other.
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread);
        Connected c(false, thread);
        TestUdpPeer other;
        c.socket->SetOnBeforeDataSend([&](TMySocket*, TMyPacket& p) {
            p.Data = "<" + p.Data + ">";
            p.IP = QStringLiteral("127.0.0.1");
            p.Port = other.Port();
        });
        c.socket->Send("a"); // Send keeps the data change only: still to the peer
        EXPECT_EQ(c.peer.Receive(), QByteArray("<a>"));
        c.socket->SendTo("b", QStringLiteral("127.0.0.1"), c.peer.Port()); // SendTo takes the address too
        EXPECT_EQ(other.Receive(), QByteArray("<b>"));
    }
}

// The two threads are switched on and off independently on an open socket.
TEST(MySocket, StoppingTheSendingThreadLeavesTheReceiverRunning) {
    Connected c(true, true);
    c.socket->SetSendThread(false);
    EXPECT_FALSE(c.socket->SenderRunning());
    EXPECT_TRUE(c.socket->ReceiverRunning());
    c.peer.SendTo(c.LocalPort(), "still here");
    // The receiving thread still queues datagrams after the sending thread has stopped.
    EXPECT_TRUE(c.socket->ReceiveWait(2000, false));
    QByteArray data;
    c.socket->ReadAllData(data);
    EXPECT_EQ(data, "still here");
    c.socket->Send("sent at once"); // no thread: synchronous send
    EXPECT_EQ(c.peer.Receive(), QByteArray("sent at once"));

    c.socket->SetSendThread(true);
    EXPECT_TRUE(c.socket->SenderRunning());
    c.socket->SetReceiveThread(false);
    EXPECT_FALSE(c.socket->ReceiverRunning());
    EXPECT_TRUE(c.socket->SenderRunning());
}

// ReceiveWait with and without a receiving thread. Bounds are generous: the
// checks are that the call waits (or not), not how precisely.
class ReceiveWaitTest : public ::testing::TestWithParam<bool> {};

// Timeout 0 returns false at once with either value of the second argument.
TEST_P(ReceiveWaitTest, ZeroTimeoutLooksOnce) {
    Connected c(GetParam(), false);
    const int64_t t0 = TickCountMs();
    EXPECT_FALSE(c.socket->ReceiveWait(0, false));
    EXPECT_FALSE(c.socket->ReceiveWait(0, true));
    EXPECT_LT(TickCountMs() - t0, 50);
}

TEST_P(ReceiveWaitTest, ReturnsAtTheFirstDatagram) {
    Connected c(GetParam(), false);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.peer.SendTo(c.LocalPort(), "late");
    });
    const int64_t t0 = TickCountMs();
    EXPECT_TRUE(c.socket->ReceiveWait(3000, false));
    const int64_t took = TickCountMs() - t0;
    late.join();
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 2000);
    // The wait returns on the first arrival, about 50 ms in, with the 4 bytes of "late" queued.
    EXPECT_EQ(c.socket->ReceivedCount(), 4);
}

TEST_P(ReceiveWaitTest, UntilTimeoutLastsTheWholeTimeAndCollectsEverything) {
    Connected c(GetParam(), false);
    c.peer.SendTo(c.LocalPort(), "1");
    c.peer.SendTo(c.LocalPort(), "22");
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.peer.SendTo(c.LocalPort(), "333");
    });
    const int64_t t0 = TickCountMs();
    // With true the wait runs the full 150 ms although data was queued from the start. It also
    // collects the datagram sent 30 ms in, giving 1 + 2 + 3 bytes in arrival order.
    EXPECT_TRUE(c.socket->ReceiveWait(150, true));
    const int64_t took = TickCountMs() - t0;
    later.join();
    EXPECT_GE(took, 145);
    EXPECT_LT(took, 1500);
    QByteArray all;
    c.socket->ReadAllData(all);
    EXPECT_EQ(all, "122333");
}

TEST_P(ReceiveWaitTest, NothingArrivingTimesOut) {
    Connected c(GetParam(), false);
    const int64_t t0 = TickCountMs();
    // When nothing arrives, the wait returns false after about 80 ms.
    EXPECT_FALSE(c.socket->ReceiveWait(80, false));
    const int64_t took = TickCountMs() - t0;
    EXPECT_GE(took, 78);
    EXPECT_LT(took, 1500);
}

// Each case runs with and without the receiving thread, and the bool picks the suffix of the case
// name.
INSTANTIATE_TEST_SUITE_P(Thread, ReceiveWaitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithReceiver" : "WithoutReceiver"; });

TEST(MySocketErrors, ConnectToABroadcastAddressFailsWithOrWithoutRaising) {
    // An unparsable address is the broadcast address; nothing is sent by a connect.
    for (const char* ip : {"255.255.255.255", "no.such.host"}) {
        SCOPED_TRACE(ip);
        TMySocket s;
        s.SetRemoteIP(QString::fromLatin1(ip));
        // Connect raises code 10013 with the broadcast text for both addresses, and the socket
        // does not count as connected.
        s.SetRemotePort(30718);
        try {
            s.Connect(false);
            FAIL() << "no error";
        } catch (const TPacketException& e) {
            EXPECT_EQ(e.Code(), 10013);
            EXPECT_TRUE(e.Message().startsWith("The requested address is a broadcast address"));
        }
        EXPECT_FALSE(s.Connected());

        TMySocket quiet;
        // With raising off, the same failure is silent. A handle exists, but the socket is not
        // connected.
        quiet.SetRaisingSocketErrors(false);
        quiet.SetRemoteIP(QString::fromLatin1(ip));
        quiet.SetRemotePort(30718);
        EXPECT_NO_THROW(quiet.Connect(false));
        EXPECT_FALSE(quiet.Connected());
        EXPECT_TRUE(quiet.HasHandle());
    }
}

TEST(MySocketErrors, BindToAPortInUseStaysQuietlyUnbound) {
    TestUdpPeer holder; // keeps 127.0.0.1:port busy
    TMySocket s;
    bool bindNotified = false;
    s.SetOnBindSocket([&](TMySocket*) { bindNotified = true; });
    s.SetLocalIP(QStringLiteral("127.0.0.1"));
    s.SetLocalPort(holder.Port());
    // Binding to a port held by another socket raises nothing here. The socket keeps a handle but
    // stays unbound, no bind notification fires, and the bound port differs from the busy one.
    EXPECT_NO_THROW(s.Bind());
    EXPECT_TRUE(s.HasHandle());
    EXPECT_FALSE(s.Bound());
    EXPECT_FALSE(bindNotified);
    EXPECT_NE(s.GetBoundPort(), holder.Port());
}

TEST(MySocketErrors, SendToAClosedPortReportsRefusedConnection) {
    const uint16_t closed = ClosedUdpPort();
    for (bool raising : {true, false}) {
        SCOPED_TRACE(raising);
        TMySocket s;
        s.SetRaisingSocketErrors(raising);
        s.SetRemoteIP(QStringLiteral("127.0.0.1"));
        s.SetRemotePort(closed);
        s.Connect(false);
        QList<int> sent;
        s.SetOnDataSent([&](TMySocket*, int code) { sent << code; });
        // The first send reports 0. The loopback answers a datagram to a closed port afterwards,
        // and that answer surfaces as 10061 on a later send; the loop tries up to 5 times.
        s.Send("first"); // leaves; the port-unreachable answer arrives afterwards
        int refusedAt = -1;
        for (int i = 0; i < 5 && refusedAt < 0; ++i) {
            try {
                // A receive would consume the pending error: just give the answer time.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // With raising on, the refusal arrives as an exception. With it off, it shows up
                // only in OnDataSent.
                s.Send("again");
            } catch (const TPacketException& e) {
                EXPECT_EQ(e.Code(), 10061);
                EXPECT_EQ(e.Message(), "The attempt to connect was forcefully rejected. (#0000274D)");
                refusedAt = i;
            }
            if (!raising && sent.contains(10061)) refusedAt = i;
        }
        EXPECT_GE(refusedAt, 0);
        EXPECT_TRUE(sent.contains(10061));
        EXPECT_EQ(sent.first(), 0);
    }
}

TEST(MySocketErrors, SendWithoutHandleFails) {
    TMySocket s;
    s.SetSendThread(true); // no handle, so no thread either: the send is tried at once
    QList<int> sent;
    s.SetOnDataSent([&](TMySocket*, int code) { sent << code; });
    // Without a handle, SetSendThread started no thread, so Send is tried at once. It fails with
    // 10038, reports that code through OnDataSent and then throws.
    EXPECT_THROW(s.Send("x"), TPacketException);
    EXPECT_EQ(sent, QList<int>({10038}));
    EXPECT_FALSE(s.HasHandle());
    s.SetRaisingSocketErrors(false);
    // With raising off, the same failure returns without an exception.
    EXPECT_NO_THROW(s.SendTo("x", QStringLiteral("127.0.0.1"), 9));
}

TEST(MySocket, OptionsAndSocketTypes) {
    // Passing a type and true creates the handle in the constructor. SO_BROADCAST starts off.
    TMySocket s(stUDP, true);
    EXPECT_TRUE(s.HasHandle());
    int on = -1;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(s.Handle(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_EQ(on, 0);
    s.SetBroadCastAccept(true); // applied to the open handle at once; nothing is sent
    ::getsockopt(s.Handle(), SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_NE(on, 0);
    int type = 0;
    ::getsockopt(s.Handle(), SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);

    TMySocket stream(stTCP, true);
    EXPECT_EQ(stream.SocketType(), stTCP);
    ::getsockopt(stream.Handle(), SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_STREAM);
    // Stream sockets accept both thread requests.
    stream.SetReceiveThread(true); // stream sockets: the threads only idle
    stream.SetSendThread(true);
    stream.CloseSocket();

    try {
        // An out-of-range type throws, and the socket keeps its UDP type.
        s.SetSocketType(TMySocketType(7));
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), "Unknown socket type.");
    }
    EXPECT_EQ(s.SocketType(), stUDP);
}

TEST(MySocket, PendingNotificationsDieWithTheSocket) {
    TestUdpPeer peer;
    int reads = 0;
    {
        // The socket is destroyed at the end of this block while its read notification is still
        // posted. Pumping afterwards runs nothing, so reads stays 0.
        auto s = std::make_unique<TMySocket>();
        s->SetRemoteIP(QStringLiteral("127.0.0.1"));
        s->SetRemotePort(peer.Port());
        s->SetReceiveThread(true);
        s->SetOnRead([&](TMySocket*) { ++reads; });
        s->Connect(false);
        peer.SendTo(s->GetBoundPort(), "x");
        EXPECT_TRUE(s->ReceiveWait(2000, false)); // queued and posted, not delivered yet
    }
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(reads, 0);
}

TEST(MySocket, NotificationsKeepThePostingOrder) {
    Connected c(true, true);
    QString order;
    c.socket->SetOnDataSent([&](TMySocket*, int) { order += 'S'; });
    c.socket->SetOnRead([&](TMySocket*) { order += 'R'; });
    for (int i = 0; i < 5; ++i) {
        c.socket->Send("q");
        ASSERT_TRUE(c.peer.Receive().has_value());
        c.peer.Reply("a");
        ASSERT_TRUE(c.socket->ReceiveWait(2000, false));
        QByteArray answer;
        c.socket->ReadAllData(answer);
        EXPECT_EQ(answer, "a");
    }
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 10; }));
    // Each round's send notification is posted before its answer's read notification, and delivery
    // keeps that order, so 5 rounds give SRSRSRSRSR.
    EXPECT_EQ(order, "SRSRSRSRSR");
}

TEST(MySocket, DatagramsStayInOrderWhoeverTakesThem) {
    // A caller waits while the receiving thread takes the datagrams: the queue
    // holds them in arrival order, each exactly once, each announced once.
    Connected c(true, false);
    int reads = 0;
    c.socket->SetOnRead([&](TMySocket*) { ++reads; });
    constexpr int kCount = 300;
    const uint16_t port = c.LocalPort();
    const int64_t deadline = TickCountMs() + 5000;
    // The sender keeps at most 64 datagrams ahead of the caller, so that a slow
    // (loaded, sanitized) receiver never lets the kernel's buffer overflow: a
    // datagram dropped there is not what this test is about.
    std::atomic<int> taken{0};
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            // The sender pauses while it is more than 64 datagrams ahead of what the caller has
            // popped, unless the deadline has passed.
            while (i - taken.load() > 64 && TickCountMs() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            c.peer.SendTo(port, QByteArray::number(i));
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    QList<int> got;
    while (got.size() < kCount && TickCountMs() < deadline) {
        // The return value is ignored; the wait only paces the loop, and the pops below decide
        // what was received.
        c.socket->ReceiveWait(100, false);
        TMyPacket p;
        while (c.socket->ReceivedQuee().Pop(p))
            got << p.Data.toInt();
        // Publishes the caller's progress for the sender's throttle.
        taken = int(got.size());
    }
    sender.join();
    ASSERT_EQ(got.size(), kCount);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(got[i], i);
    EXPECT_TRUE(PumpUntil([&] { return reads == kCount; })); // one notification per datagram
}

TEST(MySocket, AHandlerMayFreeTheSocket) {
    TestUdpPeer peer;
    auto* s = new TMySocket;
    s->SetRemoteIP(QStringLiteral("127.0.0.1"));
    s->SetRemotePort(peer.Port());
    s->SetReceiveThread(true);
    int reads = 0;
    // The handler deletes its own socket. The second datagram's notification then never runs, so
    // reads ends at 1.
    s->SetOnRead([&](TMySocket* self) {
        ++reads;
        delete self;
    });
    s->Connect(false);
    peer.SendTo(s->GetBoundPort(), "1");
    peer.SendTo(s->GetBoundPort(), "2");
    PumpUntil([&] { return reads > 0; });
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(reads, 1);
}
