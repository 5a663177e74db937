/*
 * Exercises the communication interface through the loopback link and the chatty line:
 * notification lists and the single handler, the read buffer, the deadlines of SendAndWait, the
 * traffic log sent to a local datagram socket, and the reference counting that keeps objects
 * alive. Each test makes its own link with New and opens it where sending or reading is needed.
 * Inject supplies the bytes the peer would send.
 */
#include "chatty_line.h"
#include "support/LoopbackInterface.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {
// Counts calls. Other adds 100, so a call through the wrong method shows at once in the count.
struct Listener {
    int calls = 0;
    void On(ICommunicationInterface*) { ++calls; }
    void Other(ICommunicationInterface*) { calls += 100; }
};

// a is added twice with On. Removing with Other leaves both entries, and removing with On drops
// one, so a Raise calls a once. Two more removals drop the last a entry and then do nothing,
// leaving b's single entry.
TEST(Eventer, RemoveTakesTheFirstEqualEntryOnly) {
    TeventerCiNotify list;
    Listener a, b;
    list.Add(&a, &Listener::On);
    list.Add(&a, &Listener::On);
    list.Add(&b, &Listener::On);
    list.Remove(&a, &Listener::Other); // same object, other method: not equal
    list.Remove(&a, &Listener::On);
    list.Raise(nullptr);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    list.Remove(&a, &Listener::On);
    list.Remove(&a, &Listener::On); // nothing left to remove: nothing happens
    list.Raise(nullptr);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(list.Count(), 1);
}

// A single raise reaches both the list entry and the handler set with SetOnDataReceived. The
// handler read back compares equal to one built from the same object and method.
TEST(CommInterface, NotificationsReachListsThenTheHandler) {
    auto link = New<TLoopbackInterface>();
    Listener listed, handler;
    link->DataReceivedEvents().Add(&listed, &Listener::On);
    link->SetOnDataReceived(TCiNotify(&handler, &Listener::On));
    EXPECT_TRUE(link->GetOnDataReceived() == TCiNotify(&handler, &Listener::On));
    link->RaiseDataReceived();
    EXPECT_EQ(listed.calls, 1);
    EXPECT_EQ(handler.calls, 1);
}

// Reading 0 bytes still fills the buffer from the line, which gives the count of 5. After 2 of 5
// are read, injecting 2 more leaves the count at 3 until a refill is asked for, and then it is 5.
// Reading -1 takes everything there is.
TEST(CommInterface, BufferedReads) {
    auto link = New<TLoopbackInterface>();
    link->Open();
    link->Inject("12345");
    QByteArray d;
    link->ReadBuffered(0, d);
    EXPECT_EQ(d, QByteArray());
    EXPECT_EQ(link->BufferedCount(false), 5);
    link->PeekBuffered(2, d);
    EXPECT_EQ(d, QByteArray("12"));
    link->ReadBuffered(2, d);
    EXPECT_EQ(d, QByteArray("12"));
    link->Inject("67");
    EXPECT_EQ(link->BufferedCount(false), 3); // no refill asked for
    EXPECT_EQ(link->BufferedCount(true), 5);
    link->ReadBuffered(5, d);
    EXPECT_EQ(d, QByteArray("34567"));
    link->Inject("x");
    link->ReadBuffered(-1, d);
    EXPECT_EQ(d, QByteArray("x"));
    EXPECT_EQ(link->BufferedCount(true), 0);
}

TEST(CommInterface, SendAndWaitDeadlines) {
    auto link = New<TLoopbackInterface>();
    QByteArray answer = "old";
    // The link is not open, so SendAndWait clears the answer and writes nothing.
    link->SendAndWait("abc", 100, answer);
    EXPECT_TRUE(answer.isEmpty()); // not active: nothing sent
    EXPECT_TRUE(link->Written().isEmpty());

    link->Open(); // byte time 10 ms
    int64_t t0 = TickCountMs();
    link->SendAndWait("abc", 100, answer);
    EXPECT_GE(TickCountMs() - t0, 180); // 100 + (3 + 5) x 10
    EXPECT_LT(TickCountMs() - t0, 1000);

    // Each arrival moves the deadline to 150 ms after it.
    link->SetResponder([&](const QByteArray&) { return QByteArray("r1"); });
    // The responder answers r1 at once. r2 arrives 100 ms later, within the 150 ms that r1's
    // arrival allowed, so both are collected and the wait ends 150 ms after r2.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        link->Inject("r2");
    });
    t0 = TickCountMs();
    link->SendAndWait("abc", 50, answer);
    late.join();
    EXPECT_EQ(answer, QByteArray("r1r2"));
    EXPECT_GE(TickCountMs() - t0, 100 + 150);

    t0 = TickCountMs();
    // The predicate asks for more while the answer is under 2 bytes. r1 is 2 bytes, so the
    // predicate then returns false and the wait stops well before 1000 ms.
    link->SendAndWait("abc", 1000, answer, [](const QByteArray& a) { return a.size() < 2; });
    EXPECT_EQ(answer, QByteArray("r1"));
    EXPECT_LT(TickCountMs() - t0, 500); // NeedMore ended the wait
}

