// Callers waiting on one TMySocket, with and without its receiving thread:
// while the thread runs it alone reads the socket and the waiters wait for what
// it queues; without it the waiters read the socket themselves. Either way no
// datagram may be lost, doubled, reordered or (with the thread) left unannounced.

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

    explicit ConnectedWithReceiver(bool receiveThread = true) {
        socket->SetRemoteIP(QStringLiteral("127.0.0.1"));
        socket->SetRemotePort(peer.Port());
        socket->SetReceiveThread(receiveThread);
        socket->SetSendThread(true);
        socket->SetOnRead([this](TMySocket*) { ++reads; });
        socket->Connect(false);
    }
};

} // namespace

TEST(MySocketWaiters, DatagramsNobodyWaitsForAreStillAnnounced) {
    ConnectedWithReceiver c;
    // Request and answer rounds, each answer awaited by the caller.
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

class ConcurrentWaiters : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentWaiters, KeepEveryDatagramOnceAndInOrder) {
    // Two callers wait on one socket at once while datagrams stream in.
    const bool receiveThread = GetParam();
    ConnectedWithReceiver c(receiveThread);
    constexpr int kCount = 400;
    int bytes = 0;
    for (int i = 0; i < kCount; ++i)
        bytes += int(QByteArray::number(i).size());
    const uint16_t port = c.socket->GetBoundPort();
    std::atomic<bool> stop{false};
    // With the thread a datagram stays queued (nobody pops meanwhile), so a
    // waiter pauses after each success; without it each call takes one datagram.
    const auto waiter = [&] {
        for (int i = 0; i < 10000 && !stop; ++i)
            if (c.socket->ReceiveWait(30, false) && receiveThread)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread w1(waiter), w2(waiter);
    std::thread sender([&] {
        int sent = 0;
        for (int i = 0; i < kCount; ++i) {
            const QByteArray d = QByteArray::number(i);
            c.peer.SendTo(port, d);
            sent += int(d.size());
            if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            // Keeps less than the socket's buffer in flight, so that a waiter
            // held up by a busy machine cannot make the system drop datagrams.
            for (int rest = 2000; i % 20 == 19 && c.socket->ReceivedCount() < sent && rest > 0; --rest)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    sender.join();
    const bool allIn = PumpUntil([&] { return c.socket->ReceivedCount() >= bytes; }, 5000);
    stop = true;
    w1.join();
    w2.join();
    ASSERT_TRUE(allIn);
    // One notification per datagram from the thread; none from callers reading themselves.
    if (receiveThread) {
        EXPECT_TRUE(PumpUntil([&] { return c.reads >= kCount; }));
    }
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(c.reads, receiveThread ? kCount : 0);
    QList<int> got;
    TMyPacket p;
    while (c.socket->ReceivedQuee().Pop(p))
        got << p.Data.toInt();
    ASSERT_EQ(got.size(), kCount);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(got[i], i);
}

INSTANTIATE_TEST_SUITE_P(MySocketWaiters, ConcurrentWaiters, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithReceiver" : "WithoutReceiver"; });
