#pragma once
// The built-in D2XX back end: FTDI devices found in sysfs, driven through the
// kernel's ttyUSB nodes with termios. It fills the same function table as a
// loaded library, so the transport does not know which one it talks to.

#include "u_FTD2XXLib.h"

#include <QList>
#include <QString>

const TFTD2XXFunctions& FTBuiltinFunctions();

// One FTDI interface as the back end lists it (a chip with several ports
// gives one entry per port, its serial number and description suffixed A, B, ...).
struct TFTSysfsDevice {
    QString sysName;     // e.g. "1-1.2"
    QString serial;      // USB serial number
    QString description; // USB product string
    QString ttyName;     // e.g. "ttyUSB0"; empty when no serial driver is bound
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t type = 0;
    uint32_t locId = 0;
    bool highSpeed = false;
};

// Folders the back end reads: the USB devices folder (default
// /sys/bus/usb/devices, or $RALVO_FTDI_SYSFS) and the device-node folder
// (default /dev, or $RALVO_FTDI_DEV). Empty texts restore those defaults.
void FTSysfsSetRoots(const QString& usbDevices, const QString& devices);
QList<TFTSysfsDevice> FTSysfsScan();
// How to get access to the serial node of the converter with this serial
// number when the account may not open it; empty otherwise.
QString FTSysfsAccessHint(const QString& serial);
