// The TCP transport over real loopback connections, against the simulated module.
#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_Providers.h"
#include "u_RalvoDevice.h"
#include "u_SerialPortCoreInterface.h"
#include "u_SimModule.h"
#include "u_SimTcpServer.h"
#include "u_TCPClientInterface.h"
#include "u_TesselStack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <arpa/inet.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// Pumps the event loop until cond holds or ms passed.
bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    // Pumps events through QTest::qWait in 10 ms steps. cond is checked once more after the loop,
    // so a condition that became true right at the deadline still counts as met.
    QElapsedTimer t;
    t.start();
    while (!cond() && t.elapsed() < ms)
        QTest::qWait(10);
    return cond();
}

// Counts opened, closed and data notifications for the exact-count checks below.
struct Counter {
    int opened = 0, closed = 0, data = 0;
    void OnOpened(ICommunicationInterface*) { ++opened; }
    void OnClosed(ICommunicationInterface*) { ++closed; }
    void OnData(ICommunicationInterface*) { ++data; }
};

// Tests may change options before StartServer, because the module is built from them there. No
// port number is fixed in the tests; Port() reads it back from the running server.
struct TcpFixture : ::testing::Test {
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    std::unique_ptr<TSimTcpServer> server;
    TIntfPtr<TTCPClientInterface> tcp;
    TIntfPtr<TTesselStack> stack;
    TIntfPtr<TRalvo> ralvo;
    Counter events;

    void StartServer() {
        sim = std::make_unique<TSimModule>(options);
        server = std::make_unique<TSimTcpServer>(*sim, TSimEndpoint{});
        QString err;
        ASSERT_TRUE(server->Start(&err)) << err.toStdString();
    }
    uint16_t Port() const { return server->Endpoint().port; }

    // The handlers are attached before Open, so the first Opened is counted. The device on the
    // stack uses address 49 unless a test passes another.
    void Connect(uint8_t address = 49) {
        tcp = New<TTCPClientInterface>(QStringLiteral("127.0.0.1"), Port());
        tcp->OpenedEvents().Add(&events, &Counter::OnOpened);
        tcp->ClosedEvents().Add(&events, &Counter::OnClosed);
        ASSERT_TRUE(tcp->Open());
        stack = New<TTesselStack>();
        stack->SetCommInterface(ICommunicationInterfacePtr(tcp.get()));
        ralvo = New<TRalvo>(address);
        stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    }

    // Detaches the device and the interface from the stack before closing the connection, then
    // removes the handlers and stops the server. g_DefaultAnswerTimeout is global, so the 300 ms
    // that one test sets is put back to 1000 here for the tests that follow.
    void TearDown() override {
        if (stack) {
            if (ralvo) stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
            stack->SetCommInterface(nullptr);
        }
        if (tcp) {
            tcp->Close();
            tcp->OpenedEvents().Remove(&events, &Counter::OnOpened);
            tcp->ClosedEvents().Remove(&events, &Counter::OnClosed);
        }
        server.reset();
        g_DefaultAnswerTimeout = 1000;
    }
};

// Before a connection the local port is -1. A write while closed sends nothing but still reports
// the length, and the port cannot be changed while connected.
TEST_F(TcpFixture, OpenCloseAndParameters) {
    StartServer();
    auto t = New<TTCPClientInterface>(QStringLiteral("127.0.0.1"), Port());
    EXPECT_EQ(t->GetLocalPort(), -1);
    EXPECT_EQ(t->GetName(), QStringLiteral("TCPC 127.0.0.1:%1").arg(Port()));
    EXPECT_EQ(t->GetParams(), QStringLiteral("Host=127.0.0.1;Port=%1").arg(Port()));
    EXPECT_TRUE(t->HasSetup());
    EXPECT_EQ(t->Write("abc"), 3); // closed: nothing sent, the length is still reported
    EXPECT_TRUE(t->Open());
    EXPECT_TRUE(t->Open()); // already connected: no reconnect
    EXPECT_GT(t->GetLocalPort(), 0);
    EXPECT_EQ(t->Write(QByteArray()), 0);
    QByteArray none;
    t->Read(none);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_THROW(t->SetPort(1), ERalvoError); // not while connected

    // The same text back changes nothing; a new port reconnects there.
    const int before = t->GetLocalPort();
    t->SetParams(t->GetParams());
    EXPECT_TRUE(t->GetActive());
    EXPECT_NE(t->GetLocalPort(), before);
    TSimModule other;
    TSimTcpServer otherServer(other, TSimEndpoint{});
    ASSERT_TRUE(otherServer.Start());
    t->SetParams(QStringLiteral("port=%1").arg(otherServer.Endpoint().port));
    EXPECT_TRUE(t->GetActive());
    EXPECT_EQ(t->GetPort(), otherServer.Endpoint().port);
    EXPECT_TRUE(WaitFor([&] { return otherServer.ClientCount() == 1; }));
    // A port that does not parse throws and leaves the link closed.
    EXPECT_THROW(t->SetParams(QStringLiteral("port=abc")), EConvertError);
    EXPECT_FALSE(t->GetActive()); // a bad port leaves it closed
    EXPECT_TRUE(t->Close());
    t->SetEnabled(false);
}

