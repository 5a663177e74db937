// The serial port engine: ring buffer, line-settings block, the cross-thread
// dispatcher and the port itself on real pseudo-terminals.

#include "AfCircularBuffer.h"
#include "AfComPort.h"
#include "AfDataDispatcher.h"
#include "test_serial_pty.h"

#include <QCoreApplication>
#include <QThread>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace {

// --- ring buffer ------------------------------------------------------------

TEST(SerialRing, WrapsAndRefusesWhatDoesNotFit) {
    // Writes to this 8-byte ring are all-or-nothing: a refused write leaves BufUsed and BufFree
    // exactly as they were.
    TAfCircularBuffer ring(8);
    // A zero-length write is reported as a failure, not as an empty success.
    EXPECT_FALSE(ring.Write("x", 0));
    EXPECT_FALSE(ring.Write("123456789", 9)); // larger than the ring: nothing taken
    EXPECT_EQ(ring.BufUsed(), 0);

    ASSERT_TRUE(ring.Write("abcdef", 6));
    EXPECT_FALSE(ring.Write("xyz", 3)); // only 2 free: refused whole
    EXPECT_EQ(ring.BufFree(), 2);
    // Removing more than is stored (7 of the 6 bytes) is refused, not cut down to what is there.
    EXPECT_FALSE(ring.Remove(7));
    ASSERT_TRUE(ring.Remove(4));          // "ef" left at positions 4..5
    ASSERT_TRUE(ring.Write("ghijkl", 6)); // wraps: fills the ring exactly
    EXPECT_EQ(ring.BufUsed(), 8);
    EXPECT_EQ(ring.BufFree(), 0);
    EXPECT_EQ(ring.LinearBlockSize(), 4); // "efgh" up to the end of the array
    EXPECT_EQ(QByteArray(ring.ReadPtr(), 4), "efgh");
    // Tracing the wrap: "ef" sat at 4..5, so g and h went to 6..7 and i..l to 0..3; taking four
    // bytes moves the read position back to index 0.
    ASSERT_TRUE(ring.Remove(4));
    EXPECT_EQ(ring.LinearBlockSize(), 4);
    EXPECT_EQ(QByteArray(ring.ReadPtr(), 4), "ijkl");
    // Read and write positions now both stand at index 4, as they did when the ring was full, so
    // only the used count tells empty from full.
    ASSERT_TRUE(ring.Remove(4));
    EXPECT_EQ(ring.BufUsed(), 0); // empty again, not full
    EXPECT_EQ(ring.LinearBlockSize(), 0);
}

// --- line settings block ----------------------------------------------------

struct DcbCase {
    TAfFlowControl flow;
    TAfComOptions options;
    bool dtr, rts;
    // Expected Flags word of the block, compared whole, so any extra or missing bit fails the
    // case.
    uint32_t flags;
    // Expected limits: zero without flow control, otherwise 1024 and 3072, a quarter and three
    // quarters of 4096.
    uint16_t xonLim, xoffLim;
};

