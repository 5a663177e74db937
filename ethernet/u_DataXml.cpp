/*
 * Reads integer attributes of the record definition. ParseDefinitionInt handles the sign, the hex
 * prefixes and the 64-bit range; one attribute reader builds on it with range checks and throws,
 * and the other only reports whether parsing succeeded.
 */
#include "u_DataXml.h"

#include "u_Errors.h"

bool ParseDefinitionInt(const QString& text, int64_t& value) {
    QString t = text.trimmed();
    // Digits of other scripts are no number in a definition.
    for (QChar c : t)
        if (c.unicode() > 0x7F) return false;
    // The sign comes before the prefix: "-$1F" gives -31, while "$-1F" is refused below.
    bool negative = false;
    if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) {
        negative = t.startsWith(QLatin1Char('-'));
        t = t.mid(1);
    }
    int base = 10;
    if (t.startsWith(QLatin1Char('$'))) {
        t = t.mid(1);
        base = 16;
    } else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        t = t.mid(2);
        base = 16;
    }
    // A sign or a blank after the prefix is no number.
    if (t.isEmpty() || !t[0].isLetterOrNumber()) return false;
    bool ok = false;
    const qulonglong magnitude = t.toULongLong(&ok, base);
    if (!ok) return false;
    if (negative) {
        // The negative side reaches one further: a magnitude of 2^63 gives INT64_MIN, which cannot
        // be made by negating an int64_t.
        if (magnitude > qulonglong(INT64_MAX) + 1) return false;
        value = magnitude == qulonglong(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    } else {
        if (magnitude > qulonglong(INT64_MAX)) return false;
        value = int64_t(magnitude);
    }
    return true;
}

int64_t XmlIntAttribute(const QDomElement& node, const QString& name, int64_t def, int64_t min, int64_t max) {
    if (!node.hasAttribute(name)) return def;
    const QString text = node.attribute(name);
    int64_t v = 0;
    if (!ParseDefinitionInt(text, v))
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    // Both bounds are inclusive.
    if (v < min || v > max)
        throw EConvertError(
            QStringLiteral("%1 is not within the valid range of %2..%3").arg(v).arg(min).arg(max));
    return v;
}

bool XmlOptionalInt(const QDomElement& node, const QString& name, int64_t& value) {
    // A malformed value gives false just as an absent one does; value is written only on success.
    return node.hasAttribute(name) && ParseDefinitionInt(node.attribute(name), value);
}
