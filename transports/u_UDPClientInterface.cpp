/*
 * Adapts a TMySocket datagram socket to the client transport interface. The socket holds every
 * setting (remote host and port, local port), so the getters and setters here read and write it
 * directly. Its connect, close and read callbacks, set in the constructor, turn socket events into
 * the transport's opened, closed and data-received events. Open, Close, Write and Read hold lock_
 * around their socket calls; InCount, WaitForData and the parameter methods do not.
 */
#include "u_UDPClientInterface.h"

#include "u_Helpers.h"
#include "u_MySocket.h"
#include "u_TransportDialogs.h"

#include <algorithm>

TUDPClientInterface::TUDPClientInterface(const QString& host, uint16_t port, uint16_t localPort)
    : socket_(std::make_unique<TMySocket>(stUDP, false)) {
    socket_->SetRemoteIP(host);
    socket_->SetRemotePort(port);
    socket_->SetLocalPort(localPort);
    // The threads start when the handle is made.
    socket_->SetReceiveThread(true);
    socket_->SetSendThread(true);
    socket_->SetRaisingSocketErrors(true);
    socket_->SetOnConnectSocket([this](TMySocket*) { DoOpened(); });
    socket_->SetOnCloseSocket([this](TMySocket*) { DoClosed(); });
    socket_->SetOnRead([this](TMySocket*) { DoDataReceived(); });
}

TUDPClientInterface::~TUDPClientInterface() = default;

bool TUDPClientInterface::GetActive() {
    return socket_->HasHandle();
}

bool TUDPClientInterface::Open() {
    std::lock_guard g(lock_);
    try {
        // Connect is told whether a fixed local port was configured; with local port 0 it gets
        // false.
        socket_->Connect(socket_->LocalPort() != 0);
    } catch (const std::exception&) {
        // A failed connect is swallowed: the socket is closed and the result comes from HasHandle
        // below.
        socket_->CloseSocket();
    }
    return socket_->HasHandle();
}

bool TUDPClientInterface::Close() {
    std::lock_guard g(lock_);
    socket_->CloseSocket();
    return !socket_->HasHandle();
}

int TUDPClientInterface::Write(const QByteArray& data) {
    LogSent(data);
    try {
        // The lock sits inside the try, so it is released before the failure return of 0; on
        // success the whole length is reported.
        std::lock_guard g(lock_);
        socket_->Send(data);
    } catch (const std::exception&) {
        return 0;
    }
    return int(data.size());
}

void TUDPClientInterface::Read(QByteArray& data) {
    {
        std::lock_guard g(lock_);
        socket_->ReadAllData(data);
    }
    LogReceived(data);
}

int TUDPClientInterface::InCount() {
    return socket_->ReceivedCount();
}

bool TUDPClientInterface::WaitForData(int timeoutMs) {
    // A negative timeout, such as -5, is passed on as 0.
    return socket_->ReceiveWait(std::max(timeoutMs, 0), false);
}

QString TUDPClientInterface::GetName() {
    return QStringLiteral("UDPC %1:%2").arg(socket_->RemoteIP()).arg(socket_->RemotePort());
}

QString TUDPClientInterface::GetParams() {
    return QStringLiteral("Host=%1;Port=%2").arg(socket_->RemoteIP()).arg(socket_->RemotePort());
}

void TUDPClientInterface::SetParams(const QString& text) {
    const TNameValueLines lines(text);
    const bool wasActive = GetActive();
    SetActive(false);
    QString v;
    if (lines.Find(QStringLiteral("host"), v)) socket_->SetRemoteIP(v);
    // The cast keeps only the low 16 bits: a port of 70000 becomes 4464.
    if (lines.Find(QStringLiteral("port"), v)) socket_->SetRemotePort(uint16_t(ConvertDecimal(v)));
    SetActive(wasActive);
    DoParamsChanged();
}

bool TUDPClientInterface::Setup() {
    QString host = socket_->RemoteIP();
    uint16_t port = socket_->RemotePort();
    uint16_t localPort = socket_->LocalPort();
    const auto edit = TransportDialogs().editUdp;
    // Without an installed UDP dialog, or when the user cancels, nothing changes and false is
    // returned.
    if (!edit || !edit(QStringLiteral("Nastavení UDP"), host, localPort, port)) return false;
    socket_->SetRemoteIP(host);
    socket_->SetRemotePort(port);
    // The local port is written back only when the dialog changed it.
    if (localPort != socket_->LocalPort()) socket_->SetLocalPort(localPort);
    DoParamsChanged();
    return true;
}

void TUDPClientInterface::SetEnabled(bool enabled) {
    TSockClientCoreInterface::SetEnabled(enabled);
    if (!enabled) Close();
}

QString TUDPClientInterface::GetHost() {
    return socket_->RemoteIP();
}

void TUDPClientInterface::SetHost(const QString& host) {
    socket_->SetRemoteIP(host);
    DoParamsChanged();
}

uint16_t TUDPClientInterface::GetPort() {
    return socket_->RemotePort();
}

void TUDPClientInterface::SetPort(uint32_t port) {
    socket_->SetRemotePort(uint16_t(port));
    DoParamsChanged();
}

int TUDPClientInterface::GetLocalPort() {
    // While open this is the port the socket is actually bound to, which can differ from a
    // configured 0; while closed it is the configured value.
    return socket_->HasHandle() ? socket_->GetBoundPort() : socket_->LocalPort();
}

void TUDPClientInterface::SetLocalPort(int port) {
    socket_->SetLocalPort(uint16_t(port));
    DoParamsChanged();
}
