// The COM port selector: which ports it lists and in what state, the
// selection rules, the linked port, and devices outside the COM numbering.

#include "AfPortControls.h"
#include "test_serial_pty.h"
#include "u_SerialPortInterface.h"

#include <gtest/gtest.h>

namespace {

// Item data holds the COM number in its low 16 bits and the state above them. Items with a
// kPathRole path are devices outside the numbering and are skipped. The function returns -1 when
// no numbered item matches.
int FindNumber(const TAfPortComboBox& box, int number) {
    for (int i = 0; i < box.count(); ++i)
        if ((box.itemData(i).toUInt() & 0xFFFF) == uint32_t(number) &&
            box.itemData(i, TAfPortComboBox::kPathRole).toString().isEmpty())
            return i;
    return -1;
}
// In these tests state 1 is free, 0 is held and 2 is absent, matching AfProbePort.
uint32_t StateAt(const TAfPortComboBox& box, int index) {
    return box.itemData(index).toUInt() >> 16;
}

// The port map links COM5 to a free pty, COM6 to a pty that holder keeps open, and COM7 to a path
// that does not exist.
struct ComPortSelector : ::testing::Test {
    TTestPortMap map;
    TTestPty freePty, busyPty;
    TAfComPort holder; // another program's hold on COM6

    void SetUp() override {
        ASSERT_TRUE(freePty.IsValid() && busyPty.IsValid());
        ASSERT_TRUE(map.Link(5, freePty.SlavePath()));
        ASSERT_TRUE(map.Link(6, busyPty.SlavePath()));
        ASSERT_TRUE(map.Link(7, QStringLiteral("/dev/ttyRalvoUnplugged")));
        holder.SetComNumber(6);
        holder.Open();
        ASSERT_TRUE(holder.Active());
    }
};

// The default pcCheckExist lists only present ports, so COM7 is missing while both free and held
// ports appear.
TEST_F(ComPortSelector, ListsPresentPortsWithTheirState) {
    TAfPortComboBox box;
    box.SetMaxComPorts(8);
    EXPECT_EQ(box.Options(), TAfPortCtlOptions(pcCheckExist));
    const int free = FindNumber(box, 5), busy = FindNumber(box, 6);
    ASSERT_GE(free, 0);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(box.itemText(free), QStringLiteral("COM 5"));
    EXPECT_EQ(StateAt(box, free), 1u);
    EXPECT_EQ(StateAt(box, busy), 0u);
    EXPECT_EQ(FindNumber(box, 7), -1); // absent
    // The tooltip shows the map entry, which is AfPortMapFolder() plus "/com5".
    EXPECT_EQ(box.itemData(free, Qt::ToolTipRole).toString(), AfPortMapFolder() + QStringLiteral("/com5"));

    // Adding pcDisableOpen hides ports that are held elsewhere.
    box.SetOptions(pcCheckExist | pcDisableOpen);
    EXPECT_GE(FindNumber(box, 5), 0);
    EXPECT_EQ(FindNumber(box, 6), -1); // only free ports

    // Without pcCheckExist every number from 1 to the maximum is listed, and absent COM7 carries
    // state 2.
    box.SetOptions(pcHighlightOpen);
    for (int n = 1; n <= 8; ++n)
        EXPECT_GE(FindNumber(box, n), 0) << n; // every number
    EXPECT_EQ(StateAt(box, FindNumber(box, 7)), 2u);

    EXPECT_EQ(AfProbePort(freePty.SlavePath()), 1);
    EXPECT_EQ(AfProbePort(busyPty.SlavePath()), 0);
    EXPECT_EQ(AfProbePort(QStringLiteral("/dev/ttyRalvoUnplugged")), 2);
}

TEST_F(ComPortSelector, ANumberNotListedSelectsTheFirstPort) {
    TAfPortComboBox box;
    box.SetMaxComPorts(8);
    box.SetComNumber(5);
    EXPECT_EQ(box.currentText(), QStringLiteral("COM 5"));
    EXPECT_EQ(box.ComNumber(), 5);
    EXPECT_EQ(box.PortText(), QStringLiteral("5"));

    // A number that is not in the list selects item 0, and ComNumber follows that item instead of
    // keeping 7.
    box.SetComNumber(7); // absent, so not in the list
    ASSERT_GT(box.count(), 0);
    EXPECT_EQ(box.currentIndex(), 0);
    EXPECT_EQ(box.ComNumber(), box.itemData(0).toUInt() & 0xFFFF);

    // With a maximum of 0 the list is empty, ComNumber is 0 and PortText is empty.
    box.SetMaxComPorts(0);
    box.FillList();
    EXPECT_EQ(box.count(), 0);
    EXPECT_EQ(box.ComNumber(), 0);
    EXPECT_TRUE(box.PortText().isEmpty());
}

// SetComPort takes the port's number. Activating an item reopens the linked port on that number,
// and the refill shows it as held (0) by this port.
TEST_F(ComPortSelector, ChoosingAPortSwitchesTheLinkedPort) {
    TAfPortComboBox box;
    box.SetMaxComPorts(8);
    auto linked = std::make_unique<TAfComPort>();
    linked->SetComNumber(6);
    box.SetComPort(linked.get());
    EXPECT_EQ(box.ComNumber(), 6); // taken over from the port

    const int free = FindNumber(box, 5);
    ASSERT_GE(free, 0);
    emit box.activated(free);
    EXPECT_EQ(linked->ComNumber(), 5);
    EXPECT_TRUE(linked->Active());
    EXPECT_EQ(box.ComNumber(), 5);
    EXPECT_EQ(box.currentText(), QStringLiteral("COM 5"));
    EXPECT_EQ(StateAt(box, FindNumber(box, 5)), 0u); // refilled: now ours

    // Destroying the linked port clears the box's pointer, so a later activation changes only the
    // box.
    linked.reset();
    EXPECT_EQ(box.ComPort(), nullptr);
    emit box.activated(FindNumber(box, 5)); // no port to switch any more
    EXPECT_EQ(box.ComNumber(), 5);
}

// AfListSerialDevices must return two devices, ttyACM1 and then ttyUSB0 under its by-id name.
// ttyUSB2 is left out because it resolves to the same pty as COM5.
TEST_F(ComPortSelector, DevicesOutsideTheNumberingByTheirStableNames) {
    QTemporaryDir dev;
    TTestPty usb, acm;
    ASSERT_TRUE(QDir().mkpath(dev.filePath(QStringLiteral("serial/by-id"))));
    ASSERT_TRUE(QFile::link(usb.SlavePath(), dev.filePath(QStringLiteral("ttyUSB0"))));
    ASSERT_TRUE(QFile::link(acm.SlavePath(), dev.filePath(QStringLiteral("ttyACM1"))));
    ASSERT_TRUE(QFile::link(freePty.SlavePath(), dev.filePath(QStringLiteral("ttyUSB2")))); // also COM 5
    const QString byId = dev.filePath(QStringLiteral("serial/by-id/usb-Maker_Adapter_X1-if00-port0"));
    // The relative target is resolved from the by-id folder, so it reaches ttyUSB0 in the
    // temporary root.
    ASSERT_TRUE(QFile::link(QStringLiteral("../../ttyUSB0"), byId));

    const QList<TAfSerialDevice> found = AfListSerialDevices(dev.path(), 8);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].path, dev.filePath(QStringLiteral("ttyACM1")));
    EXPECT_EQ(found[1].path, byId);
    EXPECT_EQ(found[1].node, QFileInfo(usb.SlavePath()).canonicalFilePath());

    TAfPortComboBox box;
    box.SetMaxComPorts(8);
    box.SetDeviceRoot(dev.path());
    box.FillList();
    const int item = box.findData(byId, TAfPortComboBox::kPathRole);
    ASSERT_GE(item, 0);
    EXPECT_EQ(box.itemText(item), byId);
    // The value 1u << 16 means state 1 (free) with number 0.
    EXPECT_EQ(box.itemData(item).toUInt(), 1u << 16); // free, no number

    emit box.activated(item);
    EXPECT_EQ(box.ComNumber(), 0);
    EXPECT_EQ(box.PortText(), byId);

    // What a saved profile keeps opens the same device again.
    auto port = New<TSerialPortInterface>(box.PortText());
    ASSERT_TRUE(port->Open());
    // Bytes written through the saved path must arrive at the usb pty master within 2000 ms.
    port->Write("id");
    EXPECT_EQ(usb.Read(2, 2000), "id");

    // SetPortText accepts the "COM 5" display text as well as a device path.
    box.SetPortText(QStringLiteral("COM 5"));
    EXPECT_EQ(box.currentText(), QStringLiteral("COM 5"));
    box.SetPortText(byId);
    EXPECT_EQ(box.currentIndex(), item);
    EXPECT_EQ(StateAt(box, item), 1u); // state as of the last fill
    // After the refill the selection is still on the same path, now shown as held by the transport
    // opened above.
    box.FillList();
    EXPECT_EQ(box.currentIndex(), box.findData(byId, TAfPortComboBox::kPathRole));
    EXPECT_EQ(StateAt(box, box.currentIndex()), 0u); // now held by the transport
}

} // namespace