TEST(CommInterface, SendAndWaitOnALineThatNeverFallsSilentEnds) {
    // A line that delivers a 1 KiB chunk every millisecond must not keep SendAndWait waiting until
    // the chatty line's own limit. The answer comes back empty, and more than kLargestAnswer bytes
    // have streamed by then.
    for (const double byteTime : {0.0, 0.01}) { // a network link; a fast serial line
        auto line = New<TChattyLine>(byteTime);
        line->Open();
        line->StartStreaming([](int n) { return QByteArray(1024, char('a' + n % 26)); });
        QByteArray answer = "old";
        line->SendAndWait("abc", 100, answer);
        EXPECT_FALSE(line->RanOut()) << byteTime; // it ended while bytes kept coming
        line->StopStreaming();
        EXPECT_TRUE(answer.isEmpty()) << byteTime; // a stream is no answer
        EXPECT_GT(line->Streamed(), kLargestAnswer) << byteTime;
    }
}

TEST(CommInterface, TrafficLogGoesToTheTerminalSocketWhenOneListens) {
    auto link = New<TLoopbackInterface>();
    link->Open();
    // g_TrafficLog stays on for this test only and is reset at the end. With no socket bound, the
    // write goes nowhere.
    g_TrafficLog = true;
    link->Write("no listener"); // nothing happens
    QTemporaryDir dir;
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    // The socket path lies under XDG_RUNTIME_DIR, so pointing it at a temporary folder lets the
    // test bind the listening socket itself. The old value is restored at the end.
    qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = dir.filePath(QStringLiteral("TfMainTesselTerm.sock")).toUtf8();
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    link->Write("hi");
    link->Inject("yo");
    QByteArray got;
    link->Read(got);
    char buf[64];
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Each datagram is one direction byte followed by the data: 0x01 for bytes written and 0x02
    // for bytes read.
    EXPECT_EQ(QByteArray(buf, int(std::max<ssize_t>(n, 0))), QByteArray("\x01hi"));
    n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(QByteArray(buf, int(std::max<ssize_t>(n, 0))), QByteArray("\x02yo"));
    ::close(fd);
    g_TrafficLog = false;
    qputenv("XDG_RUNTIME_DIR", old);
}

// A TIntfPtr taken and dropped inside the constructor must not free the half-built object. After
// New the count is 1, a copy makes it 2, and leaving the scope frees the object.
TEST(RefCount, ConstructionHoldsTheObjectAndTheLastReleaseFreesIt) {
    struct Probe : TMyInterfacedObject {
        bool* freed;
        explicit Probe(bool* f) : freed(f) {
            TIntfPtr<Probe> self(this); // a reference taken inside the constructor
        }
        ~Probe() override { *freed = true; }
    };
    bool freed = false;
    {
        auto p = New<Probe>(&freed);
        EXPECT_FALSE(freed);
        EXPECT_EQ(p->RefCount(), 1);
        auto q = p;
        EXPECT_EQ(p->RefCount(), 2);
    }
    EXPECT_TRUE(freed);
}
} // namespace

namespace {
// The only reference left is held by a listener that resets it while the closed list is being
// raised. The link must outlive that call and be freed once it returns.
TEST(CommInterface, AListenerMayDropTheLastReference) {
    struct Link : TLoopbackInterface {
        bool* freed;
        explicit Link(bool* f) : freed(f) {}
        ~Link() override { *freed = true; }
    };
    struct Dropper {
        ICommunicationInterfacePtr held;
        void On(ICommunicationInterface*) { held.reset(); }
    };
    bool freed = false;
    auto link = New<Link>(&freed);
    Link* raw = link.get();
    Dropper d{ICommunicationInterfacePtr(raw)};
    raw->ClosedEvents().Add(&d, &Dropper::On);
    // After link.reset the Dropper holds the last reference, so the object is not freed yet.
    link.reset();
    EXPECT_FALSE(freed);
    raw->RaiseClosed(); // the list is still alive while its listener runs
    EXPECT_TRUE(freed);
}
} // namespace
