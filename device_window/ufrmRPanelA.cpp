/*
 * A compact panel for one input or output line: a tinted frame with a soft edge, the line's name,
 * an optional number, a round state indicator and a control area that shows an input counter
 * symbol or, for outputs, On/Off buttons, a pulse button or thermostat limits. Setters store their
 * value and call RequestUpdate, which either runs LookUpdate at once or records the request until
 * SetAutoUpdate(true) or FlushUpdate. A resize runs Arrange, which sizes fonts and parts by the
 * panel's height and width, then ArrangeControls lays out the control area and SetCaption fits the
 * name. Button clicks and filtered mouse events on the children all end in DoAction, which hands
 * the action and a parameter to onAction_. The three helper widgets paint themselves, and the
 * paint boxes call back into PaintInput, PaintPulse or PaintTermo.
 */
#include "ufrmRPanelA.h"

#include "uFlatButton.h"
#include "u_UiHelpers.h"

#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <functional>

// LookUpdate picks the frame colour by kind_: kind 0 takes the input colours, any other kind takes
// the output colours.
const QColor TfrmRPanelA::kInputBack(229, 240, 255);
const QColor TfrmRPanelA::kOutputBack(240, 255, 229);
const QColor TfrmRPanelA::kInputName(0, 90, 207);
const QColor TfrmRPanelA::kOutputName(0, 128, 0);
// kActive colours the name, the state circle and an active thermostat limit; kInactive colours the
// idle circle, the Off box and an idle limit.
const QColor TfrmRPanelA::kActive(255, 0, 0);
const QColor TfrmRPanelA::kInactive(192, 192, 192);
const QColor TfrmRPanelA::kSymbol(128, 128, 128);
const QColor TfrmRPanelA::kPulseSymbol(255, 255, 255);

namespace {
// kNavy fills the pulse panel; kGrey is the text colour of the number and the counter.
const QColor kNavy(0, 0, 128);
const QColor kGrey(128, 128, 128);
} // namespace

// A circle centred in its rectangle, filled and outlined.
class TPanelShape : public QWidget {
public:
    explicit TPanelShape(QWidget* parent) : QWidget(parent) {}
    // Returns early on unchanged colours, so LookUpdate can set them on every pass without queuing
    // a repaint.
    void SetColors(const QColor& fill, const QColor& outline) {
        if (fill == fill_ && outline == outline_) return;
        fill_ = fill;
        outline_ = outline;
        update();
    }
    QColor Fill() const { return fill_; }

protected:
    // Uses the shorter side so the circle stays round, and offsets by half a pixel with side − 1
    // so the one-pixel outline falls on pixel centres inside the widget; e.g. 30×20 gives the
    // rectangle 5.5, 0.5, 19×19.
    void paintEvent(QPaintEvent*) override {
        const int side = std::min(width(), height());
        if (side <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(outline_, 1));
        p.setBrush(fill_);
        const QRectF r((width() - side) / 2 + 0.5, (height() - side) / 2 + 0.5, side - 1, side - 1);
        p.drawEllipse(r);
    }
    // Taking the press keeps the release here, where it reports the state click.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }

private:
    // Grey with a light outline until the panel's first LookUpdate sets the real colours.
    QColor fill_{192, 192, 192};
    QColor outline_{221, 221, 221};
};

// A filled box with an optional centred caption (the coloured button panels and
// the thermostat limits).
class TPanelBox : public QWidget {
public:
    explicit TPanelBox(QWidget* parent) : QWidget(parent) {}
    // Like the other setters, this one compares first and repaints only on a real change.
    void SetColor(const QColor& c) {
        if (c == color_) return;
        color_ = c;
        update();
    }
    QColor Color() const { return color_; }
    void SetText(const QString& t) {
        if (t == text_) return;
        text_ = t;
        update();
    }
    QString Text() const { return text_; }
    void SetTextColor(const QColor& c) {
        if (c == textColor_) return;
        textColor_ = c;
        update();
    }

protected:
    // The caption is drawn in the widget's own font, which Arrange sets for the limit boxes.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), color_);
        if (text_.isEmpty()) return;
        p.setPen(textColor_);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
    }

private:
    // White text is the default because the captions sit on coloured fills.
    QColor color_ = Qt::white;
    QColor textColor_ = Qt::white;
    QString text_;
};

// A paint box: its picture comes from the panel.
class TPanelPaintBox : public QWidget {
public:
    using Painter = std::function<void(QPainter&, const QWidget*)>;
    // The callback gets the box so that the panel can size its symbol to it. Each box is a Qt
    // child inside the panel, so it is destroyed with the panel its lambda points to.
    TPanelPaintBox(QWidget* parent, Painter painter) : QWidget(parent), painter_(std::move(painter)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        painter_(p, this);
    }

private:
    Painter painter_;
};

