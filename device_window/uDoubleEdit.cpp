/*
 * Keeps a floating-point value, clamps it to minValue_ … maxValue_ unless both limits are equal,
 * and rewrites the text after every change through WriteText. Step, AbsoluteValue and Validate
 * read the typed text back with ParseText; text that is no number leaves the value as it was.
 */
#include "uDoubleEdit.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

TDoubleEdit::TDoubleEdit(QWidget* parent) : TMyCustomNumEdit(parent) {
    UpdateText();
}

void TDoubleEdit::SetDecimalBenhaviour(TDecimalBehaviour b) {
    decimalBehaviour_ = b;
    UpdateText();
}

void TDoubleEdit::SetDecimals(int decimals) {
    // More than 15 significant digits are noise in a double anyway.
    decimals_ = int16_t(std::clamp(decimals, 0, 15));
    UpdateText();
}

double TDoubleEdit::Limited(double v) const {
    // Equal limits mean no limit: with both at 0, the default, any finite value is kept.
    if (minValue_ != maxValue_) v = std::clamp(v, minValue_, maxValue_);
    return v;
}

void TDoubleEdit::SetMaxValue(double v) {
    if (!std::isfinite(v)) return;
    // The maximum never drops below the minimum, so set the maximum first: SetMinValue(5) while
    // both are 0 gives a minimum of 0. The current value is then clamped again.
    maxValue_ = std::max(v, minValue_);
    SetValue(value_);
}

void TDoubleEdit::SetMinValue(double v) {
    if (!std::isfinite(v)) return;
    minValue_ = std::min(v, maxValue_);
    SetValue(value_);
}

void TDoubleEdit::SetValue(double v) {
    if (std::isfinite(v)) value_ = Limited(v);
    UpdateText();
}

void TDoubleEdit::SetIncrement(double v) {
    if (v < 0 || !std::isfinite(v)) return;
    increment_ = v;
}

void TDoubleEdit::UpdateText() {
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    QString t;
    if (decimalBehaviour_ == dbAuto) {
        // dbAuto prints up to 15 significant digits, so 2.5 shows one decimal; the other modes
        // print decimals_ places, 2.5 with 2 giving two.
        t = loc.toString(value_, 'g', 15);
    } else {
        t = loc.toString(value_, 'f', decimals_);
    }
    WriteText(t, value_);
}

void TDoubleEdit::Step(bool down, bool page) {
    double v = value_;
    ParseText(text(), v); // keeps the old value when the text is no number
    // Ctrl multiplies the step by 10 and a page key by pageMult_: increment 1 with Ctrl+PageUp and
    // pageMult_ 10 adds 100.
    double factor = StepCtrl() ? 10.0 : 1.0;
    if (page) factor *= pageMult_;
    SetValue(down ? v - increment_ * factor : v + increment_ * factor);
}

void TDoubleEdit::AbsoluteValue() {
    double v = value_;
    ParseText(text(), v);
    SetValue(std::fabs(v));
}

bool TDoubleEdit::Validate() {
    const QString t = text().trimmed();
    if (decimalBehaviour_ == dbRemember) {
        const QString dp = QLocale().decimalPoint();
        int sep = -1;
        for (int i = 0; i < t.size() && sep < 0; ++i)
            if (t[i] == QLatin1Char(',') || t[i] == QLatin1Char('.') || (dp.size() == 1 && t[i] == dp[0]))
                sep = i;
        // The digits after the first separator become the decimals, even when the check below then
        // fails: "3,250" has the separator at 1, so 5 − 1 − 1 = 3.
        decimals_ = int16_t(sep < 0 ? 0 : std::min<int>(int(t.size()) - sep - 1, 15));
    }
    double v = 0;
    const bool number = ParseText(t, v);
    if (!number || (minValue_ != maxValue_ && (v < minValue_ || v > maxValue_))) {
        ReportOutOfRange(minValue_, maxValue_);
        return false;
    }
    SetValue(v);
    return true;
}
