#pragma once
// Tessel format 97 frames and the interfaces of the stack and of the devices
// that sit on it.

#include "u_CommInterface.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <stdexcept>

struct TTesselFormat97 {
    char prefix = 0;
    char format = 0;
    uint16_t length = 0;
    uint8_t address = 0;
    uint8_t signature = 0;
    uint8_t instruction = 0; // acknowledge code in answers
    QByteArray data;
    uint8_t checksum = 0;
    uint8_t end = 0;
};

class ETesselFrameError : public std::runtime_error {
public:
    ETesselFrameError() : std::runtime_error("Incorrect PACKET (Tessel format 97)!") {}
};

constexpr uint8_t kUniversalAddress = 254;

// Acknowledge codes of answers and of the messages a module sends on its own.
constexpr bool IsAnswerCode(uint8_t ack) { return ack <= 5; }
constexpr bool IsAutomaticMessageCode(uint8_t ack) { return ack >= 12 && ack <= 15; }

uint8_t Checksum(const char* bytes, qsizetype count);
inline uint8_t Checksum(const QByteArray& bytes) { return Checksum(bytes.constData(), bytes.size()); }
QByteArray BuildFrame(uint8_t address, uint8_t signature, uint8_t instruction, const QByteArray& data);
// 0 valid; 1 too short; 2 no "*"; 3 no "a"; 4 length field; 5 checksum; 6 no CR.
int ValidateFrame(const char* frame, qsizetype size);
inline int ValidateFrame(const QByteArray& frame) { return ValidateFrame(frame.constData(), frame.size()); }
// Size of the complete frame that starts at bytes, or 0 when none is there yet.
qsizetype FrameSizeAt(const char* bytes, qsizetype available);
QByteArray ExtractFrame(QByteArray& buffer, bool remove);
TTesselFormat97 ParseFrame(const QByteArray& frame); // throws ETesselFrameError

class ITesselStack;

// The stack holds its devices; a device's link back to its stack does not hold
// the stack, so dropping the last outside reference to the stack frees both.
class ITesselStackDevice : public virtual IInterface {
public:
    // None once the stack is gone.
    virtual TIntfPtr<ITesselStack> GetStack() = 0;
    virtual void SetStack(const TIntfPtr<ITesselStack>& stack) = 0;
    virtual uint8_t GetAddress() = 0;
    virtual void SetAddress(uint8_t address) = 0;
    virtual void ProcessFrame(const TTesselFormat97& frame) = 0;
    virtual bool ExecE3() = 0;
    virtual bool ReadType() = 0;
    virtual bool ReadOptionF1(uint8_t& value) = 0;
    virtual bool WriteOptionE1(uint8_t value) = 0;
    virtual bool ReadUserData(QByteArray& data) = 0;
    virtual bool WriteUserData(const QByteArray& text) = 0;
    virtual bool ReadTypeRaw(QByteArray& data) = 0;
    virtual bool ReadFlagFE(bool& value) = 0;
    virtual bool WriteFlagEE(bool value) = 0;
    virtual bool ReadMfgData(uint16_t& product, uint16_t& serial, uint32_t& extra) = 0;
    virtual bool ReadAddress(uint8_t& address) = 0;
    virtual bool ChangeAddress(uint8_t newAddress) = 0;
    virtual bool SetAddressByMfgData(uint16_t product, uint16_t serial, uint8_t newAddress) = 0;
    virtual bool ReadCommParams(uint8_t& address, int& baudRate) = 0;
    virtual bool SetCommParams(uint8_t newAddress, int baudRate) = 0;
    virtual bool RequestRaw(uint8_t instruction, const QByteArray& data, int timeoutMs, uint8_t& ack,
                            QByteArray& answerData) = 0;
    virtual uint8_t GetLastError() = 0;
    virtual void ClearErrors() = 0;
    virtual int GetLastAck() = 0;
    // The message for the last error as windows show it; empty after success.
    virtual QString GetLastErrorText() = 0;
};

class ITesselStack : public virtual IInterface {
public:
    // True when the frame was handed to the transport.
    virtual bool Send(uint8_t address, uint8_t signature, const QByteArray& data, uint8_t instruction) = 0;
    virtual bool Transaction(uint8_t address, uint8_t signature, int timeoutMs, QByteArray& answer,
                             const QByteArray& data, uint8_t instruction) = 0;
    virtual ICommunicationInterfacePtr GetCommInterface() = 0;
    virtual void SetCommInterface(const ICommunicationInterfacePtr& intf) = 0;
    virtual bool AddDevice(const TIntfPtr<ITesselStackDevice>& device) = 0;
    virtual bool RemoveDevice(const TIntfPtr<ITesselStackDevice>& device) = 0;
};

using ITesselStackPtr = TIntfPtr<ITesselStack>;
using ITesselStackDevicePtr = TIntfPtr<ITesselStackDevice>;
