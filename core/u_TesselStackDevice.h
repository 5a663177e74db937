#pragma once
// One module address on a Tessel stack: signatures, requests, answers, the
// last error, and the instructions every Tessel module understands.

#include "uiTesselStack.h"

#include <QString>
#include <array>
#include <functional>
#include <mutex>

using TAnswerHandler = TMethodPtr<const TTesselFormat97& /*request*/, const TTesselFormat97& /*answer*/>;

struct TTesselStackItemSIG {
    bool free = true;
    uint8_t instruction = 0;
    int64_t sentAt = 0; // ms since the epoch
    int64_t expires = 0;
    TTesselFormat97 answer;
    TAnswerHandler handler;
    TTesselFormat97 request;
};

// Request results kept as the last error.
enum TRequestResult : uint8_t {
    rrNone = 0,
    rrOk = 1,
    rrTimeout = 2,
    rrBadFrame = 3,
    rrBadAck = 4,
    rrDataError = 5,
    rrBadText = 6, // a text the module cannot store; nothing was sent
};

// Line speeds by their code in the address/speed record.
extern const std::array<int, 12> kSpeedTable;
int SpeedCodeOf(int baudRate); // -1 when the speed is not in the table

// The message for a device's last error and acknowledge, as the windows and
// tools show it; empty for a successful request.
QString CommErrorText(uint8_t lastError, int lastAck);

// Told once when all signatures stay busy; windows show a message box.
void SetSigOverloadNotifier(std::function<void()> notifier);

class TTesselStackDevice : public TMyInterfacedObject, public virtual ITesselStackDevice {
public:
    explicit TTesselStackDevice(uint8_t address);
    ~TTesselStackDevice() override;

    ITesselStackPtr GetStack() override;
    void SetStack(const ITesselStackPtr& stack) override;
    uint8_t GetAddress() override { return address_; }
    void SetAddress(uint8_t address) override { address_ = address; }
    void ProcessFrame(const TTesselFormat97& frame) override;
    bool ExecE3() override;
    bool ReadType() override;
    bool ReadOptionF1(uint8_t& value) override;
    bool WriteOptionE1(uint8_t value) override;
    bool ReadUserData(QByteArray& data) override;
    bool WriteUserData(const QByteArray& text) override;
    bool ReadTypeRaw(QByteArray& data) override;
    bool ReadFlagFE(bool& value) override;
    bool WriteFlagEE(bool value) override;
    bool ReadMfgData(uint16_t& product, uint16_t& serial, uint32_t& extra) override;
    bool ReadAddress(uint8_t& address) override;
    bool ChangeAddress(uint8_t newAddress) override;
    bool SetAddressByMfgData(uint16_t product, uint16_t serial, uint8_t newAddress) override;
    bool ReadCommParams(uint8_t& address, int& baudRate) override;
    bool SetCommParams(uint8_t newAddress, int baudRate) override;
    bool RequestRaw(uint8_t instruction, const QByteArray& data, int timeoutMs, uint8_t& ack,
                    QByteArray& answerData) override;
    uint8_t GetLastError() override { return lastError_; }
    void ClearErrors() override;
    int GetLastAck() override { return lastAck_; }
    QString GetLastErrorText() override;

    bool Request(uint8_t instruction, const QByteArray& data, const TAnswerHandler& handler, bool wait,
                 int timeoutMs, TTesselFormat97& answer);
    bool RequestChecked(uint8_t instruction, const QByteArray& data, const TAnswerHandler& handler, bool wait,
                        int timeoutMs, QByteArray& answerData);
    // RequestChecked with waiting, no handler and the default time-out.
    bool Ask(uint8_t instruction, const QByteArray& data, QByteArray& answerData);
    bool Ask(uint8_t instruction, const QByteArray& data = {}) {
        QByteArray ignored;
        return Ask(instruction, data, ignored);
    }

    QString TypeName() const { return typeName_; }
    QString Version() const { return version_; }
    QString TypeSuffix() const { return typeSuffix_; }
    bool Identified() const { return identified_; }
    uint8_t OptionByte() const { return optionByte_; }

protected:
    virtual void SetLastError(uint8_t e) { lastError_ = e; }
    // A failure found before anything was sent, with its own message.
    void SetLastErrorText(uint8_t e, const QString& text);
    virtual void SetLastAck(int a) { lastAck_ = a; }
    virtual void AutoMessage(const TTesselFormat97& /*frame*/) {}
    virtual void AnswerReceived(const TTesselFormat97& frame);

private:
    uint8_t AllocateSignature(uint8_t instruction, int timeoutMs);
    void ReleaseSignature(uint8_t sig);
    bool Usable(const TTesselStackItemSIG& e, int64_t now) const { return e.free || now > e.expires; }

    std::atomic<uint8_t> address_;
    std::mutex stackLock_; // guards stack_
    TWeakIntfPtr<ITesselStack> stack_;

    std::recursive_mutex sigLock_; // guards sigCounter_ and sigTable_
    uint8_t sigCounter_ = 0;
    std::array<TTesselStackItemSIG, 256> sigTable_;
    bool overloadShown_ = false;

    QString typeName_, version_, typeSuffix_;
    bool identified_ = false;
    uint8_t optionByte_ = 0;
    std::atomic<uint8_t> lastError_{rrNone};
    std::atomic<int> lastAck_{-1};
    std::mutex errorTextLock_; // guards errorText_
    QString errorText_;        // replaces the standard message while set
};
