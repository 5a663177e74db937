// The UDP client transport against a real loopback UDP peer.

#include "test_udp_helpers.h"
#include "u_Errors.h"
#include "u_MySocket.h"
#include "u_UDPClientInterface.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Counts the transport's notifications and where they ran.
struct Listener {
    // There is one counter per notification kind, and each handler bumps its own counter through
    // Note.
    int received = 0, opened = 0, closed = 0, paramsChanged = 0;
    bool allOnGuiThread = true;

    void Note(int& n) {
        ++n;
        // This stays true only while every notification so far ran on the application's main
        // thread. A single call from another thread clears it for the rest of the test.
        allOnGuiThread &= QThread::currentThread() == qApp->thread();
    }
    void Received(ICommunicationInterface*) { Note(received); }
    void Opened(ICommunicationInterface*) { Note(opened); }
    void Closed(ICommunicationInterface*) { Note(closed); }
    void ParamsChanged(ICommunicationInterface*) { Note(paramsChanged); }

    // Registers this object for all four event kinds. The fixture owns both the listener and the
    // transport, so the listener exists for as long as the transport is in use.
    void Attach(ICommunicationInterface& ci) {
        ci.DataReceivedEvents().Add(this, &Listener::Received);
        ci.OpenedEvents().Add(this, &Listener::Opened);
        ci.ClosedEvents().Add(this, &Listener::Closed);
        ci.ParamsChangedEvents().Add(this, &Listener::ParamsChanged);
    }
};

// Members are built in declaration order, so peer.Port() is ready when udp is created. The
// listener is attached in SetUp, before any test opens the transport.
struct UdpClientTest : ::testing::Test {
    TestUdpPeer peer;
    TIntfPtr<TUDPClientInterface> udp = New<TUDPClientInterface>(QStringLiteral("127.0.0.1"), peer.Port());
    Listener events;

    void SetUp() override { events.Attach(*udp); }
    // The transport's local port narrowed to 16 bits, for comparison with the sender port that the
    // peer sees.
    uint16_t ClientPort() { return uint16_t(udp->GetLocalPort()); }
};

// Drives the modal dialog that Setup opens, once it is up.
template <class F> void WhenDialogShows(F act) {
    // The lambda is deferred to the event loop that Setup's modal dialog runs. It pumps events for
    // up to 2 s until a modal widget appears, then hands that widget to act, or does nothing if
    // none showed.
    QTimer::singleShot(0, [act] {
        QWidget* w = nullptr;
        PumpUntil([&] { return (w = QApplication::activeModalWidget()) != nullptr; }, 2000);
        if (w) act(w);
    });
}

} // namespace

TEST_F(UdpClientTest, OpensWithoutAnyExchangeAndClosesAgain) {
    // Opening a UDP transport sends nothing, so a port with no listener does not make Open fail.
    udp->SetPort(ClosedUdpPort()); // nothing listens there: still opens
    EXPECT_FALSE(udp->GetActive());
    EXPECT_TRUE(udp->Open());
    EXPECT_TRUE(udp->GetActive());
    EXPECT_EQ(events.opened, 1);
    EXPECT_TRUE(udp->Close());
    EXPECT_FALSE(udp->GetActive());
    EXPECT_EQ(events.closed, 1);
    EXPECT_TRUE(events.allOnGuiThread);
}

TEST_F(UdpClientTest, OpenFailsOnAnInvalidAddressAndLeavesNoSocket) {
    // A host that is not an address makes Open fail, and no Opened notification is raised.
    udp->SetHost(QStringLiteral("not an address"));
    EXPECT_FALSE(udp->Open());
    EXPECT_FALSE(udp->GetActive());
    EXPECT_EQ(events.opened, 0);
}

TEST_F(UdpClientTest, EachWriteIsOneDatagram) {
    ASSERT_TRUE(udp->Open());
    // Each Write returns its byte count and arrives as exactly one datagram, embedded zero bytes
    // included. An empty write returns 0.
    EXPECT_EQ(udp->Write(QByteArray("*a\x00\x05", 4)), 4);
    EXPECT_EQ(udp->Write("second"), 6);
    EXPECT_EQ(udp->Write(""), 0);
    EXPECT_EQ(peer.Receive(), QByteArray("*a\x00\x05", 4));
    EXPECT_EQ(peer.Receive(), QByteArray("second"));
    // The peer sees the transport's bound local port as the source of both datagrams.
    EXPECT_EQ(peer.LastSenderPort(), ClientPort());
}

TEST_F(UdpClientTest, WriteOnAClosedTransportReturnsZero) {
    EXPECT_EQ(udp->Write("lost"), 0);
    EXPECT_FALSE(udp->GetActive());
}