namespace {

// Point sizes below 1 are raised to 1 because Qt rejects non-positive point sizes.
QFont MakeFont(const QString& family, int pointSize, bool bold = false, bool italic = false) {
    QFont f(family);
    f.setPointSize(std::max(1, pointSize));
    f.setBold(bold);
    f.setItalic(italic);
    return f;
}

// This and the setters below change a property only when it differs, because Arrange and
// LookUpdate call them on every pass and each real change causes a relayout or repaint.
void SetFontIfChanged(QWidget* w, const QFont& f) {
    if (w->font() != f) w->setFont(f);
}

// Negative sizes are clamped to 0, so on a very small panel a part gets an empty rectangle rather
// than an inverted one.
void Place(QWidget* w, int x, int y, int width, int height) {
    const QRect r(x, y, std::max(0, width), std::max(0, height));
    if (w->geometry() != r) w->setGeometry(r);
}

void SetTextColor(QWidget* w, const QColor& c) {
    if (w->palette().color(QPalette::WindowText) == c) return;
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    w->setPalette(pal);
}

void SetLabelText(QLabel* l, const QString& t) {
    if (l->text() != t) l->setText(t);
}

void SetTip(QWidget* w, const QString& t) {
    if (w->toolTip() != t) w->setToolTip(t);
}

// The width is the text's advance and the height is the font's full line height, not the ink
// bounds.
QSize TextExtent(const QFont& f, const QString& text) {
    const QFontMetrics fm(f);
    return {fm.horizontalAdvance(text), fm.height()};
}

// "0.#": one decimal at most, none when it is zero.
QString FormatOneDecimal(double v) {
    // Non-finite or very large values show as "?". The default locale supplies the decimal point,
    // and grouping is turned off. Examples: 2.0 gives "2.0" and then "2"; 2.5 stays "2.5"; −0.04
    // gives "-0.0", then "-0", then "0".
    if (!std::isfinite(v) || std::fabs(v) >= 1e9) return QStringLiteral("?");
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    QString s = loc.toString(v, 'f', 1);
    const QString zero = loc.decimalPoint() + loc.zeroDigit();
    if (s.endsWith(zero)) s.chop(zero.size());
    if (s == QStringLiteral("-0")) s = QStringLiteral("0");
    return s;
}

// Edges and pulses drawn as polylines between pixel centres.
void DrawPolyline(QPainter& p, std::initializer_list<QPoint> pts) {
    // The points of an initializer_list are contiguous, so they go straight to drawPolyline.
    p.drawPolyline(pts.begin(), int(pts.size()));
}

// The line runs flat along the bottom to the midpoint, up, then flat along the top; e.g. l = 0 and
// r = 10 put the step at x = 5.
void DrawRisingEdge(QPainter& p, int l, int t, int r, int b) {
    const int mid = l + (r - l) / 2;
    DrawPolyline(p, {{l, b}, {mid, b}, {mid, t}, {r, t}});
}

void DrawFallingEdge(QPainter& p, int l, int t, int r, int b) {
    const int mid = l + (r - l) / 2;
    DrawPolyline(p, {{l, t}, {mid, t}, {mid, b}, {r, b}});
}

// Base line, up (or down) at a third, back at two thirds.
void DrawPulse(QPainter& p, int l, int t, int d, int h, bool positive) {
    // A positive pulse has its base on the bottom row and a negative one on the top row. The steps
    // fall at thirds of d; e.g. l = 0 and d = 9 give x1 = 3, x2 = 6 and end at 8.
    const int base = positive ? t + h - 1 : t;
    const int top = positive ? t : t + h - 1;
    const int x1 = l + d / 3, x2 = l + 2 * d / 3, r = l + d - 1;
    DrawPolyline(p, {{l, base}, {x1, base}, {x1, top}, {x2, top}, {x2, base}, {r, base}});
}

} // namespace

