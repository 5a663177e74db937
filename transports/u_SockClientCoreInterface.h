/*
 * Declares host, port and local-port access for the socket client transports; the core base
 * reports local port 0 and ignores a set, so only overriding transports keep a local port.
 */
#pragma once
// Common base of the TCP and UDP client transports.

#include "u_CommInterface.h"

#include <cstdint>

class ISockClientInterface : public virtual ICommunicationInterface {
public:
    virtual QString GetHost() = 0;
    virtual void SetHost(const QString& host) = 0;
    virtual uint16_t GetPort() = 0;
    virtual void SetPort(uint32_t port) = 0;
    virtual int GetLocalPort() = 0;
    virtual void SetLocalPort(int port) = 0;
};

class TSockClientCoreInterface : public TCommunicationInterface, public virtual ISockClientInterface {
public:
    int GetLocalPort() override { return 0; }
    void SetLocalPort(int) override {}
};