TEST(SerialDcb, FlagsAndLimitsFollowTheProperties) {
    // All five options at once, used only by the last case, which also drops DTR and RTS.
    const TAfComOptions all = AfOption(coParityCheck) | AfOption(coDsrSensitivity) | AfOption(coIgnoreXOff) |
                              AfOption(coErrorChar) | AfOption(coStripNull);
    const DcbCase cases[] = {
        {fwNone, 0, true, true, 0x1011, 0, 0},         {fwXOnXOff, 0, true, true, 0x1311, 1024, 3072},
        {fwRtsCts, 0, true, true, 0x2015, 1024, 3072}, // RTS belongs to the handshake
        {fwDtrDsr, 0, true, true, 0x1029, 1024, 3072}, // DTR belongs to the handshake
        {fwNone, all, false, false, 0x0CC3, 0, 0},
    };
    // A fresh port for each case, so no setting carries over from the case before.
    for (const DcbCase& c : cases) {
        TAfComPort port;
        port.SetFlowControl(c.flow);
        port.SetOptions(c.options);
        port.SetDTR(c.dtr);
        port.SetRTS(c.rts);
        // Every case uses mark parity, which the block holds as the value 3.
        port.SetParity(paMark);
        port.SetUserBaudRate(0); // rebuilds after DTR/RTS, which alone do not
        // 250000 is not an enumerated rate, so it is kept as a user rate; the call before it makes
        // this one a real change that rebuilds the block.
        port.SetUserBaudRate(250000);
        const TAfDCB& d = port.DCB();
        // The block's length field is 28 whatever the settings.
        EXPECT_EQ(d.DCBlength, 28u);
        EXPECT_EQ(d.Flags, c.flags) << c.flow;
        EXPECT_EQ(d.XonLim, c.xonLim) << c.flow;
        EXPECT_EQ(d.XoffLim, c.xoffLim) << c.flow;
        EXPECT_EQ(d.BaudRate, 250000u);
        EXPECT_EQ(d.ByteSize, 8);
        EXPECT_EQ(d.Parity, 3);
        // 17 and 19 are 0x11 and 0x13, the bytes the pseudo-terminal tests send as XON and XOFF.
        EXPECT_EQ(d.XonChar, 17);
        EXPECT_EQ(d.XoffChar, 19);
    }

    TAfComPort port;
    // A new port starts at 115200.
    EXPECT_EQ(port.DCB().BaudRate, 115200u);
    port.SetUserBaudRate(1234);
    // A user rate turns the enumerated rate into brUser.
    EXPECT_EQ(port.BaudRate(), brUser);
    port.SetBaudRate(br9600);
    // Choosing an enumerated rate clears the user rate to 0, and the block takes the enumerated
    // value.
    EXPECT_EQ(port.UserBaudRate(), 0u);
    EXPECT_EQ(port.DCB().BaudRate, 9600u);
    port.SetXOnLim(1000);
    // The two limits are kept summing to 4096: an XON limit of 1000 gives 3096, and an XOFF limit
    // of 4000 then gives 96.
    EXPECT_EQ(port.XOffLim(), 4096 - 1000);
    port.SetXOffLim(4000);
    EXPECT_EQ(port.XOnLim(), 96);
}

// SetDCB runs the other way, reading a block back into the port's properties.
TEST(SerialDcb, CopiedBackIntoProperties) {
    TAfComPort port;
    TAfDCB d = port.DCB();
    d.BaudRate = 19200;
    d.ByteSize = 9; // unknown values fall back to the defaults
    // 7 is no known parity either and comes back as paNone.
    d.Parity = 7;
    d.StopBits = 2;
    // CTS output flow, the RTS handshake and both XON/XOFF bits together, although the port can
    // hold only one flow mode.
    d.Flags = kDcbBinary | kDcbOutxCtsFlow | kDcbRtsHandshake | kDcbOutX | kDcbInX | kDcbParity | kDcbNull;
    d.XonChar = 1;
    port.SetDCB(d);
    EXPECT_EQ(port.BaudRate(), br19200);
    EXPECT_EQ(port.Databits(), db8);
    EXPECT_EQ(port.Parity(), paNone);
    EXPECT_EQ(port.Stopbits(), sbTwo);
    EXPECT_EQ(port.FlowControl(), fwRtsCts); // RTS/CTS is tested before XON/XOFF
    // Of the flags, only kDcbParity and kDcbNull come back as options.
    EXPECT_EQ(port.Options(), AfOption(coParityCheck) | AfOption(coStripNull));
    EXPECT_EQ(port.XOnChar(), 1);

    // 31250 matches no enumerated rate, so it is kept exactly as a user rate.
    d.BaudRate = 31250;
    port.SetDCB(d);
    EXPECT_EQ(port.BaudRate(), brUser);
    EXPECT_EQ(port.UserBaudRate(), 31250u);

    // A length other than 28 makes SetDCB throw; the message ends in a separator followed by empty
    // detail.
    d.DCBlength = 27;
    try {
        port.SetDCB(d);
        FAIL() << "a block of the wrong size was taken";
    } catch (const EAfComPortError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Error setting parameters from DCB -  "));
    }
}

// --- cross-thread dispatcher ------------------------------------------------

struct DispatchTarget {
    // Atomic because Run runs on one thread while the test reads the counters from another.
    std::atomic<int> calls{0};
    std::atomic<bool> onGuiThread{false};
    void Run(int) {
        ++calls;
        // Records whether the most recent call ran on the application's main thread.
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    }
};

