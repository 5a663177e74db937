#pragma once
// The ralvo-sim command line.

#include "u_SimEndpoint.h"
#include "u_SimEthRecords.h"
#include "u_SimModule.h"

#include <QStringList>
#include <vector>

struct TSimCommandLine {
    TSimOptions options;
    std::vector<TSimEndpoint> tcp;
    std::vector<TSimEndpoint> udp;
    int ptys = 0;
    uint32_t ptyBaud = 0;  // --baud: the only line speed the pseudo-terminals understand
    bool ptyPaced = false; // --pace: the pseudo-terminals carry bytes at the line's speed
    bool ethernet = false; // --cfg given: a simulated Ethernet module
    TSimEndpoint cfg;
    TSimEthOptions eth;
    bool silent = false;
    bool help = false;

    // Arguments without the program name. With no channel and no --cfg: TCP 127.0.0.1:10001.
    static bool Parse(const QStringList& args, TSimCommandLine& out, QString& error);
    static QString Usage();
};
