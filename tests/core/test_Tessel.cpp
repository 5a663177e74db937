/*
 * Checks the format-97 framing helpers and TTesselStack. The stack buffers bytes from a
 * communication interface, cuts frames out of noise and routes each frame to the devices
 * registered by address. BuildFrame, ValidateFrame, ExtractFrame and ParseFrame are tested on
 * fixed frames. The stack is then fed through ProcessReceived, through the interface's
 * data-received event, or through a responder that injects answers while a Transaction waits. A
 * Transaction must match its answer by address and signature, route everything else afterwards and
 * end on time even on lines that never stop sending. Later tests check that the stack keeps one
 * listener, releases its devices and interface when it is destroyed, and survives notifications
 * from another thread.
 */
#include "chatty_line.h"
#include "support/LoopbackInterface.h"
#include "u_TesselStack.h"
#include "u_TesselStackDevice.h"

#include <gtest/gtest.h>
#include <thread>

namespace {
// Serves both as the expected output of Frame(0x31, 0x02, 0xF3) and as the base that each
// validation case corrupts in one place.
const QByteArray kWorked = QByteArray::fromHex("2a61000531 02f3490d");

// Thin wrapper so the cases read short; data defaults to empty.
QByteArray Frame(uint8_t addr, uint8_t sig, uint8_t code, const QByteArray& data = {}) {
    return BuildFrame(addr, sig, code, data);
}

TEST(Format97, WorkedExampleAndValidationCodes) {
    EXPECT_EQ(Frame(0x31, 0x02, 0xF3), kWorked);
    EXPECT_EQ(ValidateFrame(kWorked), 0);
    struct Case {
        QByteArray frame;
        int code;
    };
    // Each variant breaks one position of the valid frame, and ValidateFrame returns a distinct
    // code per check: 1 too short, 2 start byte, 3 format byte, 4 extra trailing byte, 5 a changed
    // inner byte, 6 end byte, 0 valid.
    QByteArray badByte = kWorked;
    badByte[4] = 0x32;
    QByteArray badEnd = kWorked;
    badEnd[8] = 0x0A;
    QByteArray badPrefix = kWorked;
    badPrefix[0] = '#';
    QByteArray badFormat = kWorked;
    badFormat[1] = 'b';
    const Case cases[] = {{kWorked.left(7), 1}, {badPrefix, 2}, {badFormat, 3},         {kWorked + "x", 4},
                          {badByte, 5},         {badEnd, 6},    {Frame(1, 2, 3, "abc"), 0}};
    // The hex of a failing frame is printed with the mismatch.
    for (const auto& c : cases) EXPECT_EQ(ValidateFrame(c.frame), c.code) << c.frame.toHex().constData();
}

TEST(Format97, ExtractAndParse) {
    // Eleven bytes: the nine-byte frame followed by the start of another one.
    QByteArray buf = kWorked + "*a";
    // With false the frame is only peeked and the buffer keeps all 11 bytes; with true it is
    // removed, leaving the unfinished "*a", which yields no frame and stays in the buffer.
    EXPECT_EQ(ExtractFrame(buf, false), kWorked);
    EXPECT_EQ(buf.size(), 11);
    EXPECT_EQ(ExtractFrame(buf, true), kWorked);
    EXPECT_EQ(buf, QByteArray("*a"));
    EXPECT_TRUE(ExtractFrame(buf, true).isEmpty());

    const TTesselFormat97 f = ParseFrame(Frame(7, 9, 0, "xyz"));
    EXPECT_EQ(f.address, 7);
    EXPECT_EQ(f.signature, 9);
    EXPECT_EQ(f.instruction, 0);
    EXPECT_EQ(f.data, QByteArray("xyz"));
    // The length field counts the data plus five, so three data bytes give 8; the 70000-byte case
    // below follows the same rule and wraps at 16 bits.
    EXPECT_EQ(f.length, 8);
    EXPECT_EQ(f.end, 0x0D);
    EXPECT_THROW(ParseFrame(kWorked.left(8)), ETesselFrameError);
    // A length field that promises more bytes than the frame holds is rejected by a throw, not by
    // a short read.
    EXPECT_THROW(ParseFrame(QByteArray::fromHex("2a61ffff000000000d")), ETesselFrameError);
    EXPECT_EQ(BuildFrame(1, 1, 1, QByteArray(70000, 'x')).mid(2, 2), QByteArray::fromHex("1175")); // 70005 mod 65536
}

// Remembers every frame the stack routes to it.
class TRecordingDevice : public TTesselStackDevice {
public:
    using TTesselStackDevice::TTesselStackDevice;
    // Records the frame first and then calls the base class, so the device's normal handling still
    // runs.
    void ProcessFrame(const TTesselFormat97& f) override {
        frames.append(f);
        TTesselStackDevice::ProcessFrame(f);
    }
    QList<TTesselFormat97> frames;
};

// Two devices, at addresses 5 and 6, share one open loopback link; TearDown removes both and
// detaches the interface so no references remain between tests.
struct StackFixture : ::testing::Test {
    TIntfPtr<TLoopbackInterface> link = New<TLoopbackInterface>();
    TIntfPtr<TTesselStack> stack = New<TTesselStack>();
    TIntfPtr<TRecordingDevice> dev5 = New<TRecordingDevice>(5);
    TIntfPtr<TRecordingDevice> dev6 = New<TRecordingDevice>(6);