// Builds every child at a default size of 159×54. pnlCtrl starts 8 px from the right edge and is
// centred vertically (its top is negative because it is 70 high); Arrange replaces all of this on
// the first resize.
TfrmRPanelA::TfrmRPanelA(QWidget* owner) : TfrmRPanelBase(owner) {
    RegisterFontSubstitutes();
    setAutoFillBackground(false);
    // paintEvent fills the whole rectangle itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(159, 54);

    // Hidden until Arrange finds room for it and showNumber_ is on.
    lblNumber = new QLabel(QStringLiteral("0."), this);
    lblNumber->setObjectName(QStringLiteral("lblNumber"));
    lblNumber->setTextFormat(Qt::PlainText);
    lblNumber->setFont(MakeFont(QStringLiteral("Verdana"), 8));
    SetTextColor(lblNumber, kGrey);
    lblNumber->hide();

    lblName = new QLabel(this);
    lblName->setObjectName(QStringLiteral("lblName"));
    lblName->setTextFormat(Qt::PlainText);
    lblName->setFont(MakeFont(QStringLiteral("Verdana"), 12));
    // The event filter on the name, the state circle and the buttons sends double-clicks, right
    // presses and releases to eventFilter.
    lblName->installEventFilter(this);

    shpState = new TPanelShape(this);
    shpState->setObjectName(QStringLiteral("shpState"));
    shpState->installEventFilter(this);

    pnlCtrl = new QWidget(this);
    pnlCtrl->setObjectName(QStringLiteral("pnlCtrl"));
    pnlCtrl->setGeometry(159 - 69 - 8, (54 - 70) / 2, 69, 70);

    pnlInput = new QWidget(pnlCtrl);
    pnlInput->setObjectName(QStringLiteral("pnlInput"));
    // The paint box draws nothing of its own; PaintInput draws the counter symbol.
    pbInput = new TPanelPaintBox(pnlInput, [this](QPainter& p, const QWidget* b) { PaintInput(p, b); });
    pbInput->setObjectName(QStringLiteral("pbInput"));
    lblICount = new QLabel(QStringLiteral("0"), pnlInput);
    lblICount->setObjectName(QStringLiteral("lblICount"));
    lblICount->setTextFormat(Qt::PlainText);
    lblICount->setAlignment(Qt::AlignCenter);
    lblICount->setFont(MakeFont(QStringLiteral("Verdana"), 8));
    SetTextColor(lblICount, kGrey);

    pnlOutput = new QWidget(pnlCtrl);
    pnlOutput->setObjectName(QStringLiteral("pnlOutput"));

    // Each button sits inside its coloured box with a bold white caption, and its filter reports
    // right presses.
    auto makeButton = [this](QWidget* parent, const char* name, const QString& caption) {
        auto* b = new TFlatButton(parent);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(caption);
        b->SetTextColor(Qt::white);
        b->setFont(MakeFont(QStringLiteral("Verdana"), 8, true));
        b->installEventFilter(this);
        return b;
    };
    // The On box starts in the active colour and the Off box in the inactive one; nothing in this
    // file changes these fills afterwards.
    pnlOn = new TPanelBox(pnlOutput);
    pnlOn->setObjectName(QStringLiteral("pnlOn"));
    pnlOn->SetColor(kActive);
    sbOn = makeButton(pnlOn, "sbOn", QStringLiteral("On"));
    pnlOff = new TPanelBox(pnlOutput);
    pnlOff->setObjectName(QStringLiteral("pnlOff"));
    pnlOff->SetColor(kInactive);
    sbOff = makeButton(pnlOff, "sbOff", QStringLiteral("Off"));

    // The pulse button has no caption; the paint box beneath it draws the pulse symbol on the navy
    // fill.
    pnlPuls = new TPanelBox(pnlOutput);
    pnlPuls->setObjectName(QStringLiteral("pnlPuls"));
    pnlPuls->SetColor(kNavy);
    pbPuls = new TPanelPaintBox(pnlPuls, [this](QPainter& p, const QWidget* b) { PaintPulse(p, b); });
    pbPuls->setObjectName(QStringLiteral("pbPuls"));
    sbPuls = makeButton(pnlPuls, "sbPuls", QString());

    // Shown only in output mode 2. ArrangeControls puts the symbol strip on the left and the two
    // limit boxes in Panel3 beside it.
    pnlTermo = new QWidget(pnlOutput);
    pnlTermo->setObjectName(QStringLiteral("pnlTermo"));
    pnlTermo->hide();
    pbTermo = new TPanelPaintBox(pnlTermo, [this](QPainter& p, const QWidget* b) { PaintTermo(p, b); });
    pbTermo->setObjectName(QStringLiteral("pbTermo"));
    Panel3 = new QWidget(pnlTermo);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    // "X °C" and "Y °C" are placeholders until UpdateTempCaptions sets the real values; the
    // tooltip repeats the caption.
    auto makeLimit = [this](const char* name, const QString& caption) {
        auto* b = new TPanelBox(Panel3);
        b->setObjectName(QString::fromLatin1(name));
        b->SetText(caption);
        b->SetColor(kInactive);
        b->setFont(MakeFont(QStringLiteral("Arial Narrow"), 8));
        b->setToolTip(caption);
        return b;
    };
    pnlTempX = makeLimit("pnlTempX", QStringLiteral("X °C"));
    pnlTempY = makeLimit("pnlTempY", QStringLiteral("Y °C"));

    connect(sbOn, &QAbstractButton::clicked, this, [this] { sbOnClick(); });
    connect(sbOff, &QAbstractButton::clicked, this, [this] { sbOffClick(); });
    connect(sbPuls, &QAbstractButton::clicked, this, [this] { sbPulsClick(); });

    // frameColor_ starts as white, so the first LookUpdate sees a different frame colour and
    // repaints in the kind's colour.
    frameColor_ = Qt::white;
    LookUpdate(false);
    state_ = 0;
    kind_ = 0;
    counterMode_ = 0;
    outputMode_ = 0;
    pulsePolarity_ = 0;
    // Lays out the inner parts within pnlCtrl's starting 69×70, before any resize.
    ArrangeControls();
}

TfrmRPanelA::~TfrmRPanelA() = default;

// The tooltip shows the length, e.g. 1.5 gives "1.5 sec" and 2.0 gives "2 sec".
void TfrmRPanelA::SetPulseTime(float seconds) {
    pulseTime_ = seconds;
    SetTip(sbPuls, FormatOneDecimal(seconds) + QStringLiteral(" sec"));
}

// The unit and both limit setters rebuild both captions, so either one stays consistent with the
// unit flag.
void TfrmRPanelA::SetFahrenheit(bool on) {
    fahrenheit_ = on;
    UpdateTempCaptions();
}