// With nothing listening on a loopback port the refusal must come back in under a second. A name
// under the reserved .invalid domain does not resolve at all.
TEST_F(TcpFixture, OpenToAClosedPortFailsFast) {
    StartServer();
    const uint16_t port = Port();
    server.reset(); // nothing listens there now
    auto t = New<TTCPClientInterface>(QStringLiteral("127.0.0.1"), port);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(t->Open());
    EXPECT_LT(timer.elapsed(), 1000);
    auto unresolvable = New<TTCPClientInterface>(QStringLiteral("no-such-host.invalid"), port);
    EXPECT_FALSE(unresolvable->Open());
}

// The resolver is injected per connection. The silent one blocks for up to 10 s until the gate
// opens and then records that it answered.
TEST_F(TcpFixture, HostNamesAreLookedUpWithinTheOpensBound) {
    StartServer();
    // A name server that answers only when the test lets it (or after 10 s).
    struct Gate {
        std::mutex lock; // guards the two flags
        std::condition_variable changed;
        bool open = false, answered = false;
    };
    // The gate is shared with the lambda by value because the silent lookup is still running after
    // its Open has returned, so it must not depend on this stack frame.
    auto gate = std::make_shared<Gate>();
    const THostLookup::TResolver silent = [gate](const QString&, uint32_t&) {
        std::unique_lock l(gate->lock);
        gate->changed.wait_for(l, std::chrono::seconds(10), [&] { return gate->open; });
        gate->answered = true;
        gate->changed.notify_all();
        return false;
    };
    int asked = 0;
    const THostLookup::TResolver loopback = [&asked](const QString& host, uint32_t& address) {
        ++asked;
        address = htonl(INADDR_LOOPBACK);
        return host == QLatin1String("module.test");
    };
    struct Case {
        const char* host;
        THostLookup::TResolver resolver; // empty: the system's
        bool opens;
    };
    const Case cases[] = {
        {"localhost", {}, true},
        {"module.test", loopback, true},
        {"unknown.test", loopback, false}, // no such name: the open's error
        {"silent.test", silent, false},    // no answer: the open ends at its bound
    };
    for (const Case& c : cases) {
        auto t = New<TTCPClientInterface>(QLatin1String(c.host), Port());
        t->SetResolver(c.resolver);
        EXPECT_EQ(t->Open(), c.opens) << c.host;
        EXPECT_EQ(t->GetActive(), c.opens) << c.host;
        t->Close();
    }
    // Only module.test and unknown.test go through the counting resolver; localhost uses the
    // system's, hence 2.
    EXPECT_EQ(asked, 2);
    // answered still false proves the open gave up at its own bound. Opening the gate and waiting
    // for the answer keeps the pending lookup from running on past the test.
    std::unique_lock l(gate->lock);
    EXPECT_FALSE(gate->answered); // the open did not wait for the name server
    gate->open = true;
    gate->changed.notify_all();
    EXPECT_TRUE(gate->changed.wait_for(l, std::chrono::seconds(10), [&] { return gate->answered; }));
}