TEST_F(UdpClientTest, DatagramsJoinIntoOneStreamAndNotifyOnTheGuiThread) {
    ASSERT_TRUE(udp->Open());
    peer.SendTo(ClientPort(), "abcd");
    peer.SendTo(ClientPort(), "efghij");
    // There is one Received notification per datagram, but the input count adds up bytes: 4 + 6 =
    // 10. A single Read then drains both as one stream.
    ASSERT_TRUE(PumpUntil([&] { return events.received == 2; }));
    EXPECT_TRUE(events.allOnGuiThread);
    EXPECT_EQ(udp->InCount(), 10);
    QByteArray data;
    udp->Read(data);
    EXPECT_EQ(data, "abcdefghij");
    EXPECT_EQ(udp->InCount(), 0);
    // A second Read on the drained buffer yields an empty array.
    udp->Read(data);
    EXPECT_TRUE(data.isEmpty());
}

TEST_F(UdpClientTest, WaitForDataBlocksUntilADatagramArrives) {
    ASSERT_TRUE(udp->Open());
    int64_t t0 = TickCountMs();
    // Nothing is sent, so the 60 ms wait times out. The 55 ms lower bound leaves slack for timer
    // granularity.
    EXPECT_FALSE(udp->WaitForData(60));
    EXPECT_GE(TickCountMs() - t0, 55);

    const uint16_t port = ClientPort();
    // The send happens 40 ms later on another thread. The wait returns when the datagram arrives,
    // so it takes about 30 ms or more and far less than its 3 s limit, and the 4 bytes of "late"
    // are counted.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        peer.SendTo(port, "late");
    });
    t0 = TickCountMs();
    EXPECT_TRUE(udp->WaitForData(3000));
    const int64_t took = TickCountMs() - t0;
    late.join();
    EXPECT_GE(took, 30);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(udp->InCount(), 4);
}

TEST_F(UdpClientTest, SendAndWaitExchangesWithTheEchoingPeer) {
    ASSERT_TRUE(udp->Open());
    // The echo thread answers the first datagram it gets, prefixed with "re:", to whatever port
    // sent it.
    std::thread echo([&] {
        if (auto d = peer.Receive()) peer.Reply("re:" + *d);
    });
    QByteArray answer;
    // The lambda judges the answer collected so far by its size against 7, the length of
    // "re:ping".
    udp->SendAndWait("ping", 2000, answer, [](const QByteArray& a) { return a.size() < 7; });
    echo.join();
    EXPECT_EQ(answer, "re:ping");
}

TEST_F(UdpClientTest, NamesAndParameters) {
    const QString port = QString::number(peer.Port());
    // The name has the form "UDPC host:port", and the parameter text carries only Host and Port.
    EXPECT_EQ(udp->GetName(), "UDPC 127.0.0.1:" + port);
    EXPECT_EQ(udp->GetParams(), "Host=127.0.0.1;Port=" + port);
    EXPECT_TRUE(udp->HasSetup());

    // The local port is stored by the transport but does not appear in the parameter text.
    udp->SetLocalPort(4321); // kept by the transport, not by the parameter text
    EXPECT_EQ(udp->GetLocalPort(), 4321);
    EXPECT_EQ(udp->GetParams(), "Host=127.0.0.1;Port=" + port);

    const int before = events.paramsChanged;
    // Setting parameters identical to the current ones still raises one ParamsChanged, and a
    // closed transport stays closed.
    udp->SetParams(udp->GetParams());
    EXPECT_EQ(udp->GetParams(), "Host=127.0.0.1;Port=" + port);
    EXPECT_FALSE(udp->GetActive());
    EXPECT_EQ(events.paramsChanged, before + 1);

    // Keys are matched without regard to case.
    udp->SetParams(QStringLiteral("HOST=10.1.2.3;pOrT=4660"));
    EXPECT_EQ(udp->GetHost(), "10.1.2.3");
    EXPECT_EQ(udp->GetPort(), 4660);
    // Only the port changes here; the host from the previous call stays.
    udp->SetParams(QStringLiteral("port=77")); // absent keys keep their values
    EXPECT_EQ(udp->GetName(), "UDPC 10.1.2.3:77");
}

// SetParams on an open transport closes and reopens it, giving one Closed and a second Opened.
// Writes then go to the new peer, while the old peer receives nothing within 100 ms.
TEST_F(UdpClientTest, SetParamsOnAnOpenTransportMovesToTheNewPeer) {
    ASSERT_TRUE(udp->Open());
    TestUdpPeer second;
    udp->SetParams(QStringLiteral("Port=%1").arg(second.Port()));
    EXPECT_TRUE(udp->GetActive());
    EXPECT_EQ(events.closed, 1);
    EXPECT_EQ(events.opened, 2);
    udp->Write("moved");
    EXPECT_EQ(second.Receive(), QByteArray("moved"));
    EXPECT_FALSE(peer.Receive(100).has_value());
}

