// A Tessel stack and Ralvo device model over the UDP client transport, with a
// simulated module answering on a loopback UDP port.

#include "test_udp_helpers.h"
#include "u_RalvoDevice.h"
#include "u_SimModule.h"
#include "u_TesselStack.h"
#include "u_UDPClientInterface.h"

#include <QThread>
#include <atomic>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>

namespace {

// One request per datagram, answered to its sender; automatic messages go
// to the last sender.
class SimUdpPeer {
public:
    // The eventfd is non-blocking and close-on-exec. Writing to it wakes the poll in Run without
    // any datagram.
    explicit SimUdpPeer(TSimModule& sim) : sim_(sim), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters. stop_ is set first, then the eventfd write makes a running poll return at
    // once instead of after 500 ms. Only after the join is the descriptor that the thread polls
    // closed.
    ~SimUdpPeer() {
        stop_ = true;
        Kick();
        thread_.join();
        ::close(wake_);
    }
    uint16_t Port() const { return peer_.Port(); }
    // Makes the thread look for automatic messages now.
    void Kick() {
        const uint64_t one = 1;
        // An eventfd write adds 1 to its counter. The result is ignored because a wake-up is all
        // that is needed.
        [[maybe_unused]] const ssize_t r = ::write(wake_, &one, sizeof one);
    }
    int Datagrams() const { return datagrams_; }

private:
    void Run() {
        while (!stop_) {
            // Waits on the peer socket and the wake descriptor together. The 500 ms timeout lets
            // the loop notice stop_ even when no event comes.
            pollfd p[2] = {{peer_.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, 500) <= 0) continue;
            if (p[1].revents & POLLIN) {
                uint64_t v;
                // Reading resets the eventfd counter, so the next poll blocks again.
                [[maybe_unused]] const ssize_t r = ::read(wake_, &v, sizeof v);
            }
            if (p[0].revents & POLLIN) {
                // Timeout 0 is enough because poll already reported data; this call only fetches
                // it.
                if (const auto d = peer_.Receive(0)) {
                    ++datagrams_;
                    // Each datagram is handed to the simulated module as one frame. An empty
                    // answer means nothing is sent back.
                    const QByteArray answer = sim_.HandleFrame(*d);
                    if (!answer.isEmpty()) peer_.Reply(answer);
                }
            }
            // Checked after every wake-up, whether from a datagram or a Kick. Automatic messages
            // are sent only after some client has sent a datagram, since LastSenderPort stays 0
            // until then.
            const QByteArray autoMessages = sim_.TakeAutoMessages();
            if (!autoMessages.isEmpty() && peer_.LastSenderPort()) peer_.Reply(autoMessages);
        }
    }

    TSimModule& sim_;
    TestUdpPeer peer_;
    int wake_;
    // stop_ and datagrams_ are atomic because the test thread sets or reads them while Run works
    // on its own thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    std::thread thread_;
};

// Counts input-change notifications and notes whether every one ran on the main thread.
struct InputLog {
    int calls = 0;
    bool onGuiThread = true;
    void OnMany(IRalvo*, const TIOsChngRec&) {
        ++calls;
        onGuiThread &= QThread::currentThread() == qApp->thread();
    }
};

// TearDown explicitly detaches the device and the transport from the stack and closes the
// transport before peer.reset() stops the simulator's thread.
struct UdpModuleTest : ::testing::Test {
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    std::unique_ptr<SimUdpPeer> peer;
    TIntfPtr<TUDPClientInterface> udp;
    TIntfPtr<TTesselStack> stack = New<TTesselStack>();
    TIntfPtr<TRalvo> ralvo;

    void SetUp() override {
        // This is the type text the simulated module reports when identified; GetInfo below
        // expects the fields parsed from it.
        options.typeText = QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97; t1");
        sim = std::make_unique<TSimModule>(options);
        peer = std::make_unique<SimUdpPeer>(*sim);
        udp = New<TUDPClientInterface>(QStringLiteral("127.0.0.1"), peer->Port());
        ASSERT_TRUE(udp->Open());
        // The stack receives interface pointers built from the fixture's objects, and the fixture
        // keeps its own references to both.
        stack->SetCommInterface(ICommunicationInterfacePtr(udp.get()));
        ralvo = New<TRalvo>(options.address);
        stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    }
    void TearDown() override {
        stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
        stack->SetCommInterface(nullptr);
        udp->Close();
        peer.reset();
    }
};

} // namespace

