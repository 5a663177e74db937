// POSIX side of TMySocket: errno numbers become the socket error table's codes.

#include "u_MySocket.h"
#include "u_MySocketOs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Maps an errno to the socket error table's code. Several numbers share one code (EMFILE and
// ENFILE give 10024, ESHUTDOWN and EPIPE give 10058), and 0 stays 0 so that "no error" survives.
// Any unlisted number is returned unchanged, so callers can get raw errno values as well as table
// codes.
int SocketErrorCode(int e) {
    switch (e) {
    case 0:
        return 0;
    case EINTR:
        return 10004;
    case EACCES:
        return 10013; // sending or connecting to a broadcast address without the flag
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
    case ENFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    // A non-blocking connect that has not finished yet is "would block" there.
    case EINPROGRESS:
        return 10035;
    case EALREADY:
        return 10037;
    case EBADF:
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
    case EPIPE:
        return 10058;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    default:
        return e;
    }
}

namespace MySockOs {

namespace {
// The address is already in network byte order, as InetAddr gives it, and is stored as is; only
// the port goes through htons.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}
} // namespace

// errno belongs to the calling thread, so this must run right after the failing call, before
// another call can overwrite it.
int LastError() {
    return SocketErrorCode(errno);
}

int Socket(int family, int type, int protocol) {
    // Turns the values TMySocket stores (family 2, type 2 datagram, type 1 stream) into system
    // constants; other values pass through. SOCK_CLOEXEC keeps the descriptor out of programs
    // started with exec.
    const int sysFamily = family == 2 ? AF_INET : family;
    const int sysType = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : type;
    return ::socket(sysFamily, sysType | SOCK_CLOEXEC, protocol);
}

// Reads the current flags first so that O_NONBLOCK is added without clearing the others; false if
// either fcntl call fails.
bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SetBroadcast(int fd, bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof v);
}

void SetBufferSizes(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// inet_addr returns network byte order; an unparsable text gives INADDR_NONE, which has the same
// bits as 255.255.255.255.
uint32_t InetAddr(const QString& text) {
    return ::inet_addr(text.toLatin1().constData());
}

bool Bind(int fd, uint32_t address, uint16_t port) {
    const sockaddr_in a = MakeAddress(address, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool Connect(int fd, uint32_t address, uint16_t port) {
    const sockaddr_in a = MakeAddress(address, port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// MSG_NOSIGNAL turns a send on a closed stream into EPIPE instead of a SIGPIPE that would end the
// process. MSG_DONTWAIT keeps this call from blocking even if the descriptor blocks. Returns the
// bytes sent, or -1.
int Send(int fd, const char* data, int size) {
    return int(::send(fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT));
}

int SendTo(int fd, const char* data, int size, uint32_t address, uint16_t port) {
    const sockaddr_in a = MakeAddress(address, port);
    return int(::sendto(fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&a), sizeof a));
}

int RecvFrom(int fd, char* buffer, int size, uint32_t& address, uint16_t& port) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, size_t(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    address = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return int(n);
}

void Close(int fd) {
    ::close(fd);
}

// After a bind to port 0, getsockname reports the port the system chose; a negative handle or a
// failure gives 0.
uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// The eventfd counter starts at 0, and non-blocking mode means a read of an unsignalled event
// never hangs.
int MakeWakeEvent() {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Each signal adds 1 to the counter, so several signals before a wait build up and the single read
// in WaitReadable clears them all.
void SignalWakeEvent(int event) {
    const uint64_t one = 1;
    if (event >= 0) {
        [[maybe_unused]] const ssize_t r = ::write(event, &one, sizeof one);
    }
}

void CloseWakeEvent(int event) {
    if (event >= 0) ::close(event);
}

// The wake event sits in slot 0 and is checked first, so a stop wins over pending data: the
// counter is read back to 0 and 0 is returned, leaving the data for a later call. With fd < 0 only
// slot 0 is polled. A poll error or EINTR counts as a time-out. POLLERR and POLLHUP count as
// readable, so the caller's next receive reports the error.
int WaitReadable(int fd, int wakeEvent, int timeoutMs) {
    pollfd p[2] = {{wakeEvent, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs);
    if (n <= 0) return 0;
    if (p[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] const ssize_t r = ::read(wakeEvent, &v, sizeof v);
        return 0;
    }
    if (fd >= 0 && (p[1].revents & POLLNVAL)) return -1;
    return fd >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

} // namespace MySockOs
