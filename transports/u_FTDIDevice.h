#pragma once
// A Ralvo module behind an FTDI USB converter, driven through the D2XX
// function table. A reader thread waits for the library's receive event and
// raises the data-received notification on that thread.

#include "u_FTD2XXLib.h"
#include "u_SerialPortCoreInterface.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class IFTDISerialPortInterface : public virtual ISerialPortInterface {
public:
    virtual QString GetFTSerialNumber() = 0;
    virtual QString GetFTDescription() = 0;
    virtual int GetFTDeviceIndex() = 0;
    virtual QString GetFTDeviceName() = 0;
    virtual FT_HANDLE GetFTHandle() = 0;
    virtual void NotifyDataReceived() = 0;
    virtual bool EraseEEPROM() = 0;
};

using IFTDISerialPortInterfacePtr = TIntfPtr<IFTDISerialPortInterface>;

class TFTDIDevicecore;

class TFTDIDevice : public TSerialPortCoreInterface, public virtual IFTDISerialPortInterface {
public:
    explicit TFTDIDevice(int index, const QString& name = {});
    ~TFTDIDevice() override;

    bool GetActive() override { return handle_ != nullptr; }
    void SetActive(bool value) override;
    bool Open() override;
    bool Close() override { return Close(false); }
    // Force drops the handle even when the library refuses to close it.
    bool Close(bool force);
    int Write(const QByteArray& data) override;
    void Read(QByteArray& data) override;
    int InCount() override;
    QString GetName() override { return serialNumber_; }
    QString GetDescription() override { return description_; }
    void SetEnabled(bool enabled) override;
    bool Setup() override;
    bool HasSetup() override { return true; }
    bool WaitForData(int timeoutMs) override;
    QString GetOpenProblem() override {
        std::lock_guard g(lock_);
        return openProblem_;
    }

    uint32_t GetBaudRate() override { return baudRate_; }
    void SetBaudRate(uint32_t rate) override;
    bool GetRTS() override { return rts_; }
    void SetRTS(bool value) override;
    bool GetDTR() override { return dtr_; }
    void SetDTR(bool value) override;
    bool GetCTS() override { return cts_; }
    bool GetDSR() override { return dsr_; }
    void ClearInput() override;
    void ClearOutput() override;
    uint8_t GetDataBits() override { return dataBits_; }
    void SetDataBits(uint8_t bits) override;

    QString GetFTSerialNumber() override { return serialNumber_; }
    QString GetFTDescription() override { return description_; }
    int GetFTDeviceIndex() override { return deviceIndex_; }
    QString GetFTDeviceName() override { return name_; }
    FT_HANDLE GetFTHandle() override { return handle_; }
    void NotifyDataReceived() override;
    bool EraseEEPROM() override;

private:
    void GetFTDeviceSerialNo();
    // Every failed library status passes through here; only an I/O error acts (it closes the link).
    void HandleError(FT_STATUS status, const char* step);

    std::atomic<FT_HANDLE> handle_{nullptr}; // changed under lock_; read freely
    QString name_;
    std::shared_ptr<TFTDIDevicecore> reader_; // guarded by lock_
    QString serialNumber_;
    QString description_;
    int deviceIndex_ = -1;
    std::atomic<uint32_t> baudRate_{115200};
    std::atomic<bool> rts_{false}, dtr_{false}, cts_{false}, dsr_{false};
    std::atomic<uint8_t> dataBits_{8};
    uint8_t stopBits_ = 1;
    uint8_t parity_ = 0;
    bool closing_ = false;                // guarded by lock_; ends the close -> I/O error -> close chain
    QString openProblem_;                 // guarded by lock_
    std::atomic<bool> eventsWork_{false}; // the library accepted the receive event
    std::atomic<bool> readerBusy_{false}; // the reader is inside a data notification

    std::mutex arrivalLock_; // guards arrivals_, pairs with arrivalCv_
    std::condition_variable arrivalCv_;
    uint64_t arrivals_ = 0; // counts receive events, so a waiter cannot miss one
};

// How the transport shows a message to the user (a failed receive-event set-up
// shows the library's status). The default logs it; the dialogs library makes a
// message box on the GUI thread the default; tests put their own in (null: the default).
using TFTDIMessageHandler = void (*)(const QString& text);
TFTDIMessageHandler SetFTDIMessageHandler(TFTDIMessageHandler handler);
void SetFTDIDefaultMessageHandler(TFTDIMessageHandler handler);
