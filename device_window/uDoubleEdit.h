/*
 * Declares the floating-point numeric edit; its properties map onto setters that clamp the value
 * and reformat the text.
 */
#pragma once
// A numeric edit for a floating-point value with limits, a step and a number
// of decimals.

#include "uCustomNumEdit.h"

#include <cstdint>

class TDoubleEdit : public TMyCustomNumEdit {
    Q_OBJECT
public:
    // dbManual and dbRemember print decimals_ fixed places and dbAuto up to 15 significant digits;
    // dbRemember also takes decimals_ from the text each Validate reads.
    enum TDecimalBehaviour { dbManual, dbAuto, dbRemember };
    Q_ENUM(TDecimalBehaviour)

private:
    Q_PROPERTY(int PageMult READ PageMult WRITE SetPageMult)
    Q_PROPERTY(TDecimalBehaviour DecimalBenhaviour READ DecimalBenhaviour WRITE SetDecimalBenhaviour)
    Q_PROPERTY(int Decimals READ Decimals WRITE SetDecimals)
    Q_PROPERTY(double MaxValue READ MaxValue WRITE SetMaxValue)
    Q_PROPERTY(double MinValue READ MinValue WRITE SetMinValue)
    Q_PROPERTY(double Value READ Value WRITE SetValue)
    Q_PROPERTY(double Increment READ Increment WRITE SetIncrement)

public:
    explicit TDoubleEdit(QWidget* parent = nullptr);

    int PageMult() const { return pageMult_; }
    void SetPageMult(int mult) { pageMult_ = int16_t(mult); }
    TDecimalBehaviour DecimalBenhaviour() const { return decimalBehaviour_; }
    void SetDecimalBenhaviour(TDecimalBehaviour b);
    int Decimals() const { return decimals_; }
    void SetDecimals(int decimals);
    double MaxValue() const { return maxValue_; }
    void SetMaxValue(double v);
    double MinValue() const { return minValue_; }
    void SetMinValue(double v);
    double Value() const { return value_; }
    void SetValue(double v);
    double Increment() const { return increment_; }
    void SetIncrement(double v);

    void Step(bool down, bool page) override;
    void UpdateText() override;
    bool Validate() override;

protected:
    void AbsoluteValue() override;

private:
    double Limited(double v) const;

    // Extra factor for page-key steps, on top of the factor of 10 that Ctrl gives.
    int16_t pageMult_ = 10;
    bool beepOnFailure_ = false;    // no beep on a failed check
    bool correctOnFailure_ = false; // no automatic correction on a failed check
    TDecimalBehaviour decimalBehaviour_ = dbAuto;
    // Kept within 0 … 15 by SetDecimals and by Validate.
    int16_t decimals_ = 2;
    // When maxValue_ equals minValue_ the value is unlimited; SetMaxValue keeps maxValue_ at or
    // above minValue_.
    double maxValue_ = 0;
    double minValue_ = 0;
    double value_ = 0;
    // Stays non-negative and finite: SetIncrement ignores anything else.
    double increment_ = 1.0;
};