// Exercises identification, inputs, outputs, counters, names and temperature against the simulated
// module over one connection.
TEST_F(TcpFixture, ReadsAndSwitchesAModule) {
    StartServer();
    Connect();
    TRalvoInfo info;
    ASSERT_TRUE(ralvo->GetInfo(info));
    EXPECT_EQ(info.typeName, QStringLiteral("RALVO ETH 8/8"));
    EXPECT_EQ(events.opened, 1);

    TRalvoIOArray in;
    ASSERT_TRUE(ralvo->ReadInputs(in, true));
    EXPECT_EQ(in.size(), 8);
    ASSERT_TRUE(ralvo->SetOutput(4, true, 0, true));
    EXPECT_TRUE(sim->Output(4));
    bool st = false;
    ASSERT_TRUE(ralvo->ReadOutput(4, st));
    EXPECT_TRUE(st);

    // Timed switching reverts by itself.
    ASSERT_TRUE(ralvo->SetOutput(5, true, 1, true));
    EXPECT_TRUE(sim->Output(5));
    EXPECT_TRUE(WaitFor([&] { return !sim->Output(5); }, 3000));

    sim->SetCounter(2, 77);
    uint32_t v = 0;
    ASSERT_TRUE(ralvo->ReadCounter(2, v, false));
    EXPECT_EQ(v, 77u);
    ASSERT_TRUE(ralvo->WriteOutputName(1, QStringLiteral("Light"), 0));
    QString name;
    uint8_t kind = 0;
    ASSERT_TRUE(ralvo->ReadOutputName(1, name, kind));
    EXPECT_EQ(name, QStringLiteral("Light"));
    float c = 0;
    EXPECT_TRUE(ralvo->ReadTemperature(1, c));
}

// With automatic sending on, flipping input 6 (index 5) must reach the device's input state
// without another explicit read.
TEST_F(TcpFixture, AutomaticMessagesArriveThroughTheNotification) {
    StartServer();
    Connect();
    ASSERT_TRUE(ralvo->Identify());
    ralvo->SetAutoSend(true);
    TRalvoIOArray in;
    ASSERT_TRUE(ralvo->ReadInputs(in, true));
    sim->SetInput(6, !in[5]);
    bool st = in[5];
    EXPECT_TRUE(WaitFor([&] { return ralvo->GetInputState(6, st) && st != in[5]; }));
}

// With noise enabled, the module's line carries stray and broken data. All 50 reads must still
// succeed, so the framing has to recover every time.
TEST_F(TcpFixture, NoiseAndBrokenFramesOnTheLine) {
    options.noise = true;
    StartServer();
    Connect();
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
        TRalvoIOArray in;
        if (ralvo->ReadInputs(in, true)) ++ok;
    }
    EXPECT_EQ(ok, 50);
}

// With the module silent, the transaction fails no sooner than the 300 ms timeout and well before
// 1500 ms, leaving rrTimeout as the last error.
TEST_F(TcpFixture, ASilentModuleTimesOut) {
    StartServer();
    Connect();
    ASSERT_TRUE(ralvo->Identify());
    sim->SetSilent(true);
    g_DefaultAnswerTimeout = 300;
    QElapsedTimer t;
    t.start();
    TRalvoIOArray in;
    EXPECT_FALSE(ralvo->ReadInputs(in, true));
    EXPECT_GE(t.elapsed(), 300);
    EXPECT_LT(t.elapsed(), 1500);
    EXPECT_EQ(ralvo->GetLastError(), rrTimeout);
}

// When the server stops, Closed arrives once and a transaction then fails at once, under 200 ms,
// instead of waiting for an answer.
TEST_F(TcpFixture, AModuleThatClosesTheConnection) {
    StartServer();
    Connect();
    ASSERT_TRUE(ralvo->Identify());
    server->Stop();
    EXPECT_TRUE(WaitFor([&] { return events.closed == 1; }));
    EXPECT_FALSE(tcp->GetActive());
    QElapsedTimer t;
    t.start();
    TRalvoIOArray in;
    EXPECT_FALSE(ralvo->ReadInputs(in, true));
    EXPECT_LT(t.elapsed(), 200);

    // The peer goes away while a transaction waits: the wait ends early.
    server.reset();
    StartServer();
    // The new server may listen on another port. Changing the port may already reconnect, so Open
    // is only called if the link is not active.
    tcp->SetParams(QStringLiteral("port=%1").arg(Port()));
    ASSERT_TRUE(tcp->GetActive() || tcp->Open());
    ASSERT_TRUE(ralvo->ReadInputs(in, true));
    sim->SetSilent(true);
    // The peer stops 100 ms into a silent transaction. Finishing under 900 ms, below the 1000 ms
    // default timeout, shows the close ended the wait, and a second Closed follows.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server->Stop();
    });
    t.restart();
    EXPECT_FALSE(ralvo->ReadInputs(in, true));
    EXPECT_LT(t.elapsed(), 900);
    stopper.join();
    EXPECT_TRUE(WaitFor([&] { return events.closed == 2; }));
}

