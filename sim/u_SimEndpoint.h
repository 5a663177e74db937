#pragma once
// A host and port the simulator listens on, and binding a socket to exactly it.

#include <QString>
#include <cstdint>

struct TSimEndpoint {
    QString host = QStringLiteral("127.0.0.1");
    uint16_t port = 0; // 0: an ephemeral port

    // "HOST:PORT", "[V6]:PORT", ":PORT" or "PORT" (host 127.0.0.1).
    static bool Parse(const QString& text, TSimEndpoint& out, QString& error);
    QString ToString() const; // HOST:PORT, an IPv6 host in brackets

    // A non-blocking socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound
    // to this host only, never to a wildcard the host did not name; -1 on failure.
    int Bind(int socketType, QString& error) const;
    // The endpoint a bound socket really has (the port chosen for port 0).
    static TSimEndpoint OfSocket(int fd);
};
