/*
 * Converts between byte and text forms of IPv4 addresses, MAC addresses and hexadecimal strings.
 * TextToMAC builds on HexToBytes, so both throw the same EConvertError for a pair that is not
 * hexadecimal, while IPAddrToText, MACToText and BytesToHex never fail.
 */
#include "u_DataConvert.h"

#include "u_Errors.h"

#include <QStringList>
#include <cstring>

QString IPAddrToText(uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 24) & 0xFF);
}

QString MACToText(const QByteArray& bytes) {
    QStringList parts;
    for (qsizetype i = 0; i < bytes.size() && i < 6; ++i)
        parts << QStringLiteral("%1").arg(uint8_t(bytes[i]), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char('-'));
}

bool TextToMAC(const QString& text, uint8_t dest[6]) {
    const QByteArray bytes = HexToBytes(text);
    std::memset(dest, 0, 6);
    // At most six bytes are copied and the rest of dest stays zero, e.g. "00-11-22" fills three
    // bytes and returns false.
    std::memcpy(dest, bytes.constData(), size_t(std::min<qsizetype>(bytes.size(), 6)));
    return bytes.size() == 6;
}

namespace {
int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}
} // namespace

QByteArray HexToBytes(const QString& text) {
    QString digits;
    digits.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('-') || c == QLatin1Char(' ') || c == QLatin1Char('\r') ||
            c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('.'))
            continue;
        digits.append(c);
    }
    QByteArray out;
    out.reserve(digits.size() / 2);
    // The loop needs a full pair, so an odd last digit is never read, e.g. "abc" gives the single
    // byte 0xab.
    for (qsizetype i = 0; i + 1 < digits.size(); i += 2) {
        const int hi = HexDigit(digits[i]);
        const int lo = HexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0)
            throw EConvertError(QStringLiteral("'$%1' is not a valid integer value").arg(digits.mid(i, 2)));
        out.append(char((hi << 4) | lo));
    }
    return out;
}

QString BytesToHex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex().toUpper());
}
