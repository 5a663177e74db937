// The FTDI transport against simulated modules behind the fake D2XX library.
#include "test_ftdi_support.h"

#include "u_RalvoDevice.h"
#include "u_TesselStack.h"
#include "uiTesselStack.h"

#include <atomic>
#include <thread>

namespace {

using FtdiDevice = FtdiFakeTest;

long long Fake(const QString& what) {
    return FakeD2xx::Query(what);
}

// Counts notifications and remembers the thread of the last one; a data
// listener may read like the Tessel stack does.
struct Listener {
    TestLatch opened, closed, data, params;
    std::atomic<std::thread::id> dataThread{}, closedThread{};
    bool readOnData = false;
    QByteArray received; // guarded by the transport lock while reading
    std::mutex receivedLock;

    void OnOpened(ICommunicationInterface*) { opened.Bump(); }
    void OnClosed(ICommunicationInterface*) {
        closedThread = std::this_thread::get_id();
        closed.Bump();
    }
    void OnParams(ICommunicationInterface*) { params.Bump(); }
    void OnData(ICommunicationInterface* sender) {
        dataThread = std::this_thread::get_id();
        if (readOnData) {
            QByteArray bytes;
            sender->Lock();
            sender->Read(bytes);
            sender->Unlock();
            std::lock_guard g(receivedLock);
            received += bytes;
        }
        data.Bump();
    }
    void Attach(ICommunicationInterface& c) {
        c.OpenedEvents().Add(this, &Listener::OnOpened);
        c.ClosedEvents().Add(this, &Listener::OnClosed);
        c.DataReceivedEvents().Add(this, &Listener::OnData);
        c.ParamsChangedEvents().Add(this, &Listener::OnParams);
    }
    void Detach(ICommunicationInterface& c) {
        c.OpenedEvents().Remove(this, &Listener::OnOpened);
        c.ClosedEvents().Remove(this, &Listener::OnClosed);
        c.DataReceivedEvents().Remove(this, &Listener::OnData);
        c.ParamsChangedEvents().Remove(this, &Listener::OnParams);
    }
};

// One request frame through a raw transport, answered by the module.
QByteArray Exchange(ICommunicationInterface& link, uint8_t address, uint8_t signature, uint8_t instruction) {
    QByteArray answer;
    link.SendAndWait(BuildFrame(address, signature, instruction, {}), 1000, answer,
                     [](const QByteArray& a) { return FrameSizeAt(a.constData(), a.size()) == 0; });
    return answer;
}

TEST_F(FtdiDevice, NewDeviceKnowsItsListEntryAndStaysClosed) {
    auto dev = New<TFTDIDevice>(2, QStringLiteral("bench"));
    EXPECT_EQ(dev->GetName(), QStringLiteral("RLV00002"));
    EXPECT_EQ(dev->GetFTSerialNumber(), QStringLiteral("RLV00002"));
    EXPECT_EQ(dev->GetDescription(), QStringLiteral("RALVO USB 4/4"));
    EXPECT_EQ(dev->GetFTDeviceIndex(), 2);
    EXPECT_EQ(dev->GetFTDeviceName(), QStringLiteral("bench"));
    EXPECT_TRUE(dev->HasSetup());
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(dev->GetFTHandle(), nullptr);
    EXPECT_EQ(dev->GetParams(), QStringLiteral("baudrate=115200;databits=8;dtr=0;rts=0"));

    // Closed: nothing is written, counted or waited for.
    EXPECT_EQ(dev->Write(QByteArray("abc")), 0);
    EXPECT_EQ(Fake(QStringLiteral("calls FT_Write")), 0);
    EXPECT_EQ(dev->InCount(), 0);
    EXPECT_FALSE(dev->WaitForData(2000)); // returns at once: there is no link to wait on
    QByteArray data("x");
    dev->Read(data);
    EXPECT_TRUE(data.isEmpty());
    // The library refuses characteristics without a handle, so the old value stays.
    dev->SetDataBits(7);
    EXPECT_EQ(dev->GetDataBits(), 8);
    EXPECT_TRUE(dev->Close());
}

TEST_F(FtdiDevice, OpenExchangeCloseAndOpenAgain) {
    auto dev = New<TFTDIDevice>(0);
    Listener l;
    l.Attach(*dev);

    ASSERT_TRUE(dev->Open());
    EXPECT_TRUE(dev->GetActive());
    EXPECT_EQ(l.opened.Count(), 1);
    EXPECT_EQ(Fake(QStringLiteral("open RLV00001")), 1);
    EXPECT_EQ(Fake(QStringLiteral("baud RLV00001")), 115200); // the stored rate is applied on open
    EXPECT_EQ(Fake(QStringLiteral("notify RLV00001")), 3);    // receive and modem-status events
    EXPECT_DOUBLE_EQ(dev->GetByteTime(), 1000.0 / 115200 * 10);
    EXPECT_EQ(dev->RefCount(), 2); // the reader holds the open device

    EXPECT_FALSE(dev->Open()); // already open: refused, and it stays open
    EXPECT_TRUE(dev->GetActive());
    EXPECT_EQ(Fake(QStringLiteral("calls FT_OpenEx")), 1);

    const QByteArray answer = Exchange(*dev, 49, 0x21, 0xF3);
    ASSERT_EQ(ValidateFrame(answer), 0) << answer.toHex().constData();
    const TTesselFormat97 f = ParseFrame(answer);
    EXPECT_EQ(f.address, 49);
    EXPECT_EQ(f.signature, 0x21);
    EXPECT_TRUE(f.data.startsWith("RALVO USB 8/8;")) << f.data.constData();
    EXPECT_TRUE(l.data.WaitFor(1)); // the reader raises data received too

    EXPECT_TRUE(dev->Close());
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(l.closed.Count(), 1);
    EXPECT_EQ(Fake(QStringLiteral("open RLV00001")), 0);
    EXPECT_EQ(dev->RefCount(), 1); // the reader is gone and let go
    EXPECT_TRUE(dev->Close());     // nothing left to close
    EXPECT_EQ(l.closed.Count(), 1);

    ASSERT_TRUE(dev->Open());
    EXPECT_EQ(Exchange(*dev, 49, 0x22, 0xF3).size(), answer.size());
    dev->SetActive(false);
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(l.opened.Count(), 2);
    EXPECT_EQ(l.closed.Count(), 2);
    l.Detach(*dev);
}

TEST_F(FtdiDevice, ReaderThreadRaisesDataAndWakesAWaiter) {
    auto dev = New<TFTDIDevice>(0);
    Listener l;
    l.Attach(*dev);
    ASSERT_TRUE(dev->Open());

    // Nothing arrives: the wait ends at its limit with nothing to read.
    EXPECT_FALSE(dev->WaitForData(50));

    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FakeD2xx::Control(QStringLiteral("inject RLV00001 2a61"));
    });
    EXPECT_TRUE(dev->WaitForData(5000)); // woken by the receive event, long before the limit
    sender.join();
    EXPECT_EQ(dev->InCount(), 2);
    ASSERT_TRUE(l.data.WaitFor(1));
    EXPECT_NE(l.dataThread.load(), std::this_thread::get_id()); // raised on the reader thread
    QByteArray bytes;
    dev->Read(bytes);
    EXPECT_EQ(bytes, QByteArray("*a"));

    dev->ClearInput();
    FakeD2xx::Control(QStringLiteral("inject RLV00001 0102"));
    EXPECT_EQ(dev->InCount(), 2);
    dev->ClearInput();
    EXPECT_EQ(dev->InCount(), 0);
    dev->ClearOutput();

    EXPECT_TRUE(dev->Close());
    l.Detach(*dev);
}

