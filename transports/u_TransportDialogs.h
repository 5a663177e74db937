#pragma once
// What the transports need of a user interface: their settings dialogs and the
// wait cursor. The transports themselves know no widgets, so that programs
// without a display (ralvo-bridge) can use them; the widget library installs
// these at start-up (uf_TransportDialogs.cpp). Without them Setup() changes
// nothing and returns false, no cursor shows, and messages go to the log.

#include <QString>
#include <cstdint>

struct TAfDCB;

struct TTransportDialogs {
    // Each true when the user confirmed; the arguments then hold the new values.
    bool (*editTcp)(const QString& caption, QString& host, uint16_t& port) = nullptr;
    bool (*editUdp)(const QString& caption, QString& host, uint16_t& localPort, uint16_t& port) = nullptr;
    bool (*editFtdiRate)(const QString& caption, uint32_t& rate) = nullptr;
    bool (*editComPort)(const QString& portName, TAfDCB& dcb) = nullptr;
    // The wait cursor on (true) and off again, while a port opens.
    void (*showBusy)(bool on) = nullptr;
    // A message the user should see (the FTDI library's failures).
    void (*showMessage)(const QString& text) = nullptr;
};

// The installed dialogs; set once, before any transport is used.
TTransportDialogs& TransportDialogs();
