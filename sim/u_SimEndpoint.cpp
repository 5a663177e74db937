/*
 * Parses endpoint text into a host and port, formats it back, and opens a non-blocking socket
 * bound to exactly that address. Parse and ToString round-trip, because a host containing a colon
 * is written in brackets and read back from them. Bind resolves the host through getaddrinfo and
 * tries each result in turn. OfSocket then reads back the address the kernel really assigned,
 * which is how a requested port 0 learns its ephemeral port.
 */
#include "u_SimEndpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool TSimEndpoint::Parse(const QString& text, TSimEndpoint& out, QString& error) {
    TSimEndpoint e;
    QString portText = text;
    // Bracketed form: "[::1]:5000" finds "]:" at 4, so the host is "::1" and the port text is
    // "5000".
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        if (close < 0) {
            error = QStringLiteral("bad address '%1' (expected [HOST]:PORT)").arg(text);
            return false;
        }
        e.host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        if (colon > 0) e.host = text.left(colon);
        portText = text.mid(colon + 1);
    }
    bool ok = false;
    const int port = portText.toInt(&ok);
    // Port 0 passes here and means an ephemeral port. On any failure out stays untouched.
    if (!ok || port < 0 || port > 65535 || e.host.isEmpty()) {
        error = QStringLiteral("bad address '%1' (expected HOST:PORT)").arg(text);
        return false;
    }
    e.port = uint16_t(port);
    out = e;
    return true;
}

QString TSimEndpoint::ToString() const {
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return h + QLatin1Char(':') + QString::number(port);
}

int TSimEndpoint::Bind(int socketType, QString& error) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (int rc = getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found); rc != 0) {
        error = QStringLiteral("cannot resolve %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // The first result that binds, and for streams also listens, wins. Each failure only
        // records its error, so on -1 error holds the last one.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        if (socketType == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Keeps an IPv6 socket to IPv6, so binding "::" does not also take IPv4.
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 &&
            (socketType != SOCK_STREAM || listen(fd, SOMAXCONN) == 0))
            break;
        error = QStringLiteral("cannot bind %1: %2").arg(ToString(), QString::fromLocal8Bit(strerror(errno)));
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

TSimEndpoint TSimEndpoint::OfSocket(int fd) {
    TSimEndpoint e;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return e;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        e.port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        e.port = ntohs(a->sin_port);
    }
    e.host = QString::fromLatin1(text);
    return e;
}
