#pragma once
// Reading numbers from the attributes of the record definition.

#include <QDomElement>
#include <QString>
#include <cstdint>

// Decimal, or hexadecimal after "$" or "0x", with an optional sign.
bool ParseDefinitionInt(const QString& text, int64_t& value);

// The attribute as a number, def when it is absent. Throws EConvertError when it
// is not a number or lies outside min..max.
int64_t XmlIntAttribute(const QDomElement& node, const QString& name, int64_t def, int64_t min, int64_t max);

// True with the value when the attribute is present and a number.
bool XmlOptionalInt(const QDomElement& node, const QString& name, int64_t& value);
