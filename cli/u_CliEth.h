#pragma once
// `ralvo eth …`: the configuration exchange with Ethernet modules from the
// command line (search, show, set, set-ip).

#include "u_Errors.h"

#include <QStringList>
#include <QTextStream>
#include <optional>

// A usage error of the command line: exit status 2 with the usage text.
class ECliUsage : public ERalvoError {
public:
    using ERalvoError::ERalvoError;
};

// rest: the words after `eth`. Throws ECliUsage and ERalvoError; returns the exit status.
int RunEthCommand(const QStringList& rest, bool json, std::optional<int> timeoutMs, QTextStream& out,
                  QTextStream& err);

QString EthUsage();
