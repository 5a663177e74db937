/*
 * Starts the built `ralvo` program with the given arguments and returns its exit code and decoded
 * standard output and error for the CLI tests.
 */
#pragma once
// Runs the `ralvo` program of this build and collects its exit code and output.

#include <QProcess>
#include <QString>
#include <QStringList>

struct Result {
    int code = -1;
    QString out, err;
    QStringList lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

inline Result Ralvo(const QStringList& args, int timeoutMs = 20000) {
    QProcess p;
    p.start(QStringLiteral(RALVO_BIN_DIR "/cli/ralvo"), args);
    Result r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    // A crash gives -2 rather than an exit code, and a timeout leaves -1 with "timed out" in err,
    // so neither can pass as a real exit status.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