void TfrmRPanelA::SetTempX(float value) {
    tempX_ = value;
    UpdateTempCaptions();
}

void TfrmRPanelA::SetTempY(float value) {
    tempY_ = value;
    UpdateTempCaptions();
}

void TfrmRPanelA::UpdateTempCaptions() {
    const QString x = FormatTemperature(tempX_, fahrenheit_);
    const QString y = FormatTemperature(tempY_, fahrenheit_);
    pnlTempX->SetText(x);
    SetTip(pnlTempX, x);
    pnlTempY->SetText(y);
    SetTip(pnlTempY, y);
}

// Inversion swaps which state counts as active and flips the thermostat symbol, so it needs a full
// update. The number and name turn italic, and since italic text has a different width, the name
// is fitted again.
void TfrmRPanelA::SetInverted(bool on) {
    if (inverted_ == on) return;
    inverted_ = on;
    QFont f = lblName->font();
    f.setItalic(on);
    SetFontIfChanged(lblName, f);
    QFont n = lblNumber->font();
    n.setItalic(on);
    SetFontIfChanged(lblNumber, n);
    RequestUpdate(true);
    // The italic name is wider; let it shrink again if needed.
    SetCaption(GetCaption());
}

// With no onAction_ set, a click changes only the predicted state.
void TfrmRPanelA::DoAction(uint8_t action, uint8_t param) {
    if (onAction_) onAction_(this, action, param);
}

QString TfrmRPanelA::GetCaption() const {
    return name_;
}

// Stores at most kMaxNameLength characters, trimmed, but the tooltip shows the full name given
// with its 1-based index. Starting from the size Arrange chose, the font shrinks one point at a
// time while the name runs past the limit. A nameFontMax_ of 0 means Arrange has not run, and then
// the current font is kept.
void TfrmRPanelA::SetCaption(const QString& name) {
    name_ = name.left(kMaxNameLength).trimmed();
    SetTip(lblName, QString::number(qint64(index_) + 1) + QStringLiteral(". ") + name);
    // The name ends a few pixels before the state indicator rather than touching it.
    const int limit = shpState->x() - kNameGap;
    QFont f = lblName->font();
    if (nameFontMax_ != 0) {
        f.setPointSize(nameFontMax_);
        // Point by point, but never below 7 pt.
        while (lblName->x() + TextExtent(f, name_).width() > limit && f.pointSize() > 7)
            f.setPointSize(f.pointSize() - 1);
        SetFontIfChanged(lblName, f);
    }
    // A name still too long at the smallest size ends in "…" before the
    // indicator, so the user sees that it goes on (the hint holds all of it).
    const QFontMetrics fm(f);
    QString shown = name_;
    const int room = limit - lblName->x();
    // Eliding needs positive room; e.g. with the label at x = 16 and a limit of 100, the text is
    // cut to fit 84 px.
    if (room > 0 && fm.horizontalAdvance(shown) > room) shown = fm.elidedText(name_, Qt::ElideRight, room);
    SetLabelText(lblName, shown);
    // With no room at all (a panel only a few pixels wide) the name is not shown.
    const int w = std::clamp(fm.horizontalAdvance(shown), 0, std::max(room, 0));
    Place(lblName, lblName->x(), (height() - fm.height()) / 2, w, fm.height());
}

void TfrmRPanelA::SetHidden(bool on) {
    TfrmRPanelBase::SetHidden(on);
}

// The number is 1-based (index 0 shows "1."), and the label is resized to its new text in place.
void TfrmRPanelA::SetIndex(int index) {
    index_ = index;
    SetLabelText(lblNumber, QString::number(qint64(index) + 1) + QStringLiteral("."));
    const QSize ext = TextExtent(lblNumber->font(), lblNumber->text());
    Place(lblNumber, lblNumber->x(), lblNumber->y(), ext.width(), ext.height());
}

// The counter mode changes the symbol drawn in pbInput, so this asks for a full update.
void TfrmRPanelA::SetCounterMode(uint8_t mode) {
    if (counterMode_ == mode) return;
    counterMode_ = mode;
    RequestUpdate(true);
}

// Only the label text changes here, so no look update is requested.
void TfrmRPanelA::SetCounter(int32_t value) {
    counter_ = value;
    SetLabelText(lblICount, QString::number(value));
}

// The output mode only decides which subpanels are shown, so a partial update is enough.
void TfrmRPanelA::SetOutputMode(uint8_t mode) {
    if (outputMode_ == mode) return;
    outputMode_ = mode;
    RequestUpdate(false);
}

// The polarity changes the drawn pulse symbol, so this asks for a full update.
void TfrmRPanelA::SetPulsePolarity(uint8_t polarity) {
    if (pulsePolarity_ == polarity) return;
    pulsePolarity_ = polarity;
    RequestUpdate(true);
}

// State and kind change only colours and visibility, so a partial update is enough.
void TfrmRPanelA::SetStateValue(uint8_t state) {
    if (state_ == state) return;
    state_ = state;
    RequestUpdate(false);
}