TEST(SerialDispatcher, RunsOnTheUserInterfaceThreadAndGivesUpAtItsLimit) {
    DispatchTarget target;
    TAfSafeSync& sync = AfSafeSync();
    // Register returns 0 when it fails, so a nonzero id means an entry was taken.
    const uint32_t id = sync.Register(TAfSafeSync::TMethod(&target, &DispatchTarget::Run));
    ASSERT_NE(id, 0u);

    // Disabled entries are not called.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return sync.Call(id, 2000); }).get());
    // A new entry starts disabled: Call returned false and Run never ran.
    EXPECT_EQ(target.calls, 0);

    sync.Enable(id, true);
    // Call runs on a worker; the test then waits through WaitFor instead of blocking in get() at
    // once, because the method has to run on the main thread.
    auto done = std::async(std::launch::async, [&] { return sync.Call(id, 5000); });
    ASSERT_TRUE(
        WaitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    EXPECT_TRUE(done.get());
    EXPECT_EQ(target.calls, 1);
    EXPECT_TRUE(target.onGuiThread);

    // Nobody takes the call in time: the worker goes on, and the call is not
    // run later when the user-interface thread gets to it.
    const int failed = sync.FailedCalls();
    // With 50 ms and nobody taking the call, Call still returns true; the miss shows only in
    // FailedCalls.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return sync.Call(id, 50); }).get());
    EXPECT_EQ(sync.FailedCalls(), failed + 1);
    // Gives the main thread time to reach the abandoned call, which must then be dropped, so calls
    // stays at 1.
    SerialWait(50);
    EXPECT_EQ(target.calls, 1);

    // Disabling the entry releases a waiting worker at once.
    auto waiting = std::async(std::launch::async, [&] { return sync.Call(id, 60000); });
    // Lets the worker enter its 60 s wait before the entry is disabled.
    QThread::msleep(50);
    // Disabling wakes the waiting worker with false, long before its own limit and well within the
    // 10 s the next check allows.
    sync.Enable(id, false);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    sync.Unregister(id);
    SerialWait(20); // the abandoned call finds no entry
    EXPECT_EQ(target.calls, 1);
}

// Register hands out ids until the table is full and then returns 0.
TEST(SerialDispatcher, TableHoldsSixtyFourEntries) {
    DispatchTarget target;
    std::vector<uint32_t> ids;
    // Tries 100 registrations and stops at the first 0; entries left by other tests may still hold
    // slots, so only an upper bound is checked.
    for (int i = 0; i < 100; ++i) {
        const uint32_t id = AfSafeSync().Register(TAfSafeSync::TMethod(&target, &DispatchTarget::Run));
        if (id == 0) break;
        ids.push_back(id);
    }
    EXPECT_LE(ids.size(), size_t(TAfSafeSync::kMaxEntries));
    // Once the table is full, one more registration returns 0.
    EXPECT_EQ(AfSafeSync().Register(TAfSafeSync::TMethod(&target, &DispatchTarget::Run)), 0u);
    for (uint32_t id : ids)
        AfSafeSync().Unregister(id);
    // Unregistering frees slots for new entries.
    const uint32_t again = AfSafeSync().Register(TAfSafeSync::TMethod(&target, &DispatchTarget::Run));
    EXPECT_NE(again, 0u);
    AfSafeSync().Unregister(again);
}

// --- the port on a pseudo-terminal --------------------------------------------

struct PortRecorder {
    std::vector<std::pair<TAfCoreEvent, uint32_t>> events;
    int dataEvents = 0, lastCount = 0, opens = 0, closes = 0, outFree = 0;

    // Each sync event's kind and data word, kept in arrival order.
    void Sync(TAfCustomSerialPort*, TAfCoreEvent kind, uint32_t data) { events.emplace_back(kind, data); }
    // Counts data callbacks and keeps the count passed by the last one.
    void Data(TAfCustomSerialPort*, int count) {
        ++dataEvents;
        lastCount = count;
    }
    void Opened(TAfCustomSerialPort*) { ++opens; }
    void Closed(TAfCustomSerialPort*) { ++closes; }
    void OutFree(TAfCustomSerialPort*) { ++outFree; }
    // Points all five of the port's event slots at this recorder, which has to outlive any event
    // the port delivers.
    void Attach(TAfComPort& port) {
        port.OnSyncEvent = TAfCPTCoreEvent(this, &PortRecorder::Sync);
        port.OnDataRecived = TAfCPTDataReceivedEvent(this, &PortRecorder::Data);
        port.OnPortOpen = TAfNotifyEvent(this, &PortRecorder::Opened);
        port.OnPortClose = TAfNotifyEvent(this, &PortRecorder::Closed);
        port.OnOutBufFree = TAfNotifyEvent(this, &PortRecorder::OutFree);
    }
    // How many recorded sync events have the given kind.
    int Count(TAfCoreEvent kind) const {
        return int(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == kind; }));
    }
};