TEST_F(FtdiDevice, LineSettingsReachTheLibrary) {
    auto dev = New<TFTDIDevice>(0);
    Listener l;
    l.Attach(*dev);
    ASSERT_TRUE(dev->Open());
    const int paramsAfterOpen = l.params.Count();

    dev->SetParams(QStringLiteral("baudrate=57600;databits=7;dtr=-1;rts=True"));
    EXPECT_EQ(Fake(QStringLiteral("baud RLV00001")), 57600);
    EXPECT_EQ(Fake(QStringLiteral("bits RLV00001")), 7);
    EXPECT_EQ(Fake(QStringLiteral("dtr RLV00001")), 1);
    EXPECT_EQ(Fake(QStringLiteral("rts RLV00001")), 1);
    EXPECT_EQ(dev->GetParams(), QStringLiteral("baudrate=57600;databits=7;dtr=-1;rts=-1"));
    EXPECT_DOUBLE_EQ(dev->GetByteTime(), 1000.0 / 57600 * 10);
    EXPECT_GT(l.params.Count(), paramsAfterOpen);

    dev->SetDataBits(4); // refused by the library: the previous value comes back
    EXPECT_EQ(dev->GetDataBits(), 7);

    // A refused rate is not stored, though the byte time follows the request.
    FakeD2xx::Control(QStringLiteral("fail FT_SetBaudRate 7"));
    dev->SetBaudRate(9600);
    EXPECT_EQ(dev->GetBaudRate(), 57600u);
    EXPECT_DOUBLE_EQ(dev->GetByteTime(), 1000.0 / 9600 * 10);
    FakeD2xx::Control(QStringLiteral("fail FT_SetBaudRate 0"));

    FakeD2xx::Control(QStringLiteral("fail FT_ClrDtr 6"));
    dev->SetDTR(false);
    EXPECT_TRUE(dev->GetDTR()); // stored only on success
    dev->SetRTS(false);
    EXPECT_FALSE(dev->GetRTS());
    EXPECT_TRUE(dev->GetActive()); // failures other than I/O errors leave the link open

    EXPECT_TRUE(dev->EraseEEPROM());
    FakeD2xx::Control(QStringLiteral("fail FT_EraseEE 18"));
    EXPECT_FALSE(dev->EraseEEPROM());
    EXPECT_FALSE(dev->GetCTS());
    EXPECT_FALSE(dev->GetDSR());

    EXPECT_TRUE(dev->Close());
    // The rate set while closed is used by the next open.
    dev->SetBaudRate(19200);
    ASSERT_TRUE(dev->Open());
    EXPECT_EQ(Fake(QStringLiteral("baud RLV00001")), 19200);
    EXPECT_TRUE(dev->Close());
    l.Detach(*dev);
}

