/*
 * Splits a connection string into name=value pairs separated by semicolons and stores each through
 * SetValue; it also reads stored text values as booleans or integers. A value may be wrapped in
 * braces so that it can hold semicolons, and the braces are stripped after trimming.
 */
#include "uConnectionString.h"

namespace {
// Trims every character with code 32 or below from both ends, so control characters go as well as
// spaces.
QString TrimControl(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s[b].unicode() <= 32) ++b;
    while (e > b && s[e - 1].unicode() <= 32) --e;
    return s.mid(b, e - b);
}
} // namespace

void TConnectionString::Parse(const QString& text) {
    Clear();
    const qsizetype len = text.size();
    qsizetype start = 0; // 0-based here; the rules read the same
    while (start < len) {
        // depth counts open braces seen after the equals sign, and a semicolon inside braces does
        // not end the pair: "a={x;y};b=2" gives a as "x;y" and b as "2".
        qsizetype eqPos = -1, endPos = -1, depth = 0, pos = start;
        for (; pos < len; ++pos) {
            const QChar c = text[pos];
            if (c == QLatin1Char(';')) {
                if (depth < 1) {
                    if (endPos < 0) endPos = pos - 1;
                    break;
                }
            } else if (c == QLatin1Char('=')) {
                if (eqPos < 0 && depth == 0) eqPos = pos;
            } else if (c == QLatin1Char('{')) {
                if (eqPos >= 0) ++depth;
            } else if (c == QLatin1Char('}')) {
                if (eqPos >= 0) {
                    --depth;
                    // The brace that brings depth back to 0 fixes the end of the value, so any
                    // text after it up to the next semicolon is dropped.
                    if (depth == 0 && endPos < 0) endPos = pos;
                }
            }
        }
        if (pos >= len && endPos < 0) endPos = len - 1;
        QString name, value;
        if (eqPos >= 0) {
            name = TrimControl(text.mid(start, eqPos - start));
            value = TrimControl(text.mid(eqPos + 1, endPos - eqPos));
            if (value.size() >= 2 && value.startsWith(QLatin1Char('{')) && value.endsWith(QLatin1Char('}')))
                value = value.mid(1, value.size() - 2);
        } else {
            // A part with no equals sign becomes a name with an empty value; an empty part such as
            // ";;" is skipped at the next check.
            name = TrimControl(text.mid(start, pos - start));
        }
        if (!name.isEmpty()) SetValue(name, value);
        start = pos + 1;
    }
}

// Invalid or blank gives def, then "true"/"false" in any case, then any integer, where nonzero is
// true: "abc" gives def.
bool VariantAsBool(const QVariant& value, bool def) {
    if (!value.isValid()) return def;
    const QString t = value.toString().trimmed();
    if (t.isEmpty()) return def;
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    bool ok = false;
    const qlonglong n = t.toLongLong(&ok);
    return ok ? n != 0 : def;
}

// Unparsable text gives 0 and *ok false: " 9600 " gives 9600, "0x10" gives 0.
int VariantAsInt(const QVariant& value, bool* ok) {
    bool good = false;
    const int n = value.toString().trimmed().toInt(&good, 10);
    if (ok) *ok = good;
    return good ? n : 0;
}
