// The built-in D2XX back end: FTDI devices from a fake sysfs tree, the ttyUSB
// node played by a pseudo-terminal whose other side is a simulated module.
#include "test_ftdi_support.h"

#include "uConnectionString.h"
#include "u_Errors.h"
#include "u_FTDIDeviceList.h"
#include "u_FTDISysfs.h"
#include "u_RalvoDevice.h"
#include "u_SimModule.h"
#include "u_TesselStack.h"

#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace {

// sysfs attributes are files holding the value and a newline. ASSERT_TRUE in this void helper
// returns only from the helper, not from the test.
void WriteAttr(const QString& dir, const char* name, const QByteArray& value) {
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(value + '\n');
}

// A USB device folder as the kernel shows it.
void AddUsbDevice(const QString& root, const QString& name, const QByteArray& vid, const QByteArray& pid,
                  const QByteArray& product, const QByteArray& serial, const QByteArray& bcd,
                  const QStringList& ttyPaths) {
    const QString dir = root + QLatin1Char('/') + name;
    WriteAttr(dir, "idVendor", vid);
    WriteAttr(dir, "idProduct", pid);
    WriteAttr(dir, "product", product);
    // An empty serial writes no file at all, as for the receiver 1-2.
    if (!serial.isEmpty()) WriteAttr(dir, "serial", serial);
    WriteAttr(dir, "bcdDevice", bcd);
    WriteAttr(dir, "busnum", "1");
    // devpath is the part after the first dash: "1-3" gives "3". The root hub "usb1" has no dash
    // and gets an empty value.
    WriteAttr(dir, "devpath", name.section(QLatin1Char('-'), 1).toLatin1());
    // Only PID 6010 gets 480. The scan reports that chip's ports as high speed, while the 12 of
    // the 6001 device is not.
    WriteAttr(dir, "speed", pid == "6010" ? "480" : "12");
    // ttyPaths: "<interface>/<path to the ttyUSB folder>"
    for (const QString& p : ttyPaths)
        QDir().mkpath(dir + QLatin1Char('/') + p);
}