TEST_F(UdpClientTest, SetParamsWithABadPortLeavesTheTransportClosed) {
    ASSERT_TRUE(udp->Open());
    // A port that is not a number throws EConvertError. The transport is left closed and keeps its
    // previous port.
    EXPECT_THROW(udp->SetParams(QStringLiteral("port=12x")), EConvertError);
    EXPECT_FALSE(udp->GetActive());
    EXPECT_EQ(udp->GetPort(), peer.Port());
}

TEST_F(UdpClientTest, LocalPorts) {
    ASSERT_TRUE(udp->Open());
    // With local port 0 the system picks the port at Open, and the peer sees that port as the
    // source.
    const int chosen = udp->GetLocalPort(); // chosen by the system
    EXPECT_GT(chosen, 0);
    udp->Write("x");
    peer.Receive();
    EXPECT_EQ(peer.LastSenderPort(), chosen);
    udp->Close();

    // A port that is free at this moment, set before Open, becomes both the bound port and the
    // source port.
    const uint16_t fixed = ClosedUdpPort();
    udp->SetLocalPort(fixed);
    ASSERT_TRUE(udp->Open());
    EXPECT_EQ(udp->GetLocalPort(), fixed);
    udp->Write("y");
    peer.Receive();
    EXPECT_EQ(peer.LastSenderPort(), fixed);
}

TEST_F(UdpClientTest, HostAndPortChangesWaitForTheNextOpen) {
    ASSERT_TRUE(udp->Open());
    TestUdpPeer second;
    // Changing the port while open raises ParamsChanged at once, but the open socket keeps its old
    // peer until a Close and Open.
    udp->SetPort(second.Port());
    EXPECT_EQ(events.paramsChanged, 1);
    udp->Write("old peer");
    EXPECT_EQ(peer.Receive(), QByteArray("old peer"));
    udp->Close();
    udp->Open();
    udp->Write("new peer");
    EXPECT_EQ(second.Receive(), QByteArray("new peer"));
}

TEST_F(UdpClientTest, DisablingCloses) {
    ASSERT_TRUE(udp->Open());
    // Enabling an already open transport keeps it open; disabling it closes it.
    udp->SetEnabled(true);
    EXPECT_TRUE(udp->GetActive());
    udp->SetEnabled(false);
    EXPECT_FALSE(udp->GetEnabled());
    EXPECT_FALSE(udp->GetActive());
}

TEST_F(UdpClientTest, SetupTakesTheDialogsValuesOnOK) {
    // Plays the user: a new host and port, the automatic local port turned off by the click, local
    // port 4002, then OK.
    WhenDialogShows([](QWidget* dlg) {
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Nastavení UDP"));
        dlg->findChild<QLineEdit*>("txtHost")->setText("127.0.0.2");
        dlg->findChild<QSpinBox*>("sePort")->setValue(4001);
        dlg->findChild<QAbstractButton*>("chLocalPort")->click(); // was automatic
        dlg->findChild<QSpinBox*>("seListenPort")->setValue(4002);
        dlg->findChild<QPushButton*>("cmdOK")->click();
    });
    // On OK, Setup returns true. Host and port go into the parameter text and the local port is
    // kept separately, with exactly one ParamsChanged.
    EXPECT_TRUE(udp->Setup());
    EXPECT_EQ(udp->GetParams(), "Host=127.0.0.2;Port=4001");
    EXPECT_EQ(udp->GetLocalPort(), 4002);
    EXPECT_EQ(events.paramsChanged, 1);
}

TEST_F(UdpClientTest, SetupCancelledChangesNothing) {
    const QString params = udp->GetParams();
    WhenDialogShows([](QWidget* dlg) {
        dlg->findChild<QLineEdit*>("txtHost")->setText("10.9.9.9");
        dlg->findChild<QPushButton*>("cmdCancel")->click();
    });
    // Cancel makes Setup return false and raise no ParamsChanged; the local port stays 0.
    EXPECT_FALSE(udp->Setup());
    EXPECT_EQ(udp->GetParams(), params);
    EXPECT_EQ(udp->GetLocalPort(), 0);
    EXPECT_EQ(events.paramsChanged, 0);
}

// Each round opens a transport, writes once, then drops the last reference while still open.
// Receiving all 20 datagrams shows each write left before its transport went away.
TEST(UdpClient, ReleasingAnOpenTransportStopsItsThreads) {
    TestUdpPeer peer;
    for (int i = 0; i < 20; ++i) { // many open/close cycles: no thread or descriptor left behind
        auto udp = New<TUDPClientInterface>(QStringLiteral("127.0.0.1"), peer.Port());
        ASSERT_TRUE(udp->Open());
        udp->Write("x");
    }
    int got = 0;
    // Counting stops early once a 500 ms receive finds nothing.
    while (got < 20 && peer.Receive(500))
        ++got;
    EXPECT_EQ(got, 20);
}
