// TMySocket's hand-over between waiting callers and its receiving thread:
// while callers wait for their answers they take the datagrams themselves and
// the thread keeps off the socket; nothing may be lost, doubled, reordered or
// left unannounced in either direction.

#include "test_udp_helpers.h"
#include "u_MySocket.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

struct ConnectedWithReceiver {
    TestUdpPeer peer;
    std::unique_ptr<TMySocket> socket = std::make_unique<TMySocket>();
    int reads = 0;

    ConnectedWithReceiver() {
        socket->SetRemoteIP(QStringLiteral("127.0.0.1"));
        socket->SetRemotePort(peer.Port());
        socket->SetReceiveThread(true);
        socket->SetSendThread(true);
        socket->SetOnRead([this](TMySocket*) { ++reads; });
        socket->Connect(false);
    }
};

} // namespace

TEST(MySocketHandOver, TheThreadTakesOverOnceCallersStopWaiting) {
    ConnectedWithReceiver c;
    // Request and answer rounds, each answer taken by the waiting caller.
    for (int i = 0; i < 20; ++i) {
        c.socket->Send("q");
        ASSERT_TRUE(c.peer.Receive().has_value());
        c.peer.Reply(QByteArray::number(i));
        ASSERT_TRUE(c.socket->ReceiveWait(2000, false));
        QByteArray answer;
        c.socket->ReadAllData(answer);
        EXPECT_EQ(answer, QByteArray::number(i));
    }
    ASSERT_TRUE(PumpUntil([&] { return c.reads == 20; }));
    // Nobody waits now: the receiving thread must still take and announce these.
    c.peer.SendTo(c.socket->GetBoundPort(), "late1");
    c.peer.SendTo(c.socket->GetBoundPort(), "late2");
    ASSERT_TRUE(PumpUntil([&] { return c.reads == 22; }));
    QByteArray rest;
    c.socket->ReadAllData(rest);
    EXPECT_EQ(rest, "late1late2");
}

TEST(MySocketHandOver, ConcurrentWaitersKeepEveryDatagramInOrder) {
    // Two callers wait on one socket at once while datagrams stream in: of
    // them and the receiving thread, whoever takes a datagram, each must be
    // queued once, in arrival order, and announced once.
    ConnectedWithReceiver c;
    constexpr int kCount = 400;
    const uint16_t port = c.socket->GetBoundPort();
    std::atomic<bool> stop{false};
    const auto waiter = [&] {
        for (int i = 0; i < 10000 && !stop; ++i)
            if (c.socket->ReceiveWait(30, false))
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // nobody pops meanwhile
    };
    std::thread w1(waiter), w2(waiter);
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            c.peer.SendTo(port, QByteArray::number(i));
            if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    sender.join();
    const bool allIn = PumpUntil([&] { return c.reads >= kCount; }, 5000);
    stop = true;
    w1.join();
    w2.join();
    ASSERT_TRUE(allIn);
    PumpUntil([] { return false; }, 50); // no notification beyond one per datagram
    EXPECT_EQ(c.reads, kCount);
    QList<int> got;
    TMyPacket p;
    while (c.socket->ReceivedQuee().Pop(p))
        got << p.Data.toInt();
    ASSERT_EQ(got.size(), kCount);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(got[i], i);
}
