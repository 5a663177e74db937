#pragma once
// The serial port settings dialog: line speed, character format and flow control.

#include "AfComPort.h"

#include <QDialog>

class QComboBox;
class QPushButton;

class TfComPortSetup : public QDialog {
    Q_OBJECT
public:
    explicit TfComPortSetup(const QString& portName, QWidget* parent = nullptr);

    void SetDCB(const TAfDCB& dcb);
    // The block given to SetDCB with the dialog's fields put in.
    TAfDCB GetDCB() const;

    QComboBox* cbBaudRate;
    QComboBox* cbDataBits;
    QComboBox* cbParity;
    QComboBox* cbStopBits;
    QComboBox* cbFlowControl;
    QPushButton* cmdDefaults;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

private:
    void cmdDefaultsClick();
    void UpdateOK();

    TAfDCB dcb_{};
};

// Shows the dialog modally for dcb; true (and dcb changed) when OK was pressed.
bool ComPortSetupDialog(const QString& portName, TAfDCB& dcb, QWidget* parent = nullptr);
