#pragma once
// The transports' settings dialogs live in their widget library beside them
// (uf_TransportDialogs); programs with windows install them there, so that the
// transports themselves link no widgets. Without them Setup returns false.

#include <QString>
#include <cstdint>
#include <functional>

struct TAfDCB;

struct TTransportDialogs {
    std::function<bool(const QString& caption, QString& host, uint16_t& port)> EditTCP;
    std::function<bool(const QString& caption, QString& host, uint16_t& localPort, uint16_t& port)> EditUDP;
    std::function<bool(const QString& caption, uint32_t& rate)> EditFTDIRate;
    std::function<bool(const QString& portName, TAfDCB& dcb)> EditComPort;
    // Shows (true) or takes back (false) the busy cursor; true when shown, which
    // happens only on the user-interface thread.
    std::function<bool(bool busy)> BusyCursor;
};

// Set once at start-up on the user-interface thread, read there.
const TTransportDialogs& TransportDialogs();
void SetTransportDialogs(const TTransportDialogs& dialogs);
