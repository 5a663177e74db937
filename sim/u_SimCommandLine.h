#pragma once
// The ralvo-sim command line.

#include "u_SimEndpoint.h"
#include "u_SimModule.h"

#include <QStringList>
#include <vector>

struct TSimCommandLine {
    TSimOptions options;
    std::vector<TSimEndpoint> tcp;
    std::vector<TSimEndpoint> udp;
    int ptys = 0;
    bool silent = false;
    bool help = false;

    // Arguments without the program name. With no channel given: TCP 127.0.0.1:10001.
    static bool Parse(const QStringList& args, TSimCommandLine& out, QString& error);
    static QString Usage();
};
