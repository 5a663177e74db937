#include "uf_TransportDialogs.h"

#include <QApplication>
#include <QThread>

#include "u_FTDIDevice.h"
#include "u_TransportDialogs.h"
#include "uf_ComPortSetup.h"
#include "uf_FTDISetup.h"
#include "uf_TCPSetup.h"

void InstallTransportDialogs() {
    TTransportDialogs d;
    d.EditTCP = [](const QString& caption, QString& host, uint16_t& port) {
        return ShowTCPSetup(QApplication::activeWindow(), caption, host, port, true);
    };
    d.EditUDP = [](const QString& caption, QString& host, uint16_t& localPort, uint16_t& port) {
        return TfTCPIPDialog::EditRemoteLocal(QApplication::activeWindow(), caption, host, localPort, port);
    };
    d.EditFTDIRate = [](const QString& caption, uint32_t& rate) {
        return TfFTDIdialog::EditBaudRate(nullptr, caption, rate);
    };
    d.EditComPort = [](const QString& portName, TAfDCB& dcb) { return ComPortSetupDialog(portName, dcb); };
    d.BusyCursor = [](bool busy) {
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app || QThread::currentThread() != app->thread()) return false;
        if (busy)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
        return true;
    };
    SetTransportDialogs(d);
    SetFTDIDefaultMessageHandler(&FTDIShowMessageBox);
}
