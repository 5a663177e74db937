#include "u_Cli.h"
#include "u_CliEth.h"

#include <QApplication>
#include <QCoreApplication>
#include <memory>

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // The Ethernet exchange is a (hidden) tool window and needs a QApplication;
    // a command-line tool shows nothing, so it needs no display either.
    std::unique_ptr<QCoreApplication> app;
    if (IsEthCommandLine(args)) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QTextStream out(stdout), err(stderr);
    const int rc = RunRalvoCli(app->arguments().mid(1), out, err);
    out.flush();
    err.flush();
    return rc;
}