// Each test gets a new pseudo-terminal pair and a port aimed at its slave end, with the recorder
// attached before any open so that open events are counted.
struct SerialPortPty : ::testing::Test {
    TTestPty pty;
    TAfComPort port;
    PortRecorder rec;

    void SetUp() override {
        ASSERT_TRUE(pty.IsValid());
        rec.Attach(port);
        port.SetDevicePath(pty.SlavePath());
    }
    // Reads the terminal settings straight from the slave descriptor, so the tests see what
    // actually reached the device; if tcgetattr fails, the result stays zeroed.
    termios Line() {
        termios t{};
        tcgetattr(pty.SlaveFd(), &t);
        return t;
    }
};

TEST_F(SerialPortPty, OpensExchangesBytesClosesAndOpensAgain) {
    // Opening raises OnPortOpen exactly once.
    port.Open();
    ASSERT_TRUE(port.Active());
    EXPECT_EQ(rec.opens, 1);
    EXPECT_EQ(port.PortName(), pty.SlavePath());

    // SendText queues the bytes into the output ring; pty.Read takes them from the master side,
    // waiting up to 2 s.
    port.SendText("hello");
    EXPECT_EQ(pty.Read(5, 2000), "hello");
    EXPECT_TRUE(WaitFor([&] { return rec.outFree > 0; }, 2000)); // the ring drained

    // Bytes written at the master end arrive as a data event together with at least one
    // ceLineEvent.
    ASSERT_TRUE(pty.Write("world"));
    ASSERT_TRUE(WaitFor([&] { return rec.dataEvents > 0; }, 2000));
    EXPECT_GT(rec.Count(ceLineEvent), 0);
    QByteArray got;
    // Waits until all five bytes are counted, since the first data event may come before the rest.
    ASSERT_TRUE(WaitFor([&] { return port.InputCount() == 5; }, 2000));
    port.ReceiveText(got);
    EXPECT_EQ(got, "world");

    // Closing empties both buffers: while closed, InputCount and OutputFree are both 0.
    port.Close();
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(port.InputCount(), 0);
    EXPECT_EQ(port.OutputFree(), 0);

    // A closed port opens again on the same device.
    port.Open();
    ASSERT_TRUE(port.Active());
    port.SendText("again");
    EXPECT_EQ(pty.Read(5, 2000), "again");
}

// With the path cleared, only the COM number picks the device, and number 0 is refused with no
// open event.
TEST_F(SerialPortPty, WithoutANumberOrPathTheOpenFails) {
    port.SetDevicePath({});
    port.SetComNumber(0);
    try {
        port.Open();
        FAIL() << "opened COM0";
    } catch (const EAfComPortCoreError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Invalid port number (COM0)"));
    }
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(rec.opens, 0);
}

struct LineCase {
    TAfBaudrate rate;
    uint32_t userRate;
    TAfDatabits bits;
    TAfParity parity;
    TAfStopbits stop;
    TAfFlowControl flow;
    speed_t speed;     // B0: check the arbitrary rate instead
    tcflag_t cflagSet; // among CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS
    tcflag_t iflagSet; // among IXON | IXOFF
};

