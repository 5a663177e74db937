// Installs the transports' settings dialogs and wait cursor. This file is linked
// whole into every program that links ralvo_transports (see CMakeLists.txt), so
// the dialogs are there before main runs without any caller asking for them.

#include "u_TransportDialogs.h"
#include "uf_ComPortSetup.h"
#include "uf_FTDISetup.h"
#include "uf_TCPSetup.h"

#include <QApplication>
#include <QThread>

namespace {

QWidget* ActiveWindow() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::activeWindow() : nullptr;
}

const bool g_installed = [] {
    TTransportDialogs& d = TransportDialogs();
    d.editTcp = [](const QString& caption, QString& host, uint16_t& port) {
        return ShowTCPSetup(ActiveWindow(), caption, host, port, true);
    };
    d.editUdp = [](const QString& caption, QString& host, uint16_t& localPort, uint16_t& port) {
        return TfTCPIPDialog::EditRemoteLocal(ActiveWindow(), caption, host, localPort, port);
    };
    d.editFtdiRate = [](const QString& caption, uint32_t& rate) {
        return TfFTDIdialog::EditBaudRate(nullptr, caption, rate);
    };
    d.editComPort = [](const QString& portName, TAfDCB& dcb) { return ComPortSetupDialog(portName, dcb); };
    d.showMessage = &FTDIShowMessageBox;
    d.showBusy = [](bool on) {
        // Only the user-interface thread of a program with windows has a cursor to show.
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app || QThread::currentThread() != app->thread()) return;
        if (on)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    };
    return true;
}();

} // namespace
