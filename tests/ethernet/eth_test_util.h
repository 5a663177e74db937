#pragma once
// Small helpers for the record model tests: records from XML snippets, bytes
// from hex text, and the message of whatever a call throws.

#include "u_DataPacket.h"
#include "u_Errors.h"

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QVariant>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Readable failure messages for the Qt values the tests compare.
inline std::ostream& operator<<(std::ostream& os, const QString& s) {
    return os << s.toStdString();
}
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& b, std::ostream* os) {
    *os << b.toHex().toStdString();
}
inline void PrintTo(const QVariant& v, std::ostream* os) {
    *os << v.metaType().name() << '(' << v.toString().toStdString() << ')';
}

inline QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

inline QDomElement ElementOf(QDomDocument& doc, const QString& xml) {
    QString error;
    if (!doc.setContent(xml, &error)) ADD_FAILURE() << "test XML not well-formed: " << error.toStdString();
    return doc.documentElement();
}

// A record of `size` bytes holding the given dataitem elements.
inline std::unique_ptr<TDataPacket> PacketWith(const QString& items, int size = 32,
                                               const QString& attributes = QString()) {
    QDomDocument doc;
    return TDataPacket::Create(ElementOf(
        doc,
        QStringLiteral("<datapacket name=\"p\" size=\"%1\" type=\"setup\" h_query=\"000000e0\" "
                       "h_answer=\"000000d0\" h_set=\"000000c0\" h_setanswer=\"000000b0\" %2>%3</datapacket>")
            .arg(size)
            .arg(attributes, items)));
}

// "" when nothing was thrown; the class ("convert" or "data") and message otherwise.
inline QString ThrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const EConvertError& e) {
        return QStringLiteral("convert: ") + e.Message();
    } catch (const ERalvoError& e) {
        return QStringLiteral("data: ") + e.Message();
    }
    return {};
}

inline QByteArray Slice(const TDataPacket& p, int pos, int len) {
    return p.GetBuffer().mid(pos, len);
}
