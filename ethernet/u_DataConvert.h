#pragma once
// Text forms of the values kept in the Ethernet module's configuration records:
// dotted IPv4 addresses, MAC addresses and hexadecimal byte strings.

#include <QByteArray>
#include <QString>
#include <cstdint>

// The four bytes of an address held first octet in the lowest byte, as "a.b.c.d".
QString IPAddrToText(uint32_t address);
// Dotted text to an address held first octet in the lowest byte, read as the
// system's inet_addr reads it; text that is no address gives 255.255.255.255.
uint32_t TextToIPAddr(const QString& text);

// Six bytes as lower-case hex pairs joined by "-", e.g. 00-20-4a-8b-01-02.
// Fewer than six bytes are shown as they are; more are cut to six.
QString MACToText(const QByteArray& bytes);
// HexToBytes of the text; up to six bytes go to dest (dest is zero-filled first).
// True only when exactly six bytes resulted. Throws EConvertError for text that
// is not hexadecimal.
bool TextToMAC(const QString& text, uint8_t dest[6]);

// Drops "-", blanks, CR, LF, tabs and "."; reads the rest two characters at a
// time; an odd last character is ignored. Throws EConvertError for a pair that
// is not hexadecimal.
QByteArray HexToBytes(const QString& text);
// Two upper-case hex digits per byte, no separators.
QString BytesToHex(const QByteArray& bytes);
