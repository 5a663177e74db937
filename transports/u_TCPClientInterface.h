#pragma once
// The Tessel byte stream over one TCP connection; events arrive on the thread
// that opened it (its link thread) through socket notifiers.

#include "u_HostLookup.h"
#include "u_SockClientCoreInterface.h"

#include <QObject>
#include <memory>

class QSocketNotifier;

class ITCPClientInterface : public virtual ISockClientInterface {};

class TTCPClientInterface : public TSockClientCoreInterface, public virtual ITCPClientInterface {
public:
    TTCPClientInterface(const QString& host, uint16_t port);
    ~TTCPClientInterface() override;

    bool GetActive() override { return connected_; }
    bool Open() override;
    bool Close() override;
    int Write(const QByteArray& data) override;
    void Read(QByteArray& data) override;
    int InCount() override;
    QString GetName() override;
    QString GetParams() override;
    void SetParams(const QString& text) override;
    bool Setup() override;
    bool HasSetup() override { return true; }
    void SetEnabled(bool enabled) override;
    bool WaitForData(int timeoutMs) override;

    QString GetHost() override { return host_; }
    void SetHost(const QString& host) override;
    uint16_t GetPort() override { return port_; }
    void SetPort(uint32_t port) override;
    int GetLocalPort() override;

    // How host names become addresses (empty: the system's resolver). Open
    // waits for it only as long as its own bound allows.
    void SetResolver(THostLookup::TResolver resolver) { resolver_ = std::move(resolver); }

private:
    void StartConnect(uint32_t address); // network byte order
    void OnWritable();                   // connect finished (or failed)
    void OnReadable();                   // data, or the peer closed
    void OnConnected();
    void OnDisconnected();
    void DropSocket();
    bool PeerClosed();

    QString host_;
    uint16_t port_;
    int fd_ = -1;
    bool connected_ = false;
    bool connecting_ = false; // an Open is waiting for the connection
    bool pendingConnect_ = false;
    std::unique_ptr<QSocketNotifier> readNotifier_, writeNotifier_;
    THostLookup::TResolver resolver_;
};
