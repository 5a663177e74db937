#pragma once
// What the device window needs of the main window. The main window registers
// itself at creation; the device window reaches it only through this interface.

#include <QString>

class QWidget;

class IDeskMain {
public:
    virtual ~IDeskMain() = default;
    // The device window was shown: the main window hides itself and sets its
    // closing flag, so that closing the device window ends the program.
    virtual void DeviceWindowShown() = 0;
    // The device window (or the Ethernet setup dialog) closed.
    virtual void DeviceWindowClosed() = 0;
    virtual void SetClosing(bool on) = 0;
    virtual void SetStartedWithSpec(bool on) = 0;
    // The specification being opened or shown ("" when none).
    virtual QString CurrentSpec() const = 0;
    // Waits while an Ethernet module restarts with new settings, showing the
    // information bar "Inicializace Ralva"; the window stays responsive.
    virtual void WaitForModuleInit(QWidget* owner) { (void)owner; }
};

// The registered main window, or nullptr (tests may run the device window alone).
IDeskMain* DeskMain();
void SetDeskMain(IDeskMain* main);

// Starts the running executable once more, without arguments, as a separate
// process (the device window's "Připojit další Ralvo (toto nechat)").
bool StartSecondInstance();