TEST_F(FtdiDevice, IoErrorClosesTheLinkAndItOpensAgain) {
    auto dev = New<TFTDIDevice>(0);
    Listener l;
    l.readOnData = true; // like the Tessel stack: read when told
    l.Attach(*dev);
    ASSERT_TRUE(dev->Open());

    // Unplugged: the reader is woken, the read meets the I/O error, the link closes.
    FakeD2xx::Control(QStringLiteral("unplug RLV00001"));
    ASSERT_TRUE(l.closed.WaitFor(1));
    EXPECT_FALSE(dev->GetActive());
    EXPECT_NE(l.closedThread.load(), std::this_thread::get_id()); // closed from the reader itself
    EXPECT_FALSE(dev->Open());                                    // not there
    EXPECT_EQ(l.opened.Count(), 1);

    FakeD2xx::Control(QStringLiteral("plug RLV00001"));
    ASSERT_TRUE(dev->Open());
    EXPECT_EQ(ValidateFrame(Exchange(*dev, 49, 0x30, 0xF3)), 0);

    // An I/O error on a write closes it too, on the writing thread.
    FakeD2xx::Control(QStringLiteral("fail FT_Write 4"));
    EXPECT_LE(dev->Write(BuildFrame(49, 0x31, 0xF3, {})), 0);
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(l.closed.Count(), 2);
    FakeD2xx::Control(QStringLiteral("fail FT_Write 0"));
    ASSERT_TRUE(dev->Open());
    EXPECT_EQ(ValidateFrame(Exchange(*dev, 49, 0x32, 0xF3)), 0);
    EXPECT_TRUE(dev->Close());
    // Readers that closed the link from inside a notification end by themselves and let go.
    EXPECT_TRUE(Eventually([&] { return dev->RefCount() == 1; }));
    l.Detach(*dev);
}

TEST_F(FtdiDevice, RefusedCloseKeepsTheLinkUnlessForced) {
    auto dev = New<TFTDIDevice>(0);
    Listener l;
    l.Attach(*dev);
    ASSERT_TRUE(dev->Open());

    FakeD2xx::Control(QStringLiteral("fail FT_Close 1"));
    EXPECT_FALSE(dev->Close());
    EXPECT_TRUE(dev->GetActive());
    EXPECT_EQ(l.closed.Count(), 0);
    EXPECT_FALSE(dev->Close(true)); // forced: dropped although the library said no
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(l.closed.Count(), 1);
    FakeD2xx::Control(QStringLiteral("fail FT_Close 0"));

    // The library still holds the device: in use, so open fails and nothing is left half-open.
    EXPECT_FALSE(dev->Open());
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(dev->RefCount(), 1);

    // An I/O error from the close itself ends the close rather than starting another.
    FakeD2xx::Control(QStringLiteral("reset"));
    ASSERT_TRUE(dev->Open());
    FakeD2xx::Control(QStringLiteral("fail FT_Close 4"));
    EXPECT_FALSE(dev->Close());
    EXPECT_FALSE(dev->GetActive());
    EXPECT_EQ(l.closed.Count(), 2);
    EXPECT_EQ(Fake(QStringLiteral("calls FT_Close")), 1);
    l.Detach(*dev);
}