TEST_F(UdpModuleTest, IdentifiesTheModuleAndSwitchesAnOutput) {
    TRalvoInfo info;
    ASSERT_TRUE(ralvo->GetInfo(info));
    EXPECT_EQ(info.typeName, "RALVO ETH 8/8");
    EXPECT_EQ(info.variant, "ETH");
    EXPECT_EQ(info.inputCount, 8);
    EXPECT_EQ(info.outputCount, 8);

    ASSERT_TRUE(ralvo->SetOutput(3, true, 0, true));
    EXPECT_TRUE(sim->Output(3));
    bool st = false;
    ASSERT_TRUE(ralvo->ReadOutput(3, st));
    EXPECT_TRUE(st);
    ASSERT_TRUE(ralvo->SetOutput(3, false, 0, true));
    EXPECT_FALSE(sim->Output(3));

    // Input numbers are 1-based here: input 2 set on the module shows up at index 1 of the read
    // array.
    sim->SetInput(2, true);
    TRalvoIOArray inputs;
    ASSERT_TRUE(ralvo->ReadInputs(inputs, true));
    ASSERT_GE(inputs.size(), 8);
    EXPECT_TRUE(inputs[1]);
    EXPECT_FALSE(inputs[0]);
}

TEST_F(UdpModuleTest, ManyTransactionsInARowStayPaired) {
    ASSERT_TRUE(ralvo->Identify());
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        // Odd outputs go on and even ones off. Reading them back 50 times checks that each answer
        // still matches its own request, since a reply paired with the wrong request would show as
        // a wrong pattern.
        ASSERT_TRUE(ralvo->SetOutput(i, i % 2 == 1, 0, true));
        EXPECT_EQ(sim->Output(i), i % 2 == 1);
    }
    for (int round = 0; round < 50; ++round) {
        TRalvoIOArray outputs;
        ASSERT_TRUE(ralvo->ReadOutputs(outputs, true)) << round;
        ASSERT_GE(outputs.size(), 8);
        EXPECT_TRUE(outputs[0]);
        EXPECT_FALSE(outputs[1]);
    }
}

TEST_F(UdpModuleTest, AutomaticMessagesReachTheModelOnTheGuiThread) {
    ASSERT_TRUE(ralvo->Identify());
    TRalvoIOArray inputs;
    // ReadInputs runs first so the model holds the input states before automatic sending starts.
    ASSERT_TRUE(ralvo->ReadInputs(inputs, true)); // the model knows the inputs
    ralvo->SetAutoSend(true);
    ASSERT_TRUE(ralvo->GetAutoSend());
    // Delivers the notifications already posted by the earlier exchanges, so the log below counts
    // only what the input change causes.
    PumpPosted(); // notifications of the exchanges so far

    InputLog log;
    ralvo->InputsChangedEvents().Add(&log, &InputLog::OnMany);
    sim->SetInput(5, true);
    // The input change gives the simulated module an automatic message. Kick makes the peer thread
    // send it without waiting for a request.
    peer->Kick();
    bool st = false;
    EXPECT_TRUE(PumpUntil([&] { return ralvo->GetInputState(5, st) && st; }));
    EXPECT_GE(log.calls, 1);
    EXPECT_TRUE(log.onGuiThread);
    ralvo->InputsChangedEvents().Remove(&log, &InputLog::OnMany);
}

TEST_F(UdpModuleTest, SilentModuleTimesOutWithoutSpinning) {
    ASSERT_TRUE(ralvo->Identify());
    // A 200 ms answer timeout keeps the failing read short; it is set back to 1000 before the
    // final read.
    g_DefaultAnswerTimeout = 200;
    sim->SetSilent(true);
    const int before = peer->Datagrams();
    const std::clock_t cpu0 = std::clock();
    const int64_t t0 = TickCountMs();
    TRalvoIOArray inputs;
    EXPECT_FALSE(ralvo->ReadInputs(inputs, true));
    const int64_t took = TickCountMs() - t0;
    // Processor time of the whole process in milliseconds, converted from clock ticks.
    const double cpuMs = double(std::clock() - cpu0) * 1000.0 / CLOCKS_PER_SEC;
    // At least one request reached the silent module, and the call lasted at least 100 ms of its
    // 200 ms limit.
    EXPECT_GE(peer->Datagrams(), before + 1);
    EXPECT_GE(took, 100);
    // The wait blocks: far less processor time than wall time.
    EXPECT_LT(cpuMs, double(took) / 2);
    sim->SetSilent(false);
    g_DefaultAnswerTimeout = 1000;
    EXPECT_TRUE(ralvo->ReadInputs(inputs, true));
}