// br14400 and the 250000 user rate have no termios speed constant, so their rows carry B0.
const LineCase kLineCases[] = {
    {br115200, 0, db8, paNone, sbOne, fwNone, B115200, CS8, 0},
    {br9600, 0, db7, paEven, sbTwo, fwXOnXOff, B9600, CS7 | PARENB | CSTOPB, IXON | IXOFF},
    {br19200, 0, db8, paOdd, sbOne, fwRtsCts, B19200, CS8 | PARENB | PARODD | CRTSCTS, 0},
    {br57600, 0, db5, paSpace, sbOneAndHalf, fwNone, B57600, CS5 | PARENB | CMSPAR | CSTOPB, 0},
    {br300, 0, db6, paMark, sbOne, fwNone, B300, CS6 | PARENB | PARODD | CMSPAR, 0},
    {brUser, 250000, db8, paNone, sbOne, fwNone, B0, CS8, 0},
    {br14400, 0, db8, paNone, sbOne, fwNone, B0, CS8, 0},
};
// Only these c_cflag bits are compared; any other bit the conversion sets is ignored.
const tcflag_t kLineCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

// brUser goes through SetUserBaudRate so the exact value is used; every other rate goes through
// SetBaudRate.
void ApplyCase(TAfComPort& port, const LineCase& c) {
    if (c.rate == brUser)
        port.SetUserBaudRate(c.userRate);
    else
        port.SetBaudRate(c.rate);
    port.SetDatabits(c.bits);
    port.SetParity(c.parity);
    port.SetStopbits(c.stop);
    port.SetFlowControl(c.flow);
}

TEST(SerialDcb, TerminalSettingsOfTheBlock) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " user " << c.userRate);
        TAfComPort port;
        ApplyCase(port, c);
        termios t{};
        // Starts from canonical, echoing input with CR mapping and IXANY, so the checks below
        // prove the conversion clears them.
        t.c_lflag = ICANON | ECHO;
        t.c_iflag = ICRNL | IXANY;
        ASSERT_TRUE(AfTermiosFromDCB(port.DCB(), t));
        EXPECT_EQ(t.c_cflag & kLineCflags, c.cflagSet);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), c.iflagSet);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        // For B0 rows the termios speed is left at B9600, and the real rate is applied apart from
        // it.
        EXPECT_EQ(cfgetospeed(&t), c.speed != B0 ? c.speed : speed_t(B9600)); // others set apart
    }
    TAfComPort port;
    // Four data bits have no terminal equivalent, so the conversion returns false.
    port.SetDatabits(db4);
    termios t{};
    EXPECT_FALSE(AfTermiosFromDCB(port.DCB(), t));
    port.SetDatabits(db8);
    // A user rate of 0 makes the conversion fail as well.
    port.SetUserBaudRate(0);
    EXPECT_FALSE(AfTermiosFromDCB(port.DCB(), t));
}

TEST_F(SerialPortPty, LineSettingsReachTheDevice) {
    // A pseudo-terminal always keeps 8 bits without parity; the rest is kept as set.
    const tcflag_t kept = kLineCflags & ~tcflag_t(CSIZE | PARENB);
    // Closing first means each case is applied by a fresh Open.
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " user " << c.userRate);
        port.Close();
        ApplyCase(port, c);
        port.Open();
        ASSERT_TRUE(port.Active());
        const termios t = Line();
        EXPECT_EQ(t.c_cflag & kept, c.cflagSet & kept);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflagSet);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u); // raw
        // VMIN and VTIME at 0 make a read on the line return at once with whatever is there.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        // For B0 rows the rate is read back from the descriptor instead: 250000, or
        // kAfBaudRates[br14400].
        if (c.speed != B0)
            EXPECT_EQ(cfgetospeed(&t), c.speed);
        else
            EXPECT_EQ(AfGetLineRate(pty.SlaveFd()), c.rate == brUser ? c.userRate : kAfBaudRates[c.rate]);
    }
    // Changes reach an open port at once.
    port.SetBaudRate(br38400);
    port.SetStopbits(sbTwo);
    // Read right after the setters with no wait, since the open port is updated as each setter
    // runs.
    const termios now = Line();
    EXPECT_EQ(cfgetospeed(&now), speed_t(B38400));
    EXPECT_TRUE(now.c_cflag & CSTOPB);

    // Four data bits have no equivalent here: the open is refused.
    port.Close();
    // Closed first, so the failure comes from Open and leaves the port inactive.
    port.SetDatabits(db4);
    EXPECT_THROW(port.Open(), EAfComPortCoreError);
    EXPECT_FALSE(port.Active());
}