TEST_F(FtdiDevice, EnabledFlagAlwaysCloses) {
    auto dev = New<TFTDIDevice>(0);
    ASSERT_TRUE(dev->Open());
    dev->SetEnabled(true);
    EXPECT_TRUE(dev->GetEnabled());
    EXPECT_FALSE(dev->GetActive());
    ASSERT_TRUE(dev->Open());
    dev->SetEnabled(false);
    EXPECT_FALSE(dev->GetEnabled());
    EXPECT_FALSE(dev->GetActive());
}

TEST_F(FtdiDevice, WithoutReceiveEventTheStatusIsShownAndPollingStillWorks) {
    for (const char* failure :
         {static_cast<const char*>("fail FT_SetEventNotification 5"), static_cast<const char*>(nullptr)}) {
        if (failure) {
            FakeD2xx::Control(QLatin1String(failure));
        } else {
            FakeD2xx::Load(nullptr, "FT_SetEventNotification");
        }
        ShownMessages().clear();
        auto dev = New<TFTDIDevice>(0);
        ASSERT_TRUE(dev->Open());
        EXPECT_TRUE(dev->GetActive()); // stays open
        EXPECT_EQ(ShownMessages(), QStringList{QLatin1String(failure ? "5" : "65535")});
        EXPECT_EQ(ValidateFrame(Exchange(*dev, 49, 0x40, 0xF3)), 0);
        EXPECT_TRUE(dev->Close());
    }
}

// Output and input listener for the device model.
struct InputWatcher {
    TestLatch changed;
    std::atomic<int> lastIndex{-1};
    void OnInput(IRalvo*, uint16_t index, bool, bool) {
        lastIndex = index;
        changed.Bump();
    }
};

TEST_F(FtdiDevice, RalvoModelIdentifiesAndSwitchesThroughTheStack) {
    g_DefaultAnswerTimeout = 500;
    for (const auto& [index, address, serial, inputs] :
         {std::tuple{0, uint8_t(49), "RLV00001", 8}, std::tuple{2, uint8_t(50), "RLV00002", 4}}) {
        auto dev = New<TFTDIDevice>(index);
        ASSERT_TRUE(dev->Open());
        auto stack = New<TTesselStack>();
        stack->SetCommInterface(ICommunicationInterfacePtr(dev.get()));
        auto ralvo = New<TRalvo>(address);
        stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));

        ASSERT_TRUE(ralvo->Identify()) << serial;
        EXPECT_EQ(ralvo->InputCount(), inputs);
        TRalvoInfo info;
        ASSERT_TRUE(ralvo->GetInfo(info));
        EXPECT_EQ(info.variant, QStringLiteral("USB"));

        ASSERT_TRUE(ralvo->SetOutput(1, true, 0, true));
        EXPECT_EQ(Fake(QStringLiteral("output %1 1").arg(QLatin1String(serial))), 1);
        TRalvoIOArray outputs;
        ASSERT_TRUE(ralvo->ReadOutputs(outputs, true));
        ASSERT_FALSE(outputs.isEmpty());
        EXPECT_TRUE(outputs[0]);
        ASSERT_TRUE(ralvo->SetOutput(1, false, 0, true));
        EXPECT_EQ(Fake(QStringLiteral("output %1 1").arg(QLatin1String(serial))), 0);

        // An automatic message arrives unasked and reaches the model through the reader thread.
        InputWatcher w;
        ralvo->InputChangedEvents().Add(&w, &InputWatcher::OnInput);
        ralvo->SetAutoSend(true);
        FakeD2xx::Control(QStringLiteral("input %1 3 1").arg(QLatin1String(serial)));
        EXPECT_TRUE(w.changed.WaitFor(1)) << serial;
        ralvo->InputChangedEvents().Remove(&w, &InputWatcher::OnInput);

        stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
        stack->SetCommInterface(nullptr);
        EXPECT_TRUE(dev->Close());
    }
    g_DefaultAnswerTimeout = 1000;
}

} // namespace
