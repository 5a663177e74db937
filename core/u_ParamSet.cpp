/*
 * Keeps an ordered list of name=value text lines and looks values up by name, comparing names in
 * the case mode fixed at construction. Every lookup scans the lines from the top and stops at the
 * first match. With duplicate names, only the first is read or replaced by SetValue.
 */
#include "u_ParamSet.h"

void TParamSet::Assign(const TParamSet& source) {
    if (&source == this) return;
    lines_ = source.lines_;
}

void TParamSet::Assign(const QStringList& source) {
    if (&source == &lines_) return;
    lines_ = source;
}

bool TParamSet::NamesEqual(QStringView a, QStringView b) const {
    return a.compare(b, caseSensitive_ ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

// Lines without '=' never match. A line such as "=x" has an empty name and matches only an empty
// name.
int TParamSet::IndexOfParam(const QString& name) const {
    for (int i = 0; i < lines_.size(); ++i) {
        const qsizetype eq = lines_[i].indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (NamesEqual(QStringView(lines_[i]).left(eq), name)) return i; // no copy per line
    }
    return -1;
}

QVariant TParamSet::GetValue(const QString& name, int* foundIndex) const {
    const int i = IndexOfParam(name);
    if (foundIndex) *foundIndex = i;
    if (i < 0) return {};
    return ValueFromIndex(i);
}

QVariant TParamSet::GetValueDef(const QString& name, const QVariant& def) const {
    const int i = IndexOfParam(name);
    return i < 0 ? def : ValueFromIndex(i);
}

// A line without '=' comes back whole, so "abc" gives "abc". Only the first '=' splits, so "a=b=c"
// gives "b=c".
QVariant TParamSet::ValueFromIndex(int index) const {
    if (index < 0 || index >= lines_.size()) return {};
    const QString& line = lines_[index];
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return QVariant(eq < 0 ? line : line.mid(eq + 1));
}

QString TParamSet::VariantToText(const QVariant& value) {
    // QVariant::toString would give "true"/"false"; stored text uses "True"/"False" instead.
    if (value.typeId() == QMetaType::Bool) return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    return value.toString();
}

void TParamSet::SetValue(const QString& name, const QVariant& value) {
    // The line is written with the name as given. Under case-insensitive comparison, setting
    // "PORT" over "Port=1" leaves "PORT=…" in its place.
    const QString line = name + QLatin1Char('=') + VariantToText(value);
    const int i = IndexOfParam(name);
    if (i >= 0)
        lines_[i] = line;
    else
        lines_.append(line);
}