TEST_F(SerialPortPty, WriteThatDoesNotFitTheRingIsRefusedWhole) {
    // XON/XOFF lets the far end halt output later in the test.
    port.SetFlowControl(fwXOnXOff);
    port.Open();
    ASSERT_TRUE(port.Active());
    // The output ring holds 2048 bytes.
    ASSERT_EQ(port.OutputFree(), 2048);

    // One byte more than the ring holds: SendText throws and queues nothing.
    const QByteArray tooBig(2049, 'x');
    try {
        port.SendText(tooBig);
        FAIL() << "accepted more than the ring holds";
    } catch (const EAfComPortError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Write data error [requested: 2049, free: 2048] -  "));
    }
    EXPECT_TRUE(pty.Read(1, 100).isEmpty()); // nothing of it was sent

    // The far end stops us (XOFF): what we queue stays in the ring.
    ASSERT_TRUE(pty.Write(QByteArray(1, '\x13')));
    // Gives the port time to see the XOFF before anything is queued.
    SerialWait(50);
    // A repeating a-z pattern, so the order of the bytes can be checked when they finally arrive.
    QByteArray held(1500, 'a');
    for (int i = 0; i < held.size(); ++i)
        held[i] = char('a' + i % 26);
    port.SendText(held);
    // 1500 bytes held leave 548 free.
    ASSERT_TRUE(WaitFor([&] { return port.OutputFree() == 2048 - 1500; }, 2000));
    try {
        // One byte more than the 548 free is refused, just as the oversized write was.
        port.SendText(QByteArray(549, 'y'));
        FAIL();
    } catch (const EAfComPortError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Write data error [requested: 549, free: 548] -  "));
    }
    QByteArray tail(548, 'z');
    port.SendText(tail); // exactly what is free: the ring is full and wraps
    EXPECT_EQ(port.OutputFree(), 0);
    EXPECT_TRUE(pty.Read(1, 100).isEmpty());

    ASSERT_TRUE(pty.Write(QByteArray(1, '\x11'))); // XON: everything follows, in order
    // 1500 + 548 = 2048 bytes come out in one read, in the order they were queued.
    EXPECT_EQ(pty.Read(2048, 5000), held + tail);
    EXPECT_TRUE(WaitFor([&] { return port.OutputFree() == 2048; }, 2000));
}

TEST_F(SerialPortPty, ClosingWhileTheFarEndHoldsOutputDoesNotHang) {
    port.SetFlowControl(fwXOnXOff);
    port.Open();
    ASSERT_TRUE(pty.Write(QByteArray(1, '\x13')));
    SerialWait(50);
    port.SendText(QByteArray(1000, 'q')); // the write thread now waits for room
    SerialWait(20);
    // ClearOutput throws away the held 'q' bytes while the write thread is waiting, and the whole
    // ring is free again at once.
    port.ClearOutput();
    EXPECT_EQ(port.OutputFree(), 2048);
    port.SendText(QByteArray(10, 'r'));
    ASSERT_TRUE(pty.Write(QByteArray(1, '\x11')));
    QByteArray got = pty.Read(10, 2000);
    // Ten bytes were read, so ending in ten 'r' and holding no 'q' means none of the cleared bytes
    // went out.
    EXPECT_TRUE(got.endsWith(QByteArray(10, 'r')));
    EXPECT_FALSE(got.contains('q'));

    ASSERT_TRUE(pty.Write(QByteArray(1, '\x13')));
    SerialWait(50);
    // Output held again with 1000 bytes pending when Close comes.
    port.SendText(QByteArray(1000, 's'));
    port.Close(); // must not wait for the far end
    EXPECT_FALSE(port.Active());
}