// A module on the far side of a pseudo-terminal; the near side is what the
// back end opens as the ttyUSB node.
class PtyModule {
public:
    PtyModule() {
        char name[256] = {};
        // If openpty fails, master_ stays -1, no thread starts, and Ok() reports false, which
        // every test asserts first.
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        slaveName_ = QString::fromLocal8Bit(name);
        // Raw mode on the near side passes frame bytes unchanged, with no echo or newline
        // translation.
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::pipe2(stop_, O_CLOEXEC);
        // Started last, because Run reads master_ and stop_.
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyModule() {
        // Hangup joins the thread and closes the far side before the near side and the pipe are
        // closed.
        Hangup();
        if (slave_ >= 0) ::close(slave_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool Ok() const { return master_ >= 0; }
    const QString& SlaveName() const { return slaveName_; }
    TSimModule& Module() { return module_; }

    // The line goes away as when the converter is unplugged.
    void Hangup() {
        if (thread_.joinable()) {
            // The byte makes stop_[0] readable, so Run returns. Joining before closing master_
            // keeps the thread off a closed descriptor.
            [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
            thread_.join();
        }
        // Closing the far side is what the transport sees as the line going away.
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    void Run() {
        TSimFrameSplitter splitter;
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A 5 s timeout just loops again. Only a poll error other than an interruption ends
            // the thread.
            if (::poll(p, 2, 5000) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            char buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            // A read of zero or less means the line is gone.
            if (n <= 0) return;
            // The splitter keeps partial frames between reads, so a frame split over two reads is
            // answered once it is complete.
            for (const QByteArray& frame : splitter.Push(QByteArray(buf, int(n)))) {
                // Messages the module queued by itself are sent right after the answer to each
                // frame.
                const QByteArray answer = module_.HandleFrame(frame) + module_.TakeAutoMessages();
                if (answer.isEmpty()) continue;
                [[maybe_unused]] ssize_t w = ::write(master_, answer.constData(), size_t(answer.size()));
            }
        }
    }

    TSimModule module_{[] {
        TSimOptions o;
        // The type text starts with the description given to device 1-1 in BuildTree.
        o.typeText = QStringLiteral("RALVO USB 8/8; v0102.03.04; f97; t1");
        return o;
    }()};
    int master_ = -1, slave_ = -1;
    int stop_[2] = {-1, -1};
    QString slaveName_;
    std::thread thread_;
};

// The fixture points the sysfs back end at a temporary tree and selects it with
// RALVO_FTD2XX=builtin. TearDown clears both and reloads, so later suites load the usual library.
struct FtdiSysfs : ::testing::Test {
    QTemporaryDir tmp;
    QString usb, dev;

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        usb = tmp.filePath(QStringLiteral("sys/bus/usb/devices"));
        dev = tmp.filePath(QStringLiteral("dev"));
        QDir().mkpath(usb);
        QDir().mkpath(dev);
        FTSysfsSetRoots(usb, dev);
        ::setenv("RALVO_FTD2XX", "builtin", 1);
        FTReloadLibrary();
        previousHandler_ = SetFTDIMessageHandler(&CollectMessage);
    }
    void TearDown() override {
        SetFTDIMessageHandler(previousHandler_);
        FTSysfsSetRoots({}, {});
        ::unsetenv("RALVO_FTD2XX");
        FTReloadLibrary();
    }

    // Four USB devices: a root hub, a one-port FTDI chip, a non-FTDI receiver, and a two-port FTDI
    // chip. One of its ports sits under an extra tty folder. The scan yields three ports.
    void BuildTree() {
        AddUsbDevice(usb, QStringLiteral("usb1"), "1d6b", "0002", "xHCI Host Controller", "0000:00:14.0",
                     "0515", {});
        AddUsbDevice(usb, QStringLiteral("1-1"), "0403", "6001", "RALVO USB 8/8", "A50285BI", "0600",
                     {QStringLiteral("1-1:1.0/ttyUSB0")});
        // The interface folder also sits at the top level, as the kernel lists it. It must not
        // count as another device, so the list stays at 3.
        QDir().mkpath(usb + QStringLiteral("/1-1:1.0")); // interfaces are listed beside their devices too
        AddUsbDevice(usb, QStringLiteral("1-2"), "046d", "c52b", "USB Receiver", "", "1211",
                     {QStringLiteral("1-2:1.0")});
        AddUsbDevice(usb, QStringLiteral("1-3"), "0403", "6010", "Dual RS232-HS", "FT2X", "0700",
                     {QStringLiteral("1-3:1.0/tty/ttyUSB1"), QStringLiteral("1-3:1.1/ttyUSB2")});
    }

    TFTDIMessageHandler previousHandler_ = nullptr;

    void LinkNode(const QString& node, const QString& target) {
        // QFile::link fails when the name exists, so the old link goes first. That lets the replug
        // step point ttyUSB0 at a new pseudo-terminal.
        QFile::remove(dev + QLatin1Char('/') + node);
        ASSERT_TRUE(QFile::link(target, dev + QLatin1Char('/') + node));
    }
};

TEST_F(FtdiSysfs, ListsEveryFtdiPort) {
    BuildTree();
    // Entries follow the folders: 1-1, then 1-3 port A and port B. The root hub and vendor 046d
    // are left out.
    const QList<TFTSysfsDevice> list = FTSysfsScan();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].sysName, QStringLiteral("1-1"));
    EXPECT_EQ(list[0].description, QStringLiteral("RALVO USB 8/8"));
    EXPECT_EQ(list[0].serial, QStringLiteral("A50285BI"));
    EXPECT_EQ(list[0].ttyName, QStringLiteral("ttyUSB0"));
    EXPECT_EQ(list[0].pid, 0x6001);
    EXPECT_FALSE(list[0].highSpeed);
    // A two-port chip: one entry per port, named with A and B.
    EXPECT_EQ(list[1].serial, QStringLiteral("FT2XA"));
    EXPECT_EQ(list[1].description, QStringLiteral("Dual RS232-HS A"));
    EXPECT_EQ(list[1].ttyName, QStringLiteral("ttyUSB1"));
    EXPECT_EQ(list[2].serial, QStringLiteral("FT2XB"));
    EXPECT_EQ(list[2].ttyName, QStringLiteral("ttyUSB2"));
    EXPECT_TRUE(list[2].highSpeed);

    // The same through the function table the transport uses.
    EXPECT_TRUE(FTLibraryLoaded());
    EXPECT_EQ(FTLibrarySource(), QStringLiteral("builtin"));
    ASSERT_EQ(FTDeviceCount(), 3);
    uint32_t id = 0, flags = 0;
    QString serial, description;
    ASSERT_TRUE(FTDeviceInfo(2, &flags, nullptr, &id, nullptr, &serial, &description));
    EXPECT_EQ(id, 0x04036010u);
    EXPECT_EQ(serial, QStringLiteral("FT2XB"));
    // Exactly FT_FLAGS_HISPEED: a high-speed port not opened by anyone.
    EXPECT_EQ(flags, FT_FLAGS_HISPEED);
    FT_DWORD number = 0;
    EXPECT_EQ(FTD2XXCall::ListDevicesNumber(&number), FT_OK);
    EXPECT_EQ(number, 3u);
    char text[64] = {};
    EXPECT_EQ(FTD2XXCall::ListDevicesByIndex(1, text, FT_OPEN_BY_DESCRIPTION), FT_OK);
    EXPECT_STREQ(text, "Dual RS232-HS A");

    EXPECT_EQ(FTFindDeviceIndex(TConnectionString(QStringLiteral("DEVICE=ralvo"))), 0);
    EXPECT_EQ(FTFindDeviceIndex(TConnectionString(QStringLiteral("SERIAL_NUMBER=ft2xb"))), 2);
    // VID and PID match both ports of the dual chip, and the first, index 1, wins.
    EXPECT_EQ(FTFindDeviceIndex(TConnectionString(QStringLiteral("VID=0x0403;PID=0x6010"))), 1);
}

TEST_F(FtdiSysfs, NoDevicesOrNoNode) {
    // The empty tree gives 0 rather than -1, since the built-in back end is loaded.
    EXPECT_EQ(FTDeviceCount(), 0);
    try {
        FTFindDeviceIndex(TConnectionString(QStringLiteral("DEVICE=RALVO")));
        ADD_FAILURE();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("FTD device not found."));
    }

    BuildTree(); // no ttyUSB0 node under the device folder
    auto d = New<TFTDIDevice>(0);
    // The name comes from the serial number, which needs no node.
    EXPECT_EQ(d->GetName(), QStringLiteral("A50285BI"));
    EXPECT_FALSE(d->Open());
    EXPECT_FALSE(d->GetActive());
    // A link to a folder: the node exists but is not a terminal.
    LinkNode(QStringLiteral("ttyUSB0"), tmp.filePath(QStringLiteral("sys"))); // not a terminal
    EXPECT_FALSE(d->Open());
}

// OnClosed counts close events on a latch that another thread can wait on. OnData reads under the
// transport's lock, and that read is where the hang-up is met.
struct ClosedCounter {
    TestLatch closed;
    void OnClosed(ICommunicationInterface*) { closed.Bump(); }
    void OnData(ICommunicationInterface* sender) {
        QByteArray b;
        sender->Lock();
        sender->Read(b); // finds the hang-up
        sender->Unlock();
    }
};

TEST_F(FtdiSysfs, ModuleBehindTheTtyNodeAnswersAndHangupCloses) {
    BuildTree();
    auto pty = std::make_unique<PtyModule>();
    ASSERT_TRUE(pty->Ok());
    LinkNode(QStringLiteral("ttyUSB0"), pty->SlaveName());

    // The description filter finds device 0, the one whose node is the pseudo-terminal.
    auto d = New<TFTDIDevice>(FTFindDeviceIndex(TConnectionString(QStringLiteral("DEVICE=RALVO"))));
    ClosedCounter watch;
    d->ClosedEvents().Add(&watch, &ClosedCounter::OnClosed);
    d->DataReceivedEvents().Add(&watch, &ClosedCounter::OnData);
    ASSERT_TRUE(d->Open());
    // A second Open on an open transport fails.
    EXPECT_FALSE(d->Open()); // the node is ours while open
    // A pseudo-terminal has no modem lines (not an error) and keeps 8 data bits.
    d->SetParams(QStringLiteral("baudrate=57600;databits=8;dtr=0;rts=-1"));
    // Params come back as set, in the same key order.
    EXPECT_EQ(d->GetParams(), QStringLiteral("baudrate=57600;databits=8;dtr=0;rts=-1"));

    // A global that shortens the answer wait for the stack. It is not restored here.
    g_DefaultAnswerTimeout = 1000;
    auto stack = New<TTesselStack>();
    // The stack gets raw pointers. Devices and interface are removed at the end, before their
    // owners go out of scope.
    stack->SetCommInterface(ICommunicationInterfacePtr(d.get()));
    auto ralvo = New<TRalvo>(49);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    ASSERT_TRUE(ralvo->Identify());
    ASSERT_TRUE(ralvo->SetOutput(2, true, 0, true));
    // The output command crossed the pseudo-terminal and reached the simulated module.
    EXPECT_TRUE(pty->Module().Output(2));

    // The converter goes away: the line hangs up and the link closes by itself.
    pty->Hangup();
    // Waits up to the latch's 3 s default for the close event.
    ASSERT_TRUE(watch.closed.WaitFor(1));
    EXPECT_FALSE(d->GetActive());

    // Plugged in again (a new node behind the same name): the same transport opens again.
    pty = std::make_unique<PtyModule>();
    ASSERT_TRUE(pty->Ok());
    LinkNode(QStringLiteral("ttyUSB0"), pty->SlaveName());
    // The same transport object opens again after the hang-up closed it.
    ASSERT_TRUE(d->Open());
    auto ralvo2 = New<TRalvo>(49);
    stack->AddDevice(ITesselStackDevicePtr(ralvo2.get()));
    EXPECT_TRUE(ralvo2->Identify());
    EXPECT_TRUE(d->Close());
    // Two close events: one from the hang-up, one from Close.
    EXPECT_EQ(watch.closed.Count(), 2);

    // Removed in reverse of setup: devices first, then the interface, then the event hooks.
    stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    stack->RemoveDevice(ITesselStackDevicePtr(ralvo2.get()));
    stack->SetCommInterface(nullptr);
    d->ClosedEvents().Remove(&watch, &ClosedCounter::OnClosed);
    d->DataReceivedEvents().Remove(&watch, &ClosedCounter::OnData);
}

} // namespace