    void SetUp() override {
        link->Open();
        stack->SetCommInterface(ICommunicationInterfacePtr(link.get()));
        stack->AddDevice(ITesselStackDevicePtr(dev5.get()));
        stack->AddDevice(ITesselStackDevicePtr(dev6.get()));
    }
    void TearDown() override {
        stack->RemoveDevice(ITesselStackDevicePtr(dev5.get()));
        stack->RemoveDevice(ITesselStackDevicePtr(dev6.get()));
        stack->SetCommInterface(nullptr);
    }
};

TEST_F(StackFixture, RoutesFramesThroughNoise) {
    // Leading noise is skipped, and each frame reaches only the device with its address.
    stack->ProcessReceived("xx" + Frame(5, 1, 14) + Frame(6, 2, 14));
    ASSERT_EQ(dev5->frames.size(), 1);
    ASSERT_EQ(dev6->frames.size(), 1);
    EXPECT_EQ(dev6->frames[0].signature, 2);

    QByteArray bad = Frame(5, 3, 14);
    bad[7] = char(bad[7] + 1); // wrong checksum
    // The frame with the bad checksum is dropped without holding up the good one behind it, and
    // nothing stays buffered.
    stack->ProcessReceived(bad + Frame(5, 4, 14));
    ASSERT_EQ(dev5->frames.size(), 2);
    EXPECT_EQ(dev5->frames[1].signature, 4);
    EXPECT_EQ(stack->BufferedBytes(), 0);
}

TEST_F(StackFixture, KeepsAnIncompleteFrameUntilTheRestArrives) {
    const QByteArray f = Frame(5, 1, 14, "data");
    // Six bytes cover only the start of the frame; the stack holds them and delivers the frame
    // once the rest arrives.
    stack->ProcessReceived(f.left(6));
    EXPECT_TRUE(dev5->frames.isEmpty());
    EXPECT_EQ(stack->BufferedBytes(), 6);
    stack->ProcessReceived(f.mid(6));
    EXPECT_EQ(dev5->frames.size(), 1);
}

TEST_F(StackFixture, UniversalAddressReachesEveryDevice) {
    // 254 is the universal address: a frame sent to it reaches both devices, and a device
    // registered at 254 receives frames for any address, here 9, which dev5 does not see.
    stack->ProcessReceived(Frame(254, 1, 14));
    EXPECT_EQ(dev5->frames.size(), 1);
    EXPECT_EQ(dev6->frames.size(), 1);
    auto any = New<TRecordingDevice>(254);
    stack->AddDevice(ITesselStackDevicePtr(any.get()));
    stack->ProcessReceived(Frame(9, 1, 14));
    EXPECT_EQ(any->frames.size(), 1);
    EXPECT_EQ(dev5->frames.size(), 1);
    stack->RemoveDevice(ITesselStackDevicePtr(any.get()));
}

TEST_F(StackFixture, NoiseWithoutFrameStartsDoesNotPileUp) {
    // Noise is discarded as it arrives and at most one byte is kept, so a '*' at the end of a
    // later chunk can still begin a frame that the next bytes complete.
    stack->ProcessReceived(QByteArray(100000, 'n'));
    EXPECT_LE(stack->BufferedBytes(), 1);
    stack->ProcessReceived(QByteArray("zz*") + Frame(5, 1, 14).mid(1));
    EXPECT_EQ(dev5->frames.size(), 1);
}

TEST_F(StackFixture, DataReceivedNotificationFeedsTheStack) {
    // Inject only queues the bytes; the stack reads them when the link raises its data-received
    // event.
    link->Inject(Frame(5, 1, 14));
    link->RaiseDataReceived();
    EXPECT_EQ(dev5->frames.size(), 1);
}

// Answers the request with the given chunks, each a separate arrival.
void AnswerWith(TLoopbackInterface& link, std::function<QList<QByteArray>(const TTesselFormat97& req)> make) {
    // The responder returns no direct reply and injects each chunk as a separate arrival; it holds
    // a reference to link, which must outlive it.
    link.SetResponder([&link, make](const QByteArray& w) {
        for (const QByteArray& c : make(ParseFrame(w))) link.Inject(c);
        return QByteArray();
    });
}

TEST_F(StackFixture, TransactionFindsItsAnswerBehindOtherTraffic) {
    struct Case {
        const char* what;
        std::function<QList<QByteArray>(const TTesselFormat97&)> make;
        int unrelatedRouted; // frames that dev6 gets afterwards
    };
    const Case cases[] = {
        {"answer alone", [](auto& r) { return QList<QByteArray>{Frame(5, r.signature, 0, "ok")}; }, 0},
        {"noise in an earlier read",
         [](auto& r) { return QList<QByteArray>{"garbage", "more", Frame(5, r.signature, 0, "ok")}; }, 0},
        {"another frame in the same read",
         [](auto& r) { return QList<QByteArray>{Frame(6, 9, 14) + Frame(5, r.signature, 0, "ok")}; }, 1},
        {"another frame in an earlier read",
         [](auto& r) { return QList<QByteArray>{Frame(6, 9, 14), Frame(5, r.signature, 0, "ok")}; }, 1},
        {"split answer",
         [](auto& r) {
             const QByteArray a = Frame(5, r.signature, 0, "ok");
             return QList<QByteArray>{"x*" + a.left(3), a.mid(3, 4), a.mid(7)};
         },
         0},
        {"a bogus frame start first",
         [](auto& r) { return QList<QByteArray>{QByteArray("*a\xff\xff", 4) + Frame(5, r.signature, 0, "ok")}; },
         0},
        {"wrong signature first then answer",
         [](auto& r) {
             // Matches the request's signature plus one and comes from address 6, so it is no
             // answer and goes to dev6 instead.
             return QList<QByteArray>{Frame(6, uint8_t(r.signature + 1), 0) + Frame(5, r.signature, 0, "ok")};
         },
         1},
    };
    // Each case installs its own responder and clears dev6, so the routed count is per case.
    for (const auto& c : cases) {
        dev6->frames.clear();
        AnswerWith(*link, c.make);
        QByteArray answer;
        const int64_t t0 = TickCountMs();
        // The third argument is the answer timeout in milliseconds, here 1000.
        ASSERT_TRUE(stack->Transaction(5, 77, 1000, answer, {}, 0x31)) << c.what;
        EXPECT_LT(TickCountMs() - t0, 500) << c.what; // found on arrival, not at the deadline
        EXPECT_EQ(ParseFrame(answer).data, QByteArray("ok")) << c.what;
        EXPECT_EQ(dev6->frames.size(), c.unrelatedRouted) << c.what;
    }
}

TEST_F(StackFixture, TransactionRejectsForeignAnswersAndRoutesThem) {
    // The only reply carries the request's signature plus one, so it is not taken as the answer.
    AnswerWith(*link, [](auto& r) { return QList<QByteArray>{Frame(5, uint8_t(r.signature + 1), 0)}; });
    QByteArray answer;
    EXPECT_FALSE(stack->Transaction(5, 10, 100, answer, {}, 0x31));
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(dev5->frames.size(), 1); // routed after the transaction

    AnswerWith(*link, [](auto& r) { return QList<QByteArray>{Frame(6, r.signature, 0)}; });
    EXPECT_FALSE(stack->Transaction(5, 10, 100, answer, {}, 0x31)); // right signature, wrong address
    // The same reply is accepted by a transaction to 254, because that address matches any sender.
    EXPECT_TRUE(stack->Transaction(254, 10, 100, answer, {}, 0x31)); // 254 takes any address
}

TEST_F(StackFixture, AnAutomaticMessageWithTheRequestsSignatureIsNotItsAnswer) {
    // Instructions 12, 13 and 15 are automatic messages: one carrying the request's signature must
    // still not count as the answer, while the frame after it does.
    for (uint8_t ack : {12, 13, 15}) {
        dev5->frames.clear();
        AnswerWith(*link, [ack](auto& r) {
            return QList<QByteArray>{Frame(5, r.signature, ack, "\x20"), Frame(5, r.signature, 0, "ok")};
        });
        QByteArray answer;
        ASSERT_TRUE(stack->Transaction(5, 0, 1000, answer, {}, 0x31)) << int(ack);
        EXPECT_EQ(ParseFrame(answer).data, QByteArray("ok"));
        ASSERT_EQ(dev5->frames.size(), 1); // the message still reaches its device
        EXPECT_EQ(dev5->frames[0].instruction, ack);
    }
}

TEST_F(StackFixture, TransactionDeadlinesAndClosedLinks) {
    // An empty responder leaves the request unanswered, so the transaction runs to its deadline.
    link->SetResponder({});
    QByteArray answer;
    int64_t t0 = TickCountMs();
    EXPECT_FALSE(stack->Transaction(5, 1, 150, answer, {}, 0x31));
    const int64_t took = TickCountMs() - t0;
    EXPECT_GE(took, 150 + 150); // time-out plus (0 data + 15) x 10 ms of byte time
    EXPECT_LT(took, 1500);

    // On a closed link the transaction fails at once and writes nothing.
    link->Close();
    link->ClearWritten();
    t0 = TickCountMs();
    EXPECT_FALSE(stack->Transaction(5, 1, 1000, answer, {}, 0x31));
    EXPECT_LT(TickCountMs() - t0, 100);
    EXPECT_TRUE(link->Written().isEmpty());
}

TEST(Stack, WithoutInterfaceNothingHappens) {
    // A stack without an interface fails transactions and drops sends without throwing.
    auto stack = New<TTesselStack>();
    QByteArray answer;
    EXPECT_FALSE(stack->Transaction(1, 1, 10, answer, {}, 1));
    stack->Send(1, 1, {}, 1);
}

TEST(Stack, SwitchingInterfacesDeliversBufferedFramesAndMovesTheListener) {
    auto a = New<TLoopbackInterface>();
    auto b = New<TLoopbackInterface>();
    auto stack = New<TTesselStack>();
    auto dev = New<TRecordingDevice>(5);
    stack->AddDevice(ITesselStackDevicePtr(dev.get()));
    // AddDevice points the device back at its stack; the stack subscribes once to its interface,
    // and switching interfaces moves that one listener from a to b.
    EXPECT_EQ(dev->GetStack().get(), static_cast<ITesselStack*>(stack.get()));
    stack->SetCommInterface(ICommunicationInterfacePtr(a.get()));
    EXPECT_EQ(a->DataReceivedEvents().Count(), 1);
    stack->SetCommInterface(ICommunicationInterfacePtr(b.get()));
    EXPECT_EQ(a->DataReceivedEvents().Count(), 0);
    EXPECT_EQ(b->DataReceivedEvents().Count(), 1);
    // RemoveDevice clears the device's stack and returns false for a device that is already gone.
    EXPECT_TRUE(stack->RemoveDevice(ITesselStackDevicePtr(dev.get())));
    EXPECT_FALSE(dev->GetStack());
    EXPECT_FALSE(stack->RemoveDevice(ITesselStackDevicePtr(dev.get())));
    stack->SetCommInterface(nullptr);
}
} // namespace

