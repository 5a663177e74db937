#pragma once
// The drop-down list of serial ports: COM numbers with their state, and the
// other serial devices present on this system, each by a name that stays the
// same across restarts.

#include "AfComPort.h"

#include <QComboBox>

enum TAfPortCtlOption { pcCheckExist = 0x1, pcDisableOpen = 0x2, pcHighlightOpen = 0x4 };
using TAfPortCtlOptions = uint32_t;

// A serial device outside the COM numbering (USB adapters, modems).
struct TAfSerialDevice {
    QString path; // the name to open: its /dev/serial/by-id link when it has one
    QString node; // the kernel's device node it leads to
};
// ttyUSB*, ttyACM* and the by-id names under devRoot, without those the port
// map already gives a COM number from 1 to maxComPorts.
QList<TAfSerialDevice> AfListSerialDevices(const QString& devRoot, int maxComPorts);

class TAfPortComboBox : public QComboBox {
    Q_OBJECT
public:
    // Item data: port number in the low 16 bits, state in the high 16 bits
    // (1 present and free, 0 present but in use, 2 absent). Device items carry
    // number 0 and their path in kPathRole.
    static constexpr int kPathRole = Qt::UserRole + 1;

    explicit TAfPortComboBox(QWidget* parent = nullptr);
    ~TAfPortComboBox() override;

    TAfComPort* ComPort() const { return comPort_; }
    void SetComPort(TAfComPort* port);
    TAfPortCtlOptions Options() const { return options_; }
    void SetOptions(TAfPortCtlOptions options);
    uint16_t MaxComPorts() const { return maxComPorts_; }
    void SetMaxComPorts(uint16_t count);

    uint16_t ComNumber() const { return comNumber_; }
    void SetComNumber(uint16_t number);
    // The selected device outside the COM numbering, else empty.
    QString DevicePath() const { return devicePath_; }
    void SetDevicePath(const QString& path);
    // The selection as a connection string's COMPORT value: the number, or the
    // device path; empty when nothing is selected.
    QString PortText() const;
    void SetPortText(const QString& text);

    // Probes the ports again and rebuilds the list, keeping the selection.
    void FillList();

    // Where device nodes are looked for ("/dev"); tests point it elsewhere.
    void SetDeviceRoot(const QString& root) { deviceRoot_ = root; }

private:
    void ItemActivated(int index);
    void SelectCurrent();
    void LinkedPortFreed(TAfCustomComPort* port);

    TAfComPort* comPort_ = nullptr;
    TAfPortCtlOptions options_ = pcCheckExist;
    uint16_t maxComPorts_ = 255;
    uint16_t comNumber_ = 0;
    QString devicePath_;
    QString deviceRoot_ = QStringLiteral("/dev");
};
