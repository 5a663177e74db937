#pragma once
// The command-line front end `ralvo`: talks to one module through the same
// link core as the desktop program.

#include <QStringList>
#include <QTextStream>

// Runs one command; returns the exit code (0 success, 1 failure, 2 usage).
// Needs a QCoreApplication (socket notifiers).
int RunRalvoCli(const QStringList& args, QTextStream& out, QTextStream& err);

QString RalvoCliUsage();
