#include "u_DataConvert.h"

#include <arpa/inet.h>

uint32_t TextToIPAddr(const QString& text) {
    // inet_addr stops at a NUL byte; text carrying one is no address.
    if (text.contains(QChar(0))) return INADDR_NONE;
    const QByteArray bytes = text.toUtf8();
    const uint32_t h = ntohl(inet_addr(bytes.constData()));
    // First octet into the lowest byte, whatever the host's byte order.
    return (h >> 24) | ((h >> 8) & 0xFF00u) | ((h << 8) & 0xFF0000u) | (h << 24);
}