void TfrmRPanelA::SetKind(uint8_t kind) {
    if (kind_ == kind) return;
    kind_ = kind;
    RequestUpdate(false);
}

// Whether the number fits depends on the layout, so this rearranges instead of just repainting.
void TfrmRPanelA::SetShowNumber(bool on) {
    if (showNumber_ == on) return;
    showNumber_ = on;
    Arrange();
}

// While autoUpdate_ is off, requests are only recorded; turning it on runs the recorded one at the
// depth it reached.
void TfrmRPanelA::SetAutoUpdate(bool on) {
    autoUpdate_ = on;
    // Switching back to automatic updates shows what was collected meanwhile.
    if (on && updatePending_) FlushUpdate(true);
}

// The comparison is made against the current outputConfig_ before the base setter runs.
void TfrmRPanelA::SetOutputConfig(const TOutputConfig& record) {
    const bool changed = record != outputConfig_;
    TfrmRPanelBase::SetOutputConfig(record);
    // The thermostat symbol is drawn from the record itself.
    if (changed) RequestUpdate(true);
}

// Only the fields listed here count as a change; a difference in any other field requests no
// update.
void TfrmRPanelA::SetThermostat(const TThermostatRecord& record) {
    const TThermostatRecord& t = thermostat_;
    const bool changed = record.F0 != t.F0 || record.F1 != t.F1 || record.F2 != t.F2 || record.F3 != t.F3 ||
                         record.Upper != t.Upper || record.Lower != t.Lower || record.Time != t.Time ||
                         record.E != t.E;
    TfrmRPanelBase::SetThermostat(record);
    // The limit colours follow the record's action and tendency.
    if (changed) RequestUpdate(false);
}

// With false, a full look update always runs; with true, one runs only if a request is pending, at
// its recorded depth. Both paths clear the pending state.
void TfrmRPanelA::FlushUpdate(bool onlyPending) {
    if (!onlyPending)
        LookUpdate(true);
    else if (updatePending_)
        LookUpdate(updatePendingFull_);
    updatePending_ = false;
    updatePendingFull_ = false;
}

// Examples: partial then full gives full; full then partial stays full; the first request after a
// flush sets exactly its own depth.
void TfrmRPanelA::RequestUpdate(bool full) {
    if (autoUpdate_) {
        LookUpdate(full);
        return;
    }
    // A full request stays full until it is carried out, so that a later
    // partial one cannot leave a symbol unpainted.
    updatePendingFull_ = updatePending_ ? (updatePendingFull_ || full) : full;
    updatePending_ = true;
}

// The thermostat symbol is drawn only when config byte 0 is nonzero and byte 1 equals 1.
bool TfrmRPanelA::ThermoSymbolShown() const {
    return outputConfig_[0] != 0 && outputConfig_[1] == 1;
}

// The panel is active when state_ equals 1 XOR inverted_: state 1 on an inverted panel is
// inactive, and state 0 on one is active. full decides whether the counter and pulse symbols are
// repainted, while the thermostat strip is repainted on every pass in mode 2.
void TfrmRPanelA::LookUpdate(bool full) {
    const bool active = (state_ == 1) != inverted_;
    const QColor frame = kind_ == 0 ? kInputBack : kOutputBack;
    const QColor nameColor = active ? kActive : (kind_ == 0 ? kInputName : kOutputName);
    const QColor stateColor = active ? kActive : kInactive;
    if (frame != frameColor_) {
        frameColor_ = frame;
        update();
    }
    if (kind_ == 0) {
        SetWidgetShown(pnlOutput, false);
        SetWidgetShown(pnlInput, true);
        SetWidgetShown(lblICount, counterMode_ != 0);
        if (full) pbInput->update();
    } else {
        SetWidgetShown(pnlInput, false);
        SetWidgetShown(pnlOutput, true);
        SetWidgetShown(pnlOn, outputMode_ == 0);
        SetWidgetShown(pnlOff, outputMode_ == 0);
        SetWidgetShown(pnlPuls, outputMode_ == 1);
        SetWidgetShown(pnlTermo, outputMode_ == 2);
        if (outputMode_ == 2) {
            const uint8_t action = thermostat_.F1;
            // F1 = 1 makes Y active; F1 = 2 or 3 makes X active only when F2 is 0; any other value
            // makes X active. Inversion swaps the two. Example: F1 = 2 and F2 = 5 on a plain panel
            // leave X idle and Y red.
            const bool flag = action == 1 ? false : (action == 2 || action == 3) ? thermostat_.F2 == 0 : true;
            pnlTempX->SetColor(flag != inverted_ ? kActive : kInactive);
            pnlTempY->SetColor(!flag != inverted_ ? kActive : kInactive);
            pbTermo->update();
        }
        if (full && outputMode_ == 1) pbPuls->update();
    }
    SetTextColor(lblName, nameColor);
    // The outline is the state colour mixed with the frame colour through BlendColor at 50.
    shpState->SetColors(stateColor, BlendColor(stateColor, frameColor_, 50));
}

// After the layout a full repaint follows, because the frame's soft edge is drawn along the new
// border.
void TfrmRPanelA::resizeEvent(QResizeEvent* e) {
    TfrmRPanelBase::resizeEvent(e);
    Arrange();
    update();
}

