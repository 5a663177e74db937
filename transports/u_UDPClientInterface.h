#pragma once
// The Tessel byte stream over UDP datagrams to one module: every Write is one
// datagram, every arriving datagram is appended to the readable stream.

#include "u_SockClientCoreInterface.h"

#include <memory>

class TMySocket;

class IUDPInterface : public virtual ISockClientInterface {};

class TUDPClientInterface : public TSockClientCoreInterface, public virtual IUDPInterface {
public:
    TUDPClientInterface(const QString& host, uint16_t port, uint16_t localPort = 0);
    ~TUDPClientInterface() override;

    bool GetActive() override;
    bool Open() override;
    bool Close() override;
    int Write(const QByteArray& data) override;
    void Read(QByteArray& data) override;
    int InCount() override;
    QString GetName() override;
    QString GetParams() override;
    // Throws EConvertError on a port that is not a decimal number; the
    // transport is then left closed.
    void SetParams(const QString& text) override;
    bool Setup() override;
    bool HasSetup() override { return true; }
    void SetEnabled(bool enabled) override;
    // Blocks on the socket's received queue, woken by its receiving thread.
    bool WaitForData(int timeoutMs) override;

    QString GetHost() override;
    void SetHost(const QString& host) override;
    uint16_t GetPort() override;
    void SetPort(uint32_t port) override;
    int GetLocalPort() override;
    void SetLocalPort(int port) override;

    TMySocket& Socket() { return *socket_; }

private:
    std::unique_ptr<TMySocket> socket_;
};
