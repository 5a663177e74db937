// Traffic log to the external terminal: one datagram per call on a Unix socket
// in the user's runtime folder.
#include "u_CommInterface.h"

#include <QFile>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void SendTrafficLog(uint8_t kind, const QByteArray& data) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return;
    const QByteArray path = QByteArray(runtime) + "/TfMainTesselTerm.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    QByteArray msg;
    msg.reserve(data.size() + 1);
    msg.append(char(kind));
    msg.append(data);
    ::sendto(fd, msg.constData(), size_t(msg.size()), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
             sizeof(addr));
    ::close(fd);
}