// The name size f and the part heights come from the height. Below 16 px, f = 4 (raised to 7
// below) and the parts are inset 2 px. Below 81, f = (H − 16)·9/64 + 6 and c = H − 6 − 2·(H/20);
// e.g. H = 54 gives f = 11 and c = 44. From 81 up, f = H/6 and c = H − 16, and c is capped at 70.
void TfrmRPanelA::Arrange() {
    const int H = height(), W = width(), CH = H, CW = W;
    int f = 0, stateTop = 0, stateHeight = 0, ctrlTop = 0, ctrlHeight = 0;
    if (H < 16) {
        f = 4;
        stateTop = ctrlTop = 2;
        stateHeight = ctrlHeight = CH - 4;
    } else {
        int c;
        if (H < 81) {
            f = (H - 16) * 9 / 64 + 6;
            c = CH - 6 - (H / 20) * 2;
        } else {
            f = H / 6;
            c = CH - 16;
        }
        c = std::min(c, 70);
        stateHeight = ctrlHeight = c;
        stateTop = ctrlTop = (CH - c) / 2;
    }
    stateHeight = std::max(0, stateHeight);
    ctrlHeight = std::max(0, ctrlHeight);

    int nameLeft = 16, ctrlWidth = 0, ctrlLeft = 0, stateWidth = 0, stateLeft = 0;
    bool number = false;
    // Narrow panels get 5 px strips for the controls and the state, no number, and the name at x =
    // 1.
    if (W < 51) {
        ctrlWidth = std::min(5, H + 10);
        ctrlLeft = CW - ctrlWidth - 1;
        stateWidth = 5;
        stateLeft = ctrlLeft - stateWidth;
        f = std::min(f, 6);
        nameLeft = 1;
    } else if (W < 251) {
        number = showNumber_;
        // Example for W = 159, H = 54: ctrlWidth = min(53, 51, 60) = 51, m = 8, ctrlLeft = 100,
        // stateWidth = min(39, 44) = 39, stateLeft = 57.
        ctrlWidth = std::min({CW / 3, H * 2 / 3 + 15, 60});
        const int m = std::min(W / 15, 8);
        ctrlLeft = CW - ctrlWidth - m;
        stateWidth = std::min(CW / 4, stateHeight);
        stateLeft = ctrlLeft - stateWidth - m / 2;
        if (f > W / 5 && W < 80) f = W / 5;
        // (W − 50) × 15 / 200, halves to the even neighbour.
        const int n = (W - 50) * 15;
        int q = n / 200;
        const int r2 = (n % 200) * 2;
        if (r2 > 200 || (r2 == 200 && (q & 1))) ++q;
        nameLeft = q + 1;
        // For W = 159, f = min(11, 10) = 10. The number is dropped below 100 px.
        f = std::min(f, W / 15);
        if (number && W < 100) number = false;
    } else {
        number = showNumber_;
        ctrlWidth = std::min(60, H + 15);
        ctrlLeft = CW - ctrlWidth - 8;
        stateWidth = std::min(70, stateHeight);
        stateLeft = ctrlLeft - stateWidth - 8;
    }
    // The name size is clamped to 7–13 pt, and the name never starts further right than 16 px.
    f = std::max(std::min(f, 13), 7);
    nameLeft = std::min(nameLeft, 16);

    Place(shpState, stateLeft, stateTop, stateWidth, stateHeight);
    Place(pnlCtrl, ctrlLeft, ctrlTop, ctrlWidth, ctrlHeight);
    // This has to follow the placing of pnlCtrl, because ArrangeControls reads its size.
    ArrangeControls();

    QFont numberFont = lblNumber->font();
    // The number font is about two thirds of the name size, at least 6 pt; e.g. f = 10 gives 7.
    numberFont.setPointSize(std::max(f * 2 / 3 + 1, 6));
    SetFontIfChanged(lblNumber, numberFont);
    const QSize numberExt = TextExtent(numberFont, lblNumber->text());
    numberWanted_ = number;
    SetWidgetShown(lblNumber, number);
    // A hidden number keeps its x; when it is shown, the name moves right past it plus a 3 px gap.
    Place(lblNumber, number ? nameLeft : lblNumber->x(), (CH - numberExt.height()) / 2, numberExt.width(),
          numberExt.height());
    if (number) nameLeft += numberExt.width() + 3;

    // On/Off captions by the height of the On button.
    const int onHeight = pnlOn->height();
    // Uses the On box height that ArrangeControls has just set: below 10 px gives 6 pt, 10–11 px
    // gives 7 pt, 12 px and up gives 8 pt, and the caption is bold from 15 px.
    const int buttonSize = onHeight < 10 ? 6 : onHeight >= 12 ? 8 : 7;
    const bool buttonBold = onHeight >= 15;
    const QFont buttonFont = MakeFont(QStringLiteral("Verdana"), buttonSize, buttonBold);
    SetFontIfChanged(sbOn, buttonFont);
    SetFontIfChanged(sbOff, buttonFont);
    // The limits take the button font when there is room for it.
    QFont limitFont = pnlTempY->font();
    // The limits follow the button size from 35 px wide and turn bold only from 50 px and with a
    // bold button; narrower limits get plain 7 pt.
    if (pnlTempY->width() >= 35) {
        limitFont.setPointSize(buttonSize);
        limitFont.setBold(pnlTempY->width() >= 50 && buttonBold);
    } else {
        limitFont.setPointSize(7);
        limitFont.setBold(false);
    }
    SetFontIfChanged(pnlTempY, limitFont);
    SetFontIfChanged(pnlTempX, limitFont);

    // nameFontMax_ is the size SetCaption shrinks from. The label is first placed at its natural
    // size, and SetCaption then fits it before the indicator.
    nameFontMax_ = f;
    QFont nameFont = lblName->font();
    nameFont.setPointSize(f);
    SetFontIfChanged(lblName, nameFont);
    const QSize nameExt = TextExtent(nameFont, name_);
    Place(lblName, nameLeft, (CH - nameExt.height()) / 2, nameExt.width(), nameExt.height());

    // Symbols are repainted in full only when the panel is visible.
    LookUpdate(isVisible());
    SetCaption(GetCaption());
}