namespace {
// A transport that raises on every write, as a serial port does when closed
// or when its ring is full.
struct TThrowingLink : TLoopbackInterface {
    // Every write throws; the test below expects the stack to turn that into a failed request.
    int Write(const QByteArray&) override { throw std::runtime_error("Write data error"); }
};

TEST(Stack, AWriteThatRaisesIsAFailedRequestNotAnException) {
    auto link = New<TThrowingLink>();
    link->Open();
    auto stack = New<TTesselStack>();
    stack->SetCommInterface(ICommunicationInterfacePtr(link.get()));
    auto dev = New<TTesselStackDevice>(5);
    stack->AddDevice(ITesselStackDevicePtr(dev.get()));
    QByteArray answer;
    // Every layer reports a plain failure: Transaction and Send return false, and device requests
    // fail with rrTimeout as the last error.
    EXPECT_FALSE(stack->Transaction(5, 1, 1000, answer, {}, 0x31));
    EXPECT_FALSE(stack->Send(5, 1, {}, 0x31));
    EXPECT_FALSE(dev->ExecE3());
    EXPECT_EQ(dev->GetLastError(), rrTimeout);
    TTesselFormat97 a;
    EXPECT_FALSE(dev->Request(0x20, "x", {}, false, 100, a));
    stack->RemoveDevice(ITesselStackDevicePtr(dev.get()));
    stack->SetCommInterface(nullptr);
}
} // namespace

