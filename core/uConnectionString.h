#pragma once
// A parsed connection string: "provider=COM;comport=3;baudrate=9600".

#include "u_ParamSet.h"

class TConnectionString : public TParamSet {
public:
    explicit TConnectionString(const QString& text = {}) : TParamSet(false) { Parse(text); }
    void Parse(const QString& text);
};

// Reads a text variant the way the stored values are meant: "9600" is 9600,
// "True" or "-1" is true.
bool VariantAsBool(const QVariant& value, bool def = false);
int VariantAsInt(const QVariant& value, bool* ok = nullptr);