// Positions inside each box are relative to it, so the buttons and paint boxes sit at 0, 0.
// Example for h = 44: half = 20, so On covers 0–19 and Off 24–43. The pulse box is 35 high,
// starting at y = 4.
void TfrmRPanelA::ArrangeControls() {
    const int w = pnlCtrl->width(), h = pnlCtrl->height();
    Place(pnlInput, 0, 0, w, h);
    Place(pnlOutput, 0, 0, w, h);

    const int half = h / 2 - 1 - h / 40;
    Place(pnlOn, 0, 0, w, half);
    Place(sbOn, 0, 0, w, half);
    Place(pnlOff, 0, h - half, w, half);
    Place(sbOff, 0, 0, w, half);
    const int pulse = h * 8 / 10;
    Place(pnlPuls, 0, (h - pulse) / 2, w, pulse);
    Place(pbPuls, 0, 0, w, pulse);
    Place(sbPuls, 0, 0, w, pulse);

    // The thermostat gets an 8 px symbol strip on the left, and the limits split the remaining
    // width into the same halves as On and Off.
    Place(pnlTermo, 0, 0, w, h);
    Place(pbTermo, 0, 0, 8, h);
    Place(Panel3, 8, 0, w - 8, h);
    Place(pnlTempX, 0, 0, w - 8, half);
    Place(pnlTempY, 0, h - half, w - 8, half);

    const int countHeight = QFontMetrics(lblICount->font()).height();
    // The counter text is centred at three quarters of the height, in the lower half below the
    // symbol.
    Place(lblICount, 0, (h * 3 / 2 - countHeight) / 2, w, countHeight);
    Place(pbInput, 0, 0, w, h / 2);
}

// Three lines per side blend the frame towards the parent's background (white without a parent),
// with weights 33, 66 and 100 from the outside in.
void TfrmRPanelA::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int W = width(), H = height();
    p.fillRect(rect(), frameColor_);
    const QWidget* parent = parentWidget();
    const QColor around = parent ? parent->palette().color(parent->backgroundRole()) : QColor(Qt::white);
    // A soft three-pixel edge fading from the parent's colour into the frame.
    for (int i = 0; i < 3; ++i) {
        p.setPen(BlendColor(frameColor_, around, (i + 1) * 100 / 3));
        p.drawLine(0, i, W - 1, i);
        p.drawLine(0, H - 1 - i, W - 1, H - 1 - i);
        p.drawLine(i, i, i, H - 1 - i);
        p.drawLine(W - 1 - i, i, W - 1 - i, H - 1 - i);
    }
}

void TfrmRPanelA::PaintInput(QPainter& p, const QWidget* box) const {
    // Mode 1 draws a rising edge, mode 2 a falling one and mode 3 both; any other mode leaves the
    // box empty. The symbol fits in the central 80%.
    if (counterMode_ < 1 || counterMode_ > 3) return;
    const int bw = box->width() * 8 / 10, bh = box->height() * 8 / 10;
    if (bw < 2 || bh < 2) return;
    const int bx = (box->width() - bw) / 2, by = (box->height() - bh) / 2;
    p.setPen(QPen(kSymbol, 1));
    if (counterMode_ == 1 || counterMode_ == 2) {
        const int s = std::min(bw, bh);
        const int x = bx + (bw - s) / 2, y = by + (bh - s) / 2;
        if (counterMode_ == 1)
            DrawRisingEdge(p, x, y, x + s - 1, y + s - 1);
        else
            DrawFallingEdge(p, x, y, x + s - 1, y + s - 1);
        return;
    }
    // Mode 3 puts two edges, each a px wide, side by side with a 3 px gap. Example bw = 40, bh =
    // 16: w = 35, h = 16, a = 16; the falling edge spans x + 19 to x + 34.
    const int w = std::min(bw, 2 * bh + 3);
    const int h = w < 2 * bh ? w / 2 : bh;
    const int x = bx + (bw - w) / 2, y = by + (bh - h) / 2;
    const int a = (w - 3) / 2;
    if (a < 2 || h < 2) return;
    DrawRisingEdge(p, x, y, x + a - 1, y + h - 1);
    DrawFallingEdge(p, x + a + 3, y, x + 2 * a + 2, y + h - 1);
}

