// The serial port settings dialog, alone and through the transport's Setup.

#include "test_serial_pty.h"
#include "u_SerialPortInterface.h"
#include "uf_ComPortSetup.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// Acts on the settings dialog once it is shown modally.
void WhenDialogShows(std::function<void(TfComPortSetup&)> act) {
    // Setup blocks in the dialog's modal loop, so a parentless timer polls every 10 ms from inside
    // that loop. The timer is stopped before act runs, so act runs once, and deleteLater frees the
    // timer afterwards.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // The cast is null until the top modal widget is the settings dialog.
        if (auto* d = qobject_cast<TfComPortSetup*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(*d);
        }
    });
    timer->start();
}

TEST(ComPortDialog, ShowsAndReturnsTheBlock) {
    TAfComPort port;
    port.SetBaudRate(br19200);
    port.SetDatabits(db7);
    port.SetParity(paEven);
    port.SetStopbits(sbTwo);
    port.SetFlowControl(fwXOnXOff);
    port.SetXOnChar(5);

    TfComPortSetup dialog(QStringLiteral("COM4"));
    // The title is the given port name followed by " Properties".
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("COM4 Properties"));
    dialog.SetDCB(port.DCB());
    EXPECT_EQ(dialog.cbBaudRate->currentText(), QStringLiteral("19200"));
    EXPECT_EQ(dialog.cbDataBits->currentText(), QStringLiteral("7"));
    // Parity and flow control are compared by index, so the combo boxes must list their entries in
    // enum order.
    EXPECT_EQ(dialog.cbParity->currentIndex(), int(paEven));
    EXPECT_EQ(dialog.cbStopBits->currentText(), QStringLiteral("2"));
    EXPECT_EQ(dialog.cbFlowControl->currentIndex(), int(fwXOnXOff));

    // 31250 is not one of the named rates. The port therefore stores brUser and keeps 31250 as
    // UserBaudRate.
    dialog.cbBaudRate->setCurrentText(QStringLiteral("31250"));
    dialog.cbFlowControl->setCurrentIndex(fwRtsCts);
    TAfDCB d = dialog.GetDCB();
    EXPECT_EQ(d.BaudRate, 31250u);
    EXPECT_EQ(d.XonChar, 5); // fields the dialog does not show are kept
    port.SetDCB(d);
    EXPECT_EQ(port.FlowControl(), fwRtsCts);
    EXPECT_EQ(port.BaudRate(), brUser);
    EXPECT_EQ(port.UserBaudRate(), 31250u);

    // An empty baud text disables OK. Defaults re-enables it and resets 9600 baud, 8 data bits,
    // parity 0 and stop bits 0, and it clears all four flow-control flags.
    dialog.cbBaudRate->setCurrentText(QString());
    EXPECT_FALSE(dialog.cmdOK->isEnabled());
    dialog.cmdDefaults->click();
    EXPECT_TRUE(dialog.cmdOK->isEnabled());
    d = dialog.GetDCB();
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, 0);
    EXPECT_EQ(d.StopBits, 0);
    EXPECT_EQ(d.Flags & (kDcbOutX | kDcbInX | kDcbOutxCtsFlow | kDcbRtsHandshake), 0u);
}

// Counter counts ParamsChanged notifications from the port.
struct Counter {
    int params = 0;
    void Params(ICommunicationInterface*) { ++params; }
};

// The dialog action is queued before Setup runs, because Setup does not return until the dialog
// closes. Cancel must leave 9600 baud and raise no notification despite the edits. OK must apply
// the edits and notify once.
TEST(ComPortDialog, TransportSetupAppliesWhatWasConfirmed) {
    TTestPty pty;
    auto port = New<TSerialPortInterface>(pty.SlavePath());
    Counter c;
    port->ParamsChangedEvents().Add(&c, &Counter::Params);
    ASSERT_TRUE(port->Open());

    WhenDialogShows([](TfComPortSetup& d) {
        EXPECT_EQ(d.cbBaudRate->currentText(), QStringLiteral("9600")); // the settings in force
        d.cbBaudRate->setCurrentText(QStringLiteral("57600"));
        d.cbStopBits->setCurrentIndex(sbTwo);
        d.cmdCancel->click();
    });
    EXPECT_FALSE(port->Setup());
    EXPECT_EQ(port->GetBaudRate(), 9600u);
    EXPECT_EQ(c.params, 0);

    WhenDialogShows([](TfComPortSetup& d) {
        d.cbBaudRate->setCurrentText(QStringLiteral("57600"));
        d.cbStopBits->setCurrentIndex(sbTwo);
        d.cmdOK->click();
    });
    EXPECT_TRUE(port->Setup());
    EXPECT_EQ(port->GetBaudRate(), 57600u);
    EXPECT_EQ(port->Port().Stopbits(), sbTwo);
    // The byte time is 1000/57600*10 ms, about 0.174 ms. It counts ten bits per byte even with the
    // two stop bits chosen here.
    EXPECT_DOUBLE_EQ(port->GetByteTime(), 1000.0 / 57600 * 10);
    EXPECT_EQ(c.params, 1);
    termios t{};
    // tcgetattr on the pty slave shows that the new settings reached the open terminal itself.
    ASSERT_EQ(tcgetattr(pty.SlaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600)); // reached the open port
    EXPECT_TRUE(t.c_cflag & CSTOPB);
}

} // namespace