// Error texts for a missing port and an unknown provider: the provider name is upper-cased, and an
// empty string gives an empty name. A TCP string without a host connects to 127.0.0.1. Active=True
// opens the link during creation.
TEST(ProviderFactory, TcpStringsAndTexts) {
    RegisterTransportProviders();
    ICommunicationInterfacePtr intf;
    EXPECT_FALSE(CreateCommInterface(QStringLiteral("provider=TCP_CLIENT;host=10.0.0.5"), intf));
    EXPECT_EQ(LastFactoryError(), QStringLiteral("PORT was not specified."));
    EXPECT_FALSE(intf);
    EXPECT_FALSE(CreateCommInterface(QStringLiteral("provider=xyz"), intf));
    EXPECT_EQ(LastFactoryError(), QStringLiteral("Inknown provider XYZ."));
    EXPECT_FALSE(CreateCommInterface(QString(), intf));
    EXPECT_EQ(LastFactoryError(), QStringLiteral("Inknown provider ."));

    ASSERT_TRUE(CreateCommInterface(QStringLiteral("provider=tcp;port=7"), intf));
    EXPECT_TRUE(LastFactoryError().isEmpty());
    EXPECT_EQ(intf->GetName(), QStringLiteral("TCPC 127.0.0.1:7"));
    EXPECT_FALSE(intf->GetActive());

    TSimModule sim;
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(CreateCommInterface(
        QStringLiteral("Provider=TCP;Host=127.0.0.1;Port=%1;Active=True").arg(server.Endpoint().port), intf));
    EXPECT_TRUE(intf->GetActive());
    intf->Close();
}
} // namespace

namespace {
// A missing COMPORT or PORT is reported by key name. A UDP string without a host also defaults to
// 127.0.0.1.
TEST(ProviderFactory, SerialAndUdpStrings) {
    RegisterTransportProviders();
    ICommunicationInterfacePtr intf;
    EXPECT_FALSE(CreateCommInterface(QStringLiteral("provider=COM;baudrate=9600"), intf));
    EXPECT_EQ(LastFactoryError(), QStringLiteral("COMPORT was not specified."));
    EXPECT_FALSE(CreateCommInterface(QStringLiteral("provider=UDP_CLIENT"), intf));
    EXPECT_EQ(LastFactoryError(), QStringLiteral("PORT was not specified."));

    ASSERT_TRUE(CreateCommInterface(QStringLiteral("provider=udp;port=7"), intf));
    auto udp = QueryIntf<ISockClientInterface>(intf);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->GetHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(udp->GetPort(), 7);

    // COM4 is /dev/ttyS3 here, which cannot be opened: the transport exists with its settings.
    ASSERT_TRUE(CreateCommInterface(
        QStringLiteral("provider=SERIAL_PORT;comport=4;baudrate=19200;databits=7;rts=0;dtr=True;active=True"),
        intf));
    // All settings from the string are kept even though the open failed, and the byte time follows
    // from the 19200 rate.
    auto serial = QueryIntf<ISerialPortInterface>(intf);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->GetName(), QStringLiteral("COM4"));
    EXPECT_EQ(serial->GetBaudRate(), 19200u);
    EXPECT_EQ(serial->GetDataBits(), 7);
    EXPECT_FALSE(serial->GetRTS());
    EXPECT_TRUE(serial->GetDTR());
    EXPECT_DOUBLE_EQ(serial->GetByteTime(), 1000.0 / 19200 * 10);

    // A rate that does not parse fails the whole creation, leaves intf empty and sets an error
    // text.
    EXPECT_FALSE(CreateCommInterface(QStringLiteral("provider=COM;comport=3;baudrate=fast"), intf));
    EXPECT_FALSE(LastFactoryError().isEmpty());
    EXPECT_FALSE(intf);
}
} // namespace