void TfrmRPanelA::PaintPulse(QPainter& p, const QWidget* box) const {
    // Polarity 1 draws a positive pulse and 2 a negative one; any other value draws nothing.
    // Example box 51×35: bh = min(19, 52) = 19 and bw = min(28, 35) = 28.
    if (pulsePolarity_ != 1 && pulsePolarity_ != 2) return;
    const int w7 = box->width() * 7 / 10, h6 = box->height() * 6 / 10;
    const int bh = std::min(h6 - 2, w7 * 3 / 2);
    const int bw = std::min(bh * 3 / 2, w7);
    if (bh < 2 || bw < 3) return;
    p.setPen(QPen(kPulseSymbol, 1));
    DrawPulse(p, (box->width() - bw) / 2, (box->height() - bh) / 2, bw, bh, pulsePolarity_ == 1);
}

void TfrmRPanelA::PaintTermo(QPainter& p, const QWidget* box) const {
    if (!ThermoSymbolShown()) return;
    const int H = box->height();
    const int l = 0, r = box->width() - 1;
    const int upperTop = 1, upperBottom = H / 2 - 1;
    const int lowerTop = H / 2 + 2, lowerBottom = H - 1;
    if (upperBottom <= upperTop || lowerBottom <= lowerTop) return;
    int action = outputConfig_[2];
    // XOR 1 swaps actions 0↔1 and 2↔3 on an inverted panel. Actions 0 and 1 draw a red rising edge
    // and a grey falling edge in opposite halves; 2 and 3 draw a pulse in the half chosen by byte
    // 3, positive for 2.
    if (inverted_ && action <= 3) action ^= 1;
    switch (action) {
    case 0:
        p.setPen(kActive);
        DrawRisingEdge(p, l, upperTop, r, upperBottom);
        p.setPen(kSymbol);
        DrawFallingEdge(p, l, lowerTop, r, lowerBottom);
        break;
    case 1:
        p.setPen(kActive);
        DrawRisingEdge(p, l, lowerTop, r, lowerBottom);
        p.setPen(kSymbol);
        DrawFallingEdge(p, l, upperTop, r, upperBottom);
        break;
    case 2:
    case 3: {
        int top = outputConfig_[3] == 0 ? upperTop : lowerTop;
        int bottom = outputConfig_[3] == 0 ? upperBottom : lowerBottom;
        // A half taller than the strip is wide is shortened at both ends; e.g. width 8 and a 20 px
        // half give an inset of 5, so the pulse is 10 high.
        const int inset = std::max(0, (bottom - top + 1 - box->width()) / 2 - 1);
        top += inset;
        bottom -= inset;
        p.setPen(kActive);
        DrawPulse(p, l, top, box->width(), bottom - top + 1, action == 2);
        break;
    }
    default:
        break; // unknown action: no symbol
    }
}

// The prediction applies only to an output panel in On/Off mode with predictClick_ set. On an
// inverted panel the On button sends paOff, and a left click sends parameter 0.
void TfrmRPanelA::sbOnClick() {
    // The prediction shows what was asked for: an inverted panel asks for off.
    if (predictClick_ && kind_ == 1 && outputMode_ == 0) SetStateValue(inverted_ ? 0 : 1);
    DoAction(inverted_ ? paOff : paOn, 0);
}

void TfrmRPanelA::sbOffClick() {
    if (predictClick_ && kind_ == 1 && outputMode_ == 0) SetStateValue(inverted_ ? 1 : 0);
    DoAction(inverted_ ? paOn : paOff, 0);
}

// A positive pulse predicts state 1 and a negative one state 0; other polarities predict nothing.
void TfrmRPanelA::sbPulsClick() {
    if (predictClick_ && kind_ == 1 && outputMode_ == 1) {
        if (pulsePolarity_ == 1)
            SetStateValue(1);
        else if (pulsePolarity_ == 2)
            SetStateValue(0);
    }
    DoAction(paPulse, 0);
}

// A right press on On or Off sends its own action with parameter 1, without the inversion swap a
// left click makes, and the press still reaches the button. A double-click on the name sends
// parameter 2 and is consumed. A release counts as a state click only inside the circle's
// rectangle; TPanelShape takes the press so that the release comes back to it.
bool TfrmRPanelA::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
            if (watched == sbOn)
                DoAction(paOn, 1);
            else if (watched == sbOff)
                DoAction(paOff, 1);
        }
        break;
    case QEvent::MouseButtonDblClick:
        if (watched == lblName) {
            DoAction(paNameDblClick, 2);
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (watched == shpState) {
            const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
            if (pos.x() >= 0 && pos.x() < shpState->width() && pos.y() >= 0 && pos.y() < shpState->height())
                DoAction(paStateClick, 0);
        }
        break;
    default:
        break;
    }
    return TfrmRPanelBase::eventFilter(watched, event);
}
