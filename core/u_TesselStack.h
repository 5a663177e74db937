#pragma once
// The Tessel stack on one transport: the request/answer transaction and the
// routing of every other received frame to the devices on the line.

#include "u_TrafficTap.h"
#include "uiTesselStack.h"

#include <QList>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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
    // Who hears of the traffic (any thread); null, the default, leaves the
    // stack's work as it is.
    void SetTrafficObserver(std::shared_ptr<ITrafficObserver> observer);
    bool HasTrafficObserver() const { return tapped_.load(); }

private:
    void Deliver(const QByteArray& frame);
    // Moves the complete frames out of the receive buffer (bufferLock_ held).
    // seen, when given, gets the frames and the dropped bytes in line order.
    void TakeFrames(const QByteArray& newBytes, QList<QByteArray>& ready, std::vector<TTrafficEvent>* seen);
    // The observer, or null (one atomic load when there is none).
    std::shared_ptr<ITrafficObserver> Observer();

    std::recursive_mutex bufferLock_; // guards buffer_, head_ and lastPeak_
    QByteArray buffer_;
    qsizetype head_ = 0; // bytes before head_ are consumed; compacted lazily
    qsizetype lastPeak_ = 0;

    std::recursive_mutex devicesLock_; // guards devices_
    QList<ITesselStackDevicePtr> devices_;

    std::mutex intfLock_; // guards intf_
    ICommunicationInterfacePtr intf_;

    std::atomic<bool> tapped_{false}; // tap_ is set
    std::mutex tapLock_;              // guards tap_
    std::shared_ptr<ITrafficObserver> tap_;
};
