// The serial transport over pseudo-terminals: names, parameters, notifications,
// the per-user port map, unplugging, and a simulated module end to end.

#include "AfDataDispatcher.h"
#include "test_serial_pty.h"
#include "u_CommFactory.h"
#include "u_Providers.h"
#include "u_RalvoDevice.h"
#include "u_SerialPortInterface.h"
#include "u_TesselStack.h"

#include <QThread>
#include <future>
#include <gtest/gtest.h>
#include <time.h>

namespace {

// Converts the calling thread's CPU clock to milliseconds, e.g. tv_sec 2 and tv_nsec 500000000
// give 2000 + 500 = 2500. Tests take two readings around a wait: a blocking wait adds almost
// nothing, while a loop that keeps polling adds roughly the whole wait.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Same conversion for the whole process, so that CPU burnt by any thread, not only the caller,
// counts. That is how a background reader that keeps spinning after a hang-up would show.
double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Counts each of the four notifications a transport raises. The tests compare exact numbers, such
// as one Closed after an unplug, so a Listener should be attached to a port only once.
struct Listener {
    int opened = 0, closed = 0, data = 0, params = 0;
    void Opened(ICommunicationInterface*) { ++opened; }
    void Closed(ICommunicationInterface*) { ++closed; }
    void Data(ICommunicationInterface*) { ++data; }
    void Params(ICommunicationInterface*) { ++params; }
    void Attach(ICommunicationInterface& intf) {
        intf.OpenedEvents().Add(this, &Listener::Opened);
        intf.ClosedEvents().Add(this, &Listener::Closed);
        intf.DataReceivedEvents().Add(this, &Listener::Data);
        intf.ParamsChangedEvents().Add(this, &Listener::Params);
    }
};

// Each text normalises to one canonical name and number: case, inner and outer spaces and leading
// zeros are dropped, so " COM003 " becomes COM3 with number 3. Building the interface does not
// open it. A device path is kept verbatim as both name and device path. "COM" without digits and
// an oversized number both throw EConvertError.
TEST(SerialTransport, PortTextGivesTheName) {
    const struct {
        const char* text;
        const char* name;
        int number;
    } cases[] = {{"COM12", "COM12", 12}, {"12", "COM12", 12}, {"com 3", "COM3", 3}, {" COM003 ", "COM3", 3}};
    for (const auto& c : cases) {
        auto port = New<TSerialPortInterface>(QString::fromLatin1(c.text));
        EXPECT_EQ(port->GetName(), QString::fromLatin1(c.name)) << c.text;
        EXPECT_EQ(port->Port().ComNumber(), c.number) << c.text;
        EXPECT_FALSE(port->GetActive());
    }
    auto byPath = New<TSerialPortInterface>(QStringLiteral("/dev/serial/by-id/usb-Maker_Adapter_X1-if00"));
    EXPECT_EQ(byPath->GetName(), QStringLiteral("/dev/serial/by-id/usb-Maker_Adapter_X1-if00"));
    EXPECT_EQ(byPath->Port().DevicePath(), byPath->GetName());
    EXPECT_THROW(New<TSerialPortInterface>(QStringLiteral("COM")), EConvertError);
    EXPECT_THROW(New<TSerialPortInterface>(QStringLiteral("COM99999")), EConvertError);
}

// Defaults come back as text before anything is set. The byte time is 0 until a rate is given; at
// 19200 it is 1000/19200*10, about 0.521 ms, ten bit times per byte. Keys match without regard to
// case, and "False" reads back as 0.
TEST(SerialTransport, ParameterTextAndByteTime) {
    auto port = New<TSerialPortInterface>(QStringLiteral("COM1"));
    Listener l;
    l.Attach(*port);
    EXPECT_EQ(port->GetParams(), QStringLiteral("baudrate=9600;databits=8;dtr=-1;rts=-1"));
    EXPECT_EQ(port->GetByteTime(), 0.0); // until a rate is set
    EXPECT_TRUE(port->HasSetup());

    port->SetParams(QStringLiteral("BaudRate=19200;databits=7;dtr=0;rts=False"));
    EXPECT_EQ(port->GetParams(), QStringLiteral("baudrate=19200;databits=7;dtr=0;rts=0"));
    EXPECT_EQ(port->Port().Databits(), db7);
    EXPECT_EQ(port->Port().BaudRate(), brUser);
    EXPECT_DOUBLE_EQ(port->GetByteTime(), 1000.0 / 19200 * 10);
    EXPECT_GE(l.params, 1);

    // A nonzero number switches a line on just as "TRUE" does, so dtr=5 reads back as true.
    port->SetParams(QStringLiteral("rts=TRUE;dtr=5"));
    EXPECT_TRUE(port->GetRTS());
    EXPECT_TRUE(port->GetDTR());

    // Pairs apply in order: 4800 is already in force when "eight" throws, and the data bits keep
    // their earlier 7.
    EXPECT_THROW(port->SetParams(QStringLiteral("baudrate=4800;databits=eight")), EConvertError);
    EXPECT_EQ(port->GetBaudRate(), 4800u); // set before the bad value
    EXPECT_EQ(port->GetDataBits(), 7);
    EXPECT_THROW(port->SetParams(QStringLiteral("dtr=maybe")), EConvertError);
}

// Opening by number has two failure texts. A number with neither a map link nor a device node, or
// with a link whose target is gone, gives "Invalid port number". A link to something that exists
// but is a plain file gives "Can't open device".
TEST(SerialTransport, MissingPortsFailWithTheirTexts) {
    TTestPortMap map;
    auto port = New<TSerialPortInterface>(QStringLiteral("COM250")); // no map link, no /dev/ttyS249
    EXPECT_FALSE(port->Open());
    EXPECT_FALSE(port->GetActive());

    // The engine reports failures by throwing, where the interface's Open only returns false, so
    // its message texts are checked here.
    TAfComPort engine;
    engine.SetComNumber(250);
    try {
        engine.Open();
        FAIL();
    } catch (const EAfComPortCoreError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Invalid port number (COM250)"));
    }
    // A map link whose device is gone counts as no such port.
    ASSERT_TRUE(map.Link(4, QStringLiteral("/dev/ttyRalvoGone")));
    engine.SetComNumber(4);
    try {
        engine.Open();
        FAIL();
    } catch (const EAfComPortCoreError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Invalid port number (COM4)"));
    }
    // Something that is not a serial device exists but cannot serve as one.
    QFile plain(map.home.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_TRUE(map.Link(5, plain.fileName()));
    engine.SetComNumber(5);
    try {
        engine.Open();
        FAIL();
    } catch (const EAfComPortCoreError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Can't open device COM5"));
    }
}

// A com7 link in the map makes AfComDeviceName(7) return that link. Number 8 has none, so it falls
// back to /dev/ttyS7, one below the COM number.
TEST(SerialTransport, NumbersResolveThroughThePortMap) {
    TTestPortMap map;
    TTestPty pty;
    ASSERT_TRUE(pty.IsValid());
    ASSERT_TRUE(map.Link(7, pty.SlavePath()));
    EXPECT_EQ(AfComDeviceName(7), AfPortMapFolder() + QStringLiteral("/com7"));
    EXPECT_EQ(AfComDeviceName(8), QStringLiteral("/dev/ttyS7"));

    auto port = New<TSerialPortInterface>(QStringLiteral("com 7"));
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(port->GetName(), QStringLiteral("COM7"));
    EXPECT_EQ(port->Write("ping"), 4);
    // Bytes written on the slave side come out on the test's master side.
    EXPECT_EQ(pty.Read(4, 2000), "ping");

    // The line is ours while we hold it.
    TAfComPort other;
    other.SetComNumber(7);
    try {
        other.Open();
        FAIL();
    } catch (const EAfComPortCoreError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Can't open device COM7"));
    }
    auto second = New<TSerialPortInterface>(QStringLiteral("7"));
    EXPECT_FALSE(second->Open());
    EXPECT_TRUE(port->Close());
    EXPECT_TRUE(second->Open());
}

// Each test gets a fresh pseudo-terminal and a port on its slave path with counters attached. The
// ASSERT in SetUp ends the test early if openpty failed.
struct SerialTransportPty : ::testing::Test {
    TTestPty pty;
    TIntfPtr<TSerialPortInterface> port;
    Listener l;
    void SetUp() override {
        ASSERT_TRUE(pty.IsValid());
        port = New<TSerialPortInterface>(pty.SlavePath());
        l.Attach(*port);
    }
};

TEST_F(SerialTransportPty, OpenWriteReadClose) {
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(l.opened, 1);
    EXPECT_TRUE(port->Open()); // already open
    EXPECT_EQ(port->Write(QByteArray()), 0);
    // The explicit length keeps the embedded zero byte. Built from the literal alone, the array
    // would stop before it and hold 3 bytes.
    EXPECT_EQ(port->Write(QByteArray("\x2a\x61\x00\x05", 4)), 4);
    EXPECT_EQ(pty.Read(4, 2000), QByteArray("\x2a\x61\x00\x05", 4));

    ASSERT_TRUE(pty.Write("answer"));
    // The data notification is delivered through the event loop, so the test pumps it instead of
    // sleeping. Read then drains the buffer, which is why the second Read is empty.
    ASSERT_TRUE(WaitFor([&] { return l.data > 0; }, 2000));
    EXPECT_EQ(port->InCount(), 6);
    QByteArray got;
    port->Read(got);
    EXPECT_EQ(got, "answer");
    port->Read(got);
    EXPECT_TRUE(got.isEmpty());

    // Disabling an enabled port closes it and raises exactly one Closed.
    port->SetEnabled(true);
    port->SetEnabled(false); // disabling closes
    EXPECT_FALSE(port->GetActive());
    EXPECT_EQ(l.closed, 1);
}

// Settings made on an open port reach the device, read back through the test's own slave
// descriptor. The custom rate 256000 is checked with AfGetLineRate instead of cfgetospeed.
TEST_F(SerialTransportPty, SettingsReachAnOpenPort) {
    ASSERT_TRUE(port->Open());
    port->SetParams(QStringLiteral("baudrate=115200;databits=7;dtr=0;rts=0"));
    termios t{};
    ASSERT_EQ(tcgetattr(pty.SlaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(port->Port().DCB().ByteSize, 7); // a pseudo-terminal itself keeps 8 bits
    EXPECT_FALSE(port->GetDTR());              // a pseudo-terminal has no line to drop: no error
    EXPECT_FALSE(port->GetCTS());
    EXPECT_FALSE(port->GetDSR());
    port->SetBaudRate(256000);
    EXPECT_EQ(AfGetLineRate(pty.SlaveFd()), 256000u);
    EXPECT_DOUBLE_EQ(port->GetByteTime(), 1000.0 / 256000 * 10);
}

// Built through the factory, the DTR and RTS values from the connection string are applied during
// the open, DTR first and then RTS.
TEST(SerialTransport, LinesOfTheConnectionStringHoldFromTheOpen) {
    TTestPty pty;
    ASSERT_TRUE(pty.IsValid());
    RegisterTransportProviders();
    ICommunicationInterfacePtr intf;
    ASSERT_TRUE(CreateCommInterface(
        QStringLiteral("provider=COM;comport=%1;dtr=0;rts=0").arg(pty.SlavePath()), intf));
    auto port = QueryIntf<TSerialPortInterface>(intf);
    ASSERT_TRUE(port);
    auto lines = std::make_shared<TLineRecorder>();
    // The recorder is installed before Open so that it sees the switches made by the open itself.
    // Each Take clears the list, so every check sees only the calls since the previous one.
    port->Port().Core().SetModemLines(lines);
    EXPECT_EQ(port->GetParams(), QStringLiteral("baudrate=9600;databits=8;dtr=0;rts=0"));
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(lines->Take(), "DTR- RTS-");
    port->SetRTS(true);
    EXPECT_EQ(lines->Take(), "RTS+");
    ASSERT_TRUE(port->Close());
    ASSERT_TRUE(port->Open()); // a reconnect keeps the last state set
    EXPECT_EQ(lines->Take(), "DTR- RTS+");
    EXPECT_EQ(port->GetParams(), QStringLiteral("baudrate=9600;databits=8;dtr=0;rts=-1"));
    port->Close();
}

// With nothing arriving, a 150 ms wait returns false and costs under 50 ms of this thread's CPU. A
// second thread writes after 50 ms, which must wake the 5 s wait early. A zero timeout reports
// already-buffered bytes, and it returns false once the port is closed.
TEST_F(SerialTransportPty, WaitForDataBlocksUntilBytesCome) {
    ASSERT_TRUE(port->Open());
    const double cpu = ThreadCpuMs();
    EXPECT_FALSE(port->WaitForData(150));
    EXPECT_LT(ThreadCpuMs() - cpu, 50.0); // it slept, it did not poll in a loop
    auto writer = std::async(std::launch::async, [&] {
        QThread::msleep(50);
        return pty.Write("x");
    });
    EXPECT_TRUE(port->WaitForData(5000));
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(port->InCount(), 1);
    EXPECT_TRUE(port->WaitForData(0));
    port->Close();
    EXPECT_FALSE(port->WaitForData(0));
}

// A write over the 2048 free bytes throws with both counts in its message. Another thread's Lock
// and Unlock finishing within 5 s shows the throw left the port's lock released. Nothing of the
// rejected write reaches the line, while exactly 2048 bytes go through.
TEST_F(SerialTransportPty, OversizedWriteRaisesAndReleasesTheLock) {
    ASSERT_TRUE(port->Open());
    try {
        port->Write(QByteArray(2049, 'w'));
        FAIL();
    } catch (const EAfComPortError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Write data error [requested: 2049, free: 2048] -  "));
    }
    auto other = std::async(std::launch::async, [&] {
        port->Lock();
        port->Unlock();
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(pty.Read(1, 100).isEmpty());
    EXPECT_EQ(port->Write(QByteArray(2048, 'w')), 2048);
    EXPECT_EQ(pty.Read(2048, 5000).size(), 2048);
}

// The slave is reached through map link com9, so after a replug the same COM number finds the new
// pseudo-terminal.
TEST(SerialTransport, UnpluggedDeviceClosesTheLinkAndCanComeBack) {
    TTestPortMap map;
    auto pty = std::make_unique<TTestPty>();
    ASSERT_TRUE(map.Link(9, pty->SlavePath()));
    auto port = New<TSerialPortInterface>(QStringLiteral("COM9"));
    Listener l;
    l.Attach(*port);
    ASSERT_TRUE(port->Open());

    pty->CloseMaster();                // pulled out
    // The write reports its length because the hang-up is only noticed when its event is
    // processed.
    EXPECT_EQ(port->Write("lost"), 4); // still open until the event arrives; the writer must not spin on it
    const double cpu = ProcessCpuMs();
    {
        // A transaction waiting on the dead line waits out its time, without spinning.
        const double threadCpu = ThreadCpuMs();
        EXPECT_FALSE(port->WaitForData(200));
        EXPECT_LT(ThreadCpuMs() - threadCpu, 50.0);
    }
    // Closed must arrive exactly once. Process CPU measured over the dead wait and a further 300
    // ms stays under 300 ms, so no thread keeps spinning on the hung-up descriptor.
    ASSERT_TRUE(WaitFor([&] { return l.closed > 0; }, 3000));
    EXPECT_EQ(l.closed, 1);
    EXPECT_FALSE(port->GetActive());
    SerialWait(300);
    EXPECT_LT(ProcessCpuMs() - cpu, 300.0); // no thread went on spinning
    EXPECT_EQ(l.closed, 1);
    QByteArray got;
    port->Read(got);
    EXPECT_TRUE(got.isEmpty());

    // Plugged in again (it may come back under another device node).
    pty = std::make_unique<TTestPty>();
    ASSERT_TRUE(map.Link(9, pty->SlavePath()));
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(l.opened, 2);
    port->Write("back");
    EXPECT_EQ(pty->Read(4, 2000), "back");
}

// Holds the only reference to the port and drops it from inside the port's own Closed handler.
struct Dropper {
    TIntfPtr<TSerialPortInterface> held;
    int closed = 0;
    void Closed(ICommunicationInterface*) {
        ++closed;
        held.reset(); // the last reference goes while the port is still closing
    }
};

// Unplugging makes the port close itself. The handler must run once, leave held empty, and another
// 50 ms of events must bring no second Closed.
TEST(SerialTransport, TheClosedHandlerMayReleaseTheLink) {
    TTestPty pty;
    Dropper d;
    d.held = New<TSerialPortInterface>(pty.SlavePath());
    d.held->SetOnClosed(TCiNotify(&d, &Dropper::Closed));
    ASSERT_TRUE(d.held->Open());
    pty.CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return d.closed > 0; }, 3000));
    EXPECT_FALSE(d.held);
    SerialWait(50);
    EXPECT_EQ(d.closed, 1);
}

// A simulated module answers through the pseudo-terminal; the stack and the
// device model on top identify it and switch an output.
TEST(SerialTransport, SimulatedModuleEndToEnd) {
    // ServeModule starts a thread that reads the master side, splits the stream into frames and
    // writes back each answer the simulated module gives.
    TSimModule sim;
    TTestPty pty;
    ASSERT_TRUE(pty.IsValid());
    pty.ServeModule(sim);

    auto port = New<TSerialPortInterface>(pty.SlavePath());
    // The rate is set before Open, so the port opens with 115200 already configured.
    port->SetBaudRate(115200);
    ASSERT_TRUE(port->Open());
    auto stack = New<TTesselStack>();
    stack->SetCommInterface(ICommunicationInterfacePtr(port.get()));
    auto ralvo = New<TRalvo>(sim.Options().address);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));

    TRalvoInfo info;
    ASSERT_TRUE(ralvo->GetInfo(info));
    EXPECT_EQ(info.typeText, sim.Options().typeText);
    EXPECT_EQ(info.outputCount, 8);

    ASSERT_TRUE(ralvo->SetOutput(2, true, 0, true));
    EXPECT_TRUE(sim.Output(2));
    bool state = false;
    ASSERT_TRUE(ralvo->ReadOutput(2, state));
    EXPECT_TRUE(state);

    // The module's inputs are numbered from 1 while the array is indexed from 0, so input 3
    // appears at inputs[2].
    sim.SetInput(3, true);
    TRalvoIOArray inputs;
    ASSERT_TRUE(ralvo->ReadInputs(inputs, true));
    ASSERT_GE(inputs.size(), 3);
    EXPECT_TRUE(inputs[2]);
    SerialWait(50); // notifications queued meanwhile reach a stack that has read everything

    // Teardown runs in reverse order: the device leaves the stack, the stack lets go of the port,
    // and only then does the module thread stop.
    stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    stack->SetCommInterface(nullptr);
    pty.StopModule();
}

} // namespace
