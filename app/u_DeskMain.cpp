/*
 * Keeps the registered main window in one file-level pointer, null until set, and relaunches this
 * executable as a detached process.
 */
#include "u_DeskMain.h"

#include <QCoreApplication>
#include <QProcess>

namespace {
IDeskMain* g_deskMain = nullptr; // user-interface thread only
}

IDeskMain* DeskMain() {
    return g_deskMain;
}

void SetDeskMain(IDeskMain* main) {
    g_deskMain = main;
}

// True when the new process started; it gets no arguments and is not waited for.
bool StartSecondInstance() {
    return QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
}
