#pragma once
// The desktop program's start-up: its command line, the hooks that bring worker
// errors to the user, the signals that end it, and the run itself.

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QSocketNotifier;

struct TDeskCommandLine {
    enum TAction { Run, Help, Version, Error };
    TAction action = Run;
    QString spec;         // empty: start in the main window
    QString screenshot;   // save a picture of the front window before quitting
    int quitAfterMs = -1; // end the program this long after start-up (-1: never)
    QString error;        // for Error
};

// `args` without the program name. Positional forms: SPEC, "open" FILE, FILE.
TDeskCommandLine ParseDeskCommandLine(const QStringList& args);
QString DeskUsageText();
QString DeskVersionText();

// Shows the serial engine's worker errors and the signature overload notice to
// the user, queued to the user-interface thread so that no lock is held meanwhile.
void InstallDeskErrorHooks();

// SIGTERM and SIGINT end the program the way closing its last window does. The
// handler only writes to a pipe; the user-interface thread reads it and runs
// `onSignal`. A second signal takes the default action (ends the process at once).
class TQuitSignals : public QObject {
    Q_OBJECT
public:
    explicit TQuitSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TQuitSignals() override;
    bool Installed() const { return notifier_ != nullptr; }

private:
    void Activated();

    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

// The whole program: parses the command line, shows the main window (or the
// device window for a specification given), runs the message loop.
int RunDesk(int argc, char** argv);
