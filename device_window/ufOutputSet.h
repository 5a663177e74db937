#pragma once
// The output settings dialog: static, pulse or thermostat mode of one output,
// written to the module; the output's panel then shows what the module reports.

#include <QDialog>
#include <QPointer>

#include "u_SessionAccess.h"
#include "ufrmRPanelBase.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTabWidget;
class TDoubleEdit;
class TRalvoAgreg;

class TfOutputSet : public QDialog {
    Q_OBJECT
public:
    // `index` is the zero-based output; `panel` is its panel.
    TfOutputSet(TSessionAccess session, int index, TfrmRPanelBase* panel, QWidget* owner);

    // True once the module accepted new settings.
    bool Saved() const { return saved_; }

    QTabWidget* PG = nullptr;
    QWidget* tsStatic = nullptr;
    QWidget* tsPulse = nullptr;
    QWidget* tsThermo = nullptr;
    QGroupBox* rbPulse = nullptr;
    QRadioButton* rbPulseOn = nullptr;
    QRadioButton* rbPulseOff = nullptr;
    TDoubleEdit* sePulsTime = nullptr;
    QGroupBox* gbAction = nullptr;
    QComboBox* cbTAkce = nullptr;
    QLabel* lblDoba = nullptr;
    TDoubleEdit* seTDoba = nullptr;
    QLabel* lblDobaUnit = nullptr;
    QLabel* lblTendence = nullptr;
    QComboBox* cbTendence = nullptr;
    TDoubleEdit* seTempY = nullptr;
    TDoubleEdit* seTempX = nullptr;
    QComboBox* cbErrA = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;

    // "Uložit nastavení".
    void BitBtn1Click();

private:
    void Fill();
    void cbTAkceChange();
    // The edits the chosen mode writes, checked before anything is sent.
    bool ValidateEdits();

    TSessionAccess session_;
    int index_;
    QPointer<TfrmRPanelBase> panel_; // the list may rebuild its panels while the dialog is open
    bool saved_ = false;
};

// Shows the dialog for output `index` (zero-based) modally; true when the module
// accepted new settings.
bool ShowOutputSet(const TSessionAccess& session, int index, QWidget* owner);
