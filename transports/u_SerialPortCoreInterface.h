#pragma once
// Line settings shared by the serial and the FTDI transports: the parameter
// text and the byte-time rule.

#include "u_CommInterface.h"

#include <cstdint>

class ISerialPortInterface : public virtual ICommunicationInterface {
public:
    virtual uint32_t GetBaudRate() = 0;
    virtual void SetBaudRate(uint32_t rate) = 0;
    virtual bool GetRTS() = 0;
    virtual void SetRTS(bool value) = 0;
    virtual bool GetDTR() = 0;
    virtual void SetDTR(bool value) = 0;
    virtual bool GetCTS() = 0;
    virtual bool GetDSR() = 0;
    virtual void ClearInput() = 0;
    virtual void ClearOutput() = 0;
    virtual uint8_t GetDataBits() = 0;
    virtual void SetDataBits(uint8_t bits) = 0;
};

class TSerialPortCoreInterface : public TCommunicationInterface, public virtual ISerialPortInterface {
public:
    // baudrate=9600;databits=8;dtr=-1;rts=-1
    QString GetParams() override;
    // Throws EConvertError on a value that does not convert; earlier values stay set.
    void SetParams(const QString& text) override;

protected:
    // Ten bit times per byte; call from SetBaudRate.
    void ApplyByteTimeForRate(uint32_t rate) { SetByteTime(rate ? 1000.0 / rate * 10.0 : 0.0); }
};