TEST_F(SerialPortPty, InputWithoutACharacterEventIsFoundByThePoll) {
    port.Open();
    ASSERT_TRUE(pty.Write("abc"));
    ASSERT_TRUE(WaitFor([&] { return rec.dataEvents > 0; }, 2000));
    // The first write brings exactly one character event.
    ASSERT_EQ(rec.Count(ceLineEvent), 1);
    // Nobody reads: the next bytes bring no character event, the 200 ms poll reports them.
    ASSERT_TRUE(pty.Write("de"));
    ASSERT_TRUE(WaitFor([&] { return rec.Count(ceNeedReadData) > 0; }, 2000));
    EXPECT_EQ(rec.Count(ceLineEvent), 1);
    const auto need = std::find_if(rec.events.begin(), rec.events.end(),
                                   [](const auto& e) { return e.first == ceNeedReadData; });
    // The poll reports the whole 5 bytes waiting, "abc" plus "de", not just the new 2.
    EXPECT_EQ(need->second, 5u);
    EXPECT_EQ(rec.lastCount, 5);

    QByteArray got;
    // One read takes both batches.
    port.ReceiveText(got);
    EXPECT_EQ(got, "abcde");
    // Reading re-arms the character event.
    rec.events.clear();
    ASSERT_TRUE(pty.Write("f"));
    ASSERT_TRUE(WaitFor([&] { return !rec.events.empty(); }, 2000));
    // The first event after re-arming is a line event carrying kAfEvRxChar.
    EXPECT_EQ(rec.events.front(), std::make_pair(ceLineEvent, kAfEvRxChar));
}

TEST_F(SerialPortPty, EventsArrivingWhileClosingAreDropped) {
    int closes = 0;
    // Six rounds: even rounds stay closed, odd rounds reopen at once, so both paths are exercised.
    for (int round = 0; round < 6; ++round) {
        port.Open();
        ASSERT_TRUE(port.Active());
        ASSERT_TRUE(pty.Write("late"));
        QThread::msleep(30); // the event thread is now waiting for the user-interface thread
        // Taken after the sleep, so only events delivered after the close are counted.
        const int before = rec.dataEvents;
        port.Close();
        ++closes;
        QByteArray got;
        // Close discards received input, so "late" cannot be read.
        port.ReceiveText(got);
        EXPECT_TRUE(got.isEmpty());
        // Opened again at once, the event of the old open must not turn up either.
        if (round % 2) port.Open();
        SerialWait(30);
        EXPECT_EQ(rec.dataEvents, before) << round;
        if (port.Active()) {
            port.Close();
            ++closes;
        }
        // Every close, including that of an odd round's reopened port, raises exactly one
        // OnPortClose.
        EXPECT_EQ(rec.closes, closes);
    }
}

TEST_F(SerialPortPty, DestroyedWithAnEventOnItsWay) {
    // On the heap so it can be deleted while an event is queued, with its own recorder apart from
    // the fixture's.
    auto* doomed = new TAfComPort;
    doomed->SetDevicePath(pty.SlavePath());
    PortRecorder r;
    r.Attach(*doomed);
    doomed->Open();
    ASSERT_TRUE(pty.Write("x"));
    QThread::msleep(30);
    delete doomed; // the queued event must find nothing to call
    SerialWait(50);
    EXPECT_EQ(r.dataEvents, 0);
    EXPECT_EQ(r.closes, 0); // destruction closes without the notification
}

TEST_F(SerialPortPty, ModemLinesAPseudoTerminalLacksAreNoError) {
    port.Open();
    ASSERT_TRUE(port.Active());
    // A pseudo-terminal has no modem lines, yet setting them raises nothing and the port remembers
    // the state.
    EXPECT_NO_THROW(port.SetDTR(false));
    EXPECT_NO_THROW(port.SetRTS(false));
    EXPECT_FALSE(port.DTR());
    EXPECT_FALSE(port.RTS());
    // A known line code is accepted on an open port; an unknown one, 99, returns false.
    EXPECT_TRUE(port.Core().SwitchLine(kAfSetDtr));
    EXPECT_FALSE(port.Core().SwitchLine(99));
    // No modem lines means the status reads 0 and every input line reads low.
    EXPECT_EQ(port.ModemStatus(), 0u);
    EXPECT_FALSE(port.CTS() || port.DSR() || port.RING() || port.RLSD());
    SerialWait(250); // a poll round without modem lines raises nothing
    EXPECT_EQ(rec.Count(ceLineEvent), 0);
    EXPECT_EQ(rec.Count(ceException), 0);
    port.Close();
    EXPECT_FALSE(port.Core().SwitchLine(kAfSetDtr)); // closed
}

