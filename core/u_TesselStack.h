#pragma once
// The Tessel stack on one transport: the request/answer transaction and the
// routing of every other received frame to the devices on the line.

#include "uiTesselStack.h"

#include <QList>
#include <mutex>

class TTesselStack : public TMyInterfacedObject, public virtual ITesselStack {
public:
    TTesselStack() = default;
    ~TTesselStack() override;

    bool Send(uint8_t address, uint8_t signature, const QByteArray& data, uint8_t instruction) override;
    bool Transaction(uint8_t address, uint8_t signature, int timeoutMs, QByteArray& answer, const QByteArray& data,
                     uint8_t instruction) override;
    ICommunicationInterfacePtr GetCommInterface() override;
    void SetCommInterface(const ICommunicationInterfacePtr& intf) override;
    bool AddDevice(const ITesselStackDevicePtr& device) override;
    bool RemoveDevice(const ITesselStackDevicePtr& device) override;

    // Listener of the transport's data-received notification.
    void icDataRcv(ICommunicationInterface* sender);
    // Consumes complete frames from the receive buffer and routes them.
    void ProcessReceived(const QByteArray& newBytes);

    int DeviceCount();
    // Bytes waiting in the receive buffer for the rest of a frame.
    qsizetype BufferedBytes();
    // The most received bytes the last transaction held at once while waiting.
    qsizetype LastTransactionPeakBytes();

private:
    void Deliver(const QByteArray& frame);
    // Moves the complete frames out of the receive buffer (bufferLock_ held).
    void TakeFrames(const QByteArray& newBytes, QList<QByteArray>& ready);

    std::recursive_mutex bufferLock_; // guards buffer_, head_ and lastPeak_
    QByteArray buffer_;
    qsizetype head_ = 0; // bytes before head_ are consumed; compacted lazily
    qsizetype lastPeak_ = 0;

    std::recursive_mutex devicesLock_; // guards devices_
    QList<ITesselStackDevicePtr> devices_;

    std::mutex intfLock_; // guards intf_
    ICommunicationInterfacePtr intf_;
};
