#pragma once
// The device settings dialog: names, display flags and counter modes of the
// inputs, names, flags and modes of the outputs, and the module's user data,
// bus address, automatic sending and line speed. Every change goes to the module
// at once and the device window's panels follow.

#include "u_SessionAccess.h"

#include <QDialog>
#include <QString>
#include <cstdint>

class QAction;
class QCheckBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class TRPanelList;
class TfrmRPanelBase;

class TfSettings : public QDialog {
    Q_OBJECT
public:
    TfSettings(TSessionAccess session, QWidget* owner);

    // The texts of the third column.
    static QString CounterModeText(uint8_t mode);
    static QString OutputConfigText(const uint8_t config[4]);

    QTabWidget* pcPages = nullptr;
    QTreeWidget* lwInput = nullptr;
    QTreeWidget* lwOutput = nullptr;
    QMenu* pmInputs = nullptr;
    QMenu* pmOutputs = nullptr;
    QMenu* miCounter = nullptr;
    QAction* miConfigInput = nullptr;
    QAction* miRenameInput = nullptr;
    QAction* miHideInput = nullptr;
    QAction* miInvertInput = nullptr;
    QAction* miCounterOff = nullptr;
    QAction* miCounterRising = nullptr;
    QAction* miCounterFalling = nullptr;
    QAction* miCounterBoth = nullptr;
    QAction* miCounterReset = nullptr;
    QAction* miConfigOutput = nullptr;
    QAction* miRenameOutput = nullptr;
    QAction* miHideOutput = nullptr;
    QAction* miInvertOutput = nullptr;
    QMenu* miOutputModes = nullptr;
    QWidget* pnlOther = nullptr;
    QLineEdit* txtUserData = nullptr;
    QLineEdit* txtAddr = nullptr;
    QCheckBox* chAutoNot = nullptr;
    QPushButton* cmdSave = nullptr;
    QPushButton* cmdBaudrate = nullptr;
    QPushButton* cmdClose = nullptr;

    // Fills both lists and the third page from the panels and the module.
    void Fill();
    // Set the enabled and checked states of the popup menus for the selected row.
    void PrepareInputMenu();
    void PrepareOutputMenu();
    // "Uložit nastavení" and "Změnit komunikační rychlost ...".
    void cmdSaveClick();
    void cmdBaudrateClick();
    // Shows cmdBaudrate for a serial module on a serial line.
    void CheckBaudrateButton();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    TRPanelList* Panels() const;
    TfrmRPanelBase* InputPanel(int row) const;
    TfrmRPanelBase* OutputPanel(int row) const;
    int SelectedRow(QTreeWidget* list) const;
    void FillRow(QTreeWidgetItem* item, TfrmRPanelBase* panel);
    // The caption a row shows after an in-place edit of `text` ended.
    QString NameEdited(bool output, int row, const QString& text);
    // The display flag of a point (0 plain, 1 inverted, 2 hidden), written with its
    // name unchanged; false, after saying why, when the module did not take it.
    bool WriteKind(bool output, int row, uint8_t kind);
    void ToggleHidden(bool output);
    void ToggleInverted(bool output);
    void SetCounterMode(int mode);
    void ResetCounter();
    void ConfigureOutput();
    void SaveSettings(); // throws ERalvoError

    TSessionAccess session_;
    uint8_t address_ = 0;
};

// Shows the device settings dialog for the session modally.
void ShowSettings(const TSessionAccess& session, QWidget* owner);