namespace {
// Lines that never fall silent: the transaction still ends, with no answer,
// and what the stack holds meanwhile stays within about one frame.
TEST(Stack, ATransactionOnALineThatNeverFallsSilentEnds) {
    struct Case {
        const char* what;
        double byteTime; // 0: a network link, the speed unknown
        TChattyLine::Chunk chunk;
        bool routed; // the peer's frames reach the devices
    };
    const Case cases[] = {
        {"noise", 0.0, [](int n) { return QByteArray(4096, char('0' + n % 10)); }, false},
        {"starts of this answer that never complete", 0.0,
         [](int) {
             QByteArray c;
             // Each repeat opens what looks like this answer's frame, and the filler then breaks
             // it, so the stack keeps restarting at a new start.
             for (int i = 0; i < 256; ++i)
                 c += QByteArray("*a\xff\xff\x05\x4d", 6) + QByteArray(10, 'z');
             return c;
         },
         false},
        {"a chatty peer's frames on a fast serial line", 0.01,
         [](int n) {
             QByteArray c;
             // A hundred complete frames for device 6 per chunk, which must still be routed while
             // the transaction waits for device 5.
             for (int i = 0; i < 100; ++i)
                 c += Frame(6, uint8_t(n), 14, "chat");
             return c;
         },
         true},
    };
    for (const auto& c : cases) {
        auto line = New<TChattyLine>(c.byteTime);
        line->Open();
        auto stack = New<TTesselStack>();
        stack->SetCommInterface(ICommunicationInterfacePtr(line.get()));
        auto dev6 = New<TRecordingDevice>(6);
        stack->AddDevice(ITesselStackDevicePtr(dev6.get()));
        line->StartStreaming(c.chunk);
        QByteArray answer;
        // The 100 ms timeout must end the wait even though the line never falls silent.
        EXPECT_FALSE(stack->Transaction(5, 77, 100, answer, {}, 0x31)) << c.what;
        EXPECT_FALSE(line->RanOut()) << c.what; // it ended while bytes kept coming
        line->StopStreaming();
        EXPECT_TRUE(answer.isEmpty()) << c.what;
        // The peak held during the transaction stays within three of the largest answers and far
        // below what was streamed, and at most one largest answer stays buffered afterwards.
        EXPECT_LE(stack->LastTransactionPeakBytes(), 3 * kLargestAnswer) << c.what;
        EXPECT_GT(line->Streamed(), 3 * stack->LastTransactionPeakBytes()) << c.what; // far more came than was kept
        EXPECT_EQ(!dev6->frames.isEmpty(), c.routed) << c.what;
        EXPECT_LE(stack->BufferedBytes(), kLargestAnswer) << c.what;
    }

    // For a device that is the no-answer error.
    auto line = New<TChattyLine>(0.01);
    line->Open();
    auto stack = New<TTesselStack>();
    stack->SetCommInterface(ICommunicationInterfacePtr(line.get()));
    auto dev = New<TTesselStackDevice>(5);
    stack->AddDevice(ITesselStackDevicePtr(dev.get()));
    // Continuous filler with no frame in it still ends the device's request with a timeout.
    line->StartStreaming([](int) { return QByteArray(512, '~'); });
    EXPECT_FALSE(dev->ExecE3());
    EXPECT_FALSE(line->RanOut());
    line->StopStreaming();
    EXPECT_EQ(dev->GetLastError(), rrTimeout);
}

// Counts its own destruction.
class TCountedDevice : public TTesselStackDevice {
public:
    // freed must outlive the device; the destructor increments it so the test sees when each
    // device goes.
    TCountedDevice(uint8_t address, int* freed) : TTesselStackDevice(address), freed_(freed) {}
    ~TCountedDevice() override { ++*freed_; }

private:
    int* freed_;
};

TEST(Stack, DroppingTheLastReferenceFreesStackDevicesAndListener) {
    auto link = New<TLoopbackInterface>();
    link->Open();
    int freed = 0;
    TIntfPtr<TCountedDevice> kept;
    {
        // The stack lives only inside this block.
        auto stack = New<TTesselStack>();
        stack->SetCommInterface(ICommunicationInterfacePtr(link.get()));
        // One device per case and no RemoveDevice: nothing must stay behind.
        for (const uint8_t address : {1, 2, 3}) {
            auto dev = New<TCountedDevice>(address, &freed);
            stack->AddDevice(ITesselStackDevicePtr(dev.get()));
            EXPECT_EQ(dev->GetStack().get(), static_cast<ITesselStack*>(stack.get()));
            if (address == 3) kept = dev;
        }
        // Two references to link, the test's and the stack's, and one data-received listener.
        EXPECT_EQ(link->RefCount(), 2);
        EXPECT_EQ(link->DataReceivedEvents().Count(), 1);
    }
    // Leaving the block dropped the stack, which freed devices 1 and 2, released the link and
    // unsubscribed its listener.
    EXPECT_EQ(freed, 2); // the third is still held here
    EXPECT_EQ(link->RefCount(), 1);
    EXPECT_EQ(link->DataReceivedEvents().Count(), 0);
    // A device that outlives its stack has none and fails its requests cleanly.
    EXPECT_FALSE(kept->GetStack());
    EXPECT_FALSE(kept->ExecE3());
    kept.reset();
    EXPECT_EQ(freed, 3);

    // The transport keeps receiving after its stack went: nobody listens.
    link->Inject(Frame(1, 1, 14));
    link->RaiseDataReceived();
}

TEST(Stack, StacksComeAndGoWhileTheTransportReceivesOnAnotherThread) {
    auto link = New<TLoopbackInterface>();
    link->Open();
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    // Injects frames and raises events without pause until stop is set, capped at a million
    // rounds.
    std::thread receiver([&] {
        for (int i = 0; i < 1000000 && !stop; ++i) {
            link->Inject(Frame(5, uint8_t(i), 14, "x"));
            link->RaiseDataReceived();
            ++raised;
        }
    });
    // Both sides bounded; the stacks keep coming until many notifications ran meanwhile.
    for (int i = 0; i < 100000 && (i < 300 || raised < 5000); ++i) {
        auto stack = New<TTesselStack>();
        auto dev = New<TRecordingDevice>(5);
        stack->AddDevice(ITesselStackDevicePtr(dev.get()));
        // Each stack subscribes to the shared link and is destroyed at the end of the iteration,
        // possibly while the receiver thread is notifying.
        stack->SetCommInterface(ICommunicationInterfacePtr(link.get()));
        if (i % 2) dev.reset(); // sometimes the stack holds the last reference to its device
    }
    stop = true;
    receiver.join();
    // Once all the stacks are gone, no listener and no extra reference remain on the link.
    EXPECT_EQ(link->DataReceivedEvents().Count(), 0);
    EXPECT_EQ(link->RefCount(), 1);
}
} // namespace
