#pragma once
// An ordered list of name=value lines with a fixed name comparison mode.

#include <QString>
#include <QStringList>
#include <QVariant>

class TParamSet {
public:
    explicit TParamSet(bool caseSensitive = false) : caseSensitive_(caseSensitive) {}
    virtual ~TParamSet() = default;

    void Assign(const TParamSet& source);
    void Assign(const QStringList& source);
    int IndexOfParam(const QString& name) const;
    bool HasParam(const QString& name) const { return IndexOfParam(name) >= 0; }
    QVariant GetValue(const QString& name, int* foundIndex = nullptr) const;
    QVariant GetValueDef(const QString& name, const QVariant& def) const;
    QVariant ValueFromIndex(int index) const;
    void SetValue(const QString& name, const QVariant& value);

    int Count() const { return int(lines_.size()); }
    void Clear() { lines_.clear(); }
    const QString& Line(int index) const { return lines_.at(index); }
    const QStringList& Lines() const { return lines_; }
    bool CaseSensitive() const { return caseSensitive_; }

    // Variant to text as stored: integers in decimal, Booleans as True/False.
    static QString VariantToText(const QVariant& value);

private:
    bool NamesEqual(QStringView a, QStringView b) const;

    QStringList lines_;
    bool caseSensitive_;
};