TEST_F(SerialPortPty, ModemLinesSetWhileClosedHoldFromTheOpen) {
    struct Case {
        const char* name;
        std::function<void(TAfComPort&)> setUp; // on the closed port
        const char* atOpen;                     // what the open asks of the lines
    };
    // Under a handshake, the line that belongs to it is left out at open, and only the other line
    // is switched.
    const Case cases[] = {
        {"defaults", [](TAfComPort&) {}, "DTR+ RTS+"},
        {"RTS dropped", [](TAfComPort& p) { p.SetRTS(false); }, "DTR+ RTS-"},
        {"both dropped",
         [](TAfComPort& p) {
             p.SetDTR(false);
             p.SetRTS(false);
         },
         "DTR- RTS-"},
        {"RTS under handshake",
         [](TAfComPort& p) {
             // RTS dropped before the handshake is chosen, DTR in the next case after it; both
             // orders leave the handshake line alone.
             p.SetRTS(false);
             p.SetFlowControl(fwRtsCts);
         },
         "DTR+"},
        {"DTR under handshake",
         [](TAfComPort& p) {
             p.SetFlowControl(fwDtrDsr);
             p.SetDTR(false);
         },
         "RTS+"},
    };
    for (const Case& c : cases) {
        TAfComPort p;
        p.SetDevicePath(pty.SlavePath());
        // The recorder notes each line switch as text; Take returns what has built up and clears
        // it.
        auto lines = std::make_shared<TLineRecorder>();
        p.Core().SetModemLines(lines);
        c.setUp(p);
        EXPECT_EQ(lines->Take(), "") << c.name; // nothing to switch while closed
        p.Open();
        ASSERT_TRUE(p.Active()) << c.name;
        EXPECT_EQ(lines->Take(), c.atOpen) << c.name;
    }
}

TEST_F(SerialPortPty, ModemLinesKeepTheirLastStateThroughReopening) {
    auto lines = std::make_shared<TLineRecorder>();
    port.Core().SetModemLines(lines);
    port.Open();
    EXPECT_EQ(lines->Take(), "DTR+ RTS+");
    port.SetRTS(false);
    EXPECT_EQ(lines->Take(), "RTS-"); // at once, alone
    port.SetUserBaudRate(19200);      // the whole block again, the line as set
    EXPECT_EQ(lines->Take(), "DTR+ RTS-");
    port.Close();
    // A line changed while closed takes effect at the next open.
    port.SetDTR(false);
    port.Open();
    EXPECT_EQ(lines->Take(), "DTR- RTS-");
    TTestPty other;
    ASSERT_TRUE(other.IsValid());
    // Changing the path of an open port reopens it on the new device, with the lines as they were
    // last set.
    port.SetDevicePath(other.SlavePath()); // another port: closed here, opened there
    ASSERT_TRUE(port.Active());
    EXPECT_EQ(lines->Take(), "DTR- RTS-");
    EXPECT_FALSE(port.DTR());
    EXPECT_FALSE(port.RTS());
}

TEST_F(SerialPortPty, ClearInputDiscardsWhatArrived) {
    port.Open();
    ASSERT_TRUE(pty.Write("junk"));
    ASSERT_TRUE(WaitFor([&] { return port.InputCount() == 4; }, 2000));
    // ClearInput drops the four waiting bytes at once.
    port.ClearInput();
    EXPECT_EQ(port.InputCount(), 0);
    ASSERT_TRUE(pty.Write("ok"));
    ASSERT_TRUE(WaitFor([&] { return port.InputCount() == 2; }, 2000));
    QByteArray got;
    port.ReceiveText(got);
    EXPECT_EQ(got, "ok");
}

TEST_F(SerialPortPty, BufferSizesChangeOnlyWhileClosed) {
    port.SetOutBufSize(16);
    port.SetInBufSize(100);
    port.SetFlowControl(fwXOnXOff);
    // The limits follow the input size: 100 gives a quarter, 25, and the remaining 75.
    EXPECT_EQ(port.XOnLim(), 25);
    EXPECT_EQ(port.XOffLim(), 75);
    port.Open();
    // The ring takes the size set while closed.
    EXPECT_EQ(port.OutputFree(), 16);
    try {
        // Any size change while open throws, and the size stays at 16.
        port.SetOutBufSize(32);
        FAIL();
    } catch (const EAfComPortError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Port is not closed -  "));
    }
    EXPECT_THROW(port.SetInBufSize(10), EAfComPortError);
    EXPECT_EQ(port.OutBufSize(), 16);
}

} // namespace
