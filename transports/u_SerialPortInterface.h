#pragma once
// The Tessel byte stream over a serial port, driven by one TAfComPort.

#include "AfComPort.h"
#include "u_SerialPortCoreInterface.h"

#include <memory>

class TSerialPortInterface : public TSerialPortCoreInterface {
public:
    // "COM3", "3", "com 3" name COM3; a text holding "/" is a device path,
    // opened as is. Throws EConvertError for a text without digits. Not opened.
    explicit TSerialPortInterface(const QString& portText);
    ~TSerialPortInterface() override;

    bool GetActive() override;
    bool Open() override;
    bool Close() override;
    int Write(const QByteArray& data) override; // a full write ring throws EAfComPortError
    void Read(QByteArray& data) override;
    int InCount() override;
    QString GetName() override { return name_; }
    void SetEnabled(bool enabled) override;
    bool Setup() override;
    bool HasSetup() override { return true; }
    bool WaitForData(int timeoutMs) override;
    QString GetOpenProblem() override {
        std::lock_guard g(lock_);
        return openProblem_;
    }

    uint32_t GetBaudRate() override;
    void SetBaudRate(uint32_t rate) override;
    bool GetRTS() override;
    void SetRTS(bool value) override;
    bool GetDTR() override;
    void SetDTR(bool value) override;
    bool GetCTS() override;
    bool GetDSR() override;
    void ClearInput() override;
    void ClearOutput() override;
    uint8_t GetDataBits() override;
    void SetDataBits(uint8_t bits) override;

    TAfComPort& Port() { return *port_; }

private:
    void PortOpen(TAfCustomSerialPort*);
    void PortClose(TAfCustomSerialPort*);
    void DataRecived(TAfCustomSerialPort*, int count);
    void RLSDChanged(TAfCustomSerialPort*);
    void CTSChanged(TAfCustomSerialPort*);
    void DSRChanged(TAfCustomSerialPort*);
    void RINGDetected(TAfCustomSerialPort*);

    QString name_;
    std::unique_ptr<TAfComPort> port_;
    QString openProblem_; // guarded by lock_
};
