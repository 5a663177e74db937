#pragma once
// The few socket calls TMySocket needs, on top of the system's sockets.
// Failures return -1 (or false) and leave the error for LastError().

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace MySockOs {

// The socket error table's code of the calling thread's last error.
int LastError();

int Socket(int family, int type, int protocol);
bool SetNonBlocking(int fd);
void SetBroadcast(int fd, bool on);
void SetBufferSizes(int fd, int bytes);
// Addresses in network byte order, as inet_addr gives them.
uint32_t InetAddr(const QString& text);
bool Bind(int fd, uint32_t address, uint16_t port);
bool Connect(int fd, uint32_t address, uint16_t port);
// Sends never block.
int Send(int fd, const char* data, int size);
int SendTo(int fd, const char* data, int size, uint32_t address, uint16_t port);
// One datagram, non-blocking: its size, 0 for an empty one, -1 when none.
// The sender's address comes in host byte order (first octet highest).
int RecvFrom(int fd, char* buffer, int size, uint32_t& address, uint16_t& port);
void Close(int fd);
uint16_t BoundPort(int fd); // 0 on failure

// A wake-up event for a thread that blocks in WaitReadable.
int MakeWakeEvent();
void SignalWakeEvent(int event);
void CloseWakeEvent(int event);
// Blocks until fd is readable (1), the wake event is signalled or the time is
// over (0), or fd is in error (-1). fd < 0 waits on the wake event only.
// A signalled wake event is consumed.
int WaitReadable(int fd, int wakeEvent, int timeoutMs);

} // namespace MySockOs
