/*
 * Runs the command-line tool on the arguments after the program name and returns its exit status.
 */
#include "u_Cli.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout), err(stderr);
    const int rc = RunRalvoCli(app.arguments().mid(1), out, err);
    out.flush();
    err.flush();
    return rc;
}
