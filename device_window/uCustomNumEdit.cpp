/*
 * A QLineEdit with up and down arrow buttons laid over its right edge, which filters keys to
 * digits, minus and the locale's decimal point. Arrow keys, page keys and the buttons call Step,
 * with the Ctrl state kept in stepCtrl_ only for that call. Enter and leaving the field call
 * Validate; a failed check on leaving takes the focus back. WriteText colours the text by sign
 * when colored_ is set and signals OnChangeText only on a real change.
 */
#include "uCustomNumEdit.h"

#include "u_Helpers.h"
#include "u_UiHelpers.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QTimer>
#include <QToolButton>
#include <cmath>

namespace {
constexpr int kButtonWidth = 15;
}

TMyCustomNumEdit::TMyCustomNumEdit(QWidget* parent) : QLineEdit(parent) {
    // Each button repeats while held and takes no focus, so a click leaves the caret in the edit;
    // its direction is bound into the ButtonStep call.
    auto makeButton = [this](Qt::ArrowType arrow, bool down) {
        auto* b = new QToolButton(this);
        b->setArrowType(arrow);
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::ArrowCursor);
        connect(b, &QToolButton::clicked, this, [this, down] { ButtonStep(down); });
        return b;
    };
    up_ = makeButton(Qt::UpArrow, false);
    up_->setObjectName(QStringLiteral("UpButton"));
    down_ = makeButton(Qt::DownArrow, true);
    down_->setObjectName(QStringLiteral("DownButton"));
    PlaceButtons();
}

void TMyCustomNumEdit::SetUpDownEnable(bool on) {
    upDownEnable_ = on;
    up_->setEnabled(on);
    down_->setEnabled(on);
}

// Here only the context menu follows the flag; keyPressEvent and contextMenuEvent also read
// editorEnabled_ for paste, cut and the menu.
void TMyCustomNumEdit::SetEditorEnabled(bool on) {
    editorEnabled_ = on;
    setContextMenuPolicy(on ? Qt::DefaultContextMenu : Qt::NoContextMenu);
}

void TMyCustomNumEdit::SetColored(bool on) {
    colored_ = on;
    UpdateText();
}

void TMyCustomNumEdit::UpdateText() {
    WriteText(QString(), 0);
}

bool TMyCustomNumEdit::Validate() {
    return true;
}

void TMyCustomNumEdit::AbsoluteValue() {
    // Drops every minus sign, e.g. "-12.5" becomes "12.5".
    if (text().contains(QLatin1Char('-'))) setText(QString(text()).remove(QLatin1Char('-')));
}

void TMyCustomNumEdit::WriteText(const QString& text, double value) {
    QColor c = Qt::black;
    // Dark blue above zero, dark red below, black at zero or when colouring is off.
    if (colored_) c = value > 0 ? QColor(0, 0, 128) : value < 0 ? QColor(128, 0, 0) : QColor(Qt::black);
    if (palette().color(QPalette::Text) != c) {
        QPalette pal = palette();
        pal.setColor(QPalette::Text, c);
        setPalette(pal);
    }
    // With the same text there is no setText and no OnChangeText, although the colour may still
    // have changed above.
    if (this->text() == text) return;
    setText(text);
    emit OnChangeText();
}

bool TMyCustomNumEdit::ParseText(const QString& text, double& value) const {
    if (StrToFloatTolerant(text, value)) return true;
    // Also the plain notation (ASCII minus), whatever the user's locale.
    QString c = text.trimmed();
    // The comma becomes a point, so "1,5" reads as 1.5 in the C locale.
    c.replace(QLatin1Char(','), QLatin1Char('.'));
    QLocale plain = QLocale::c();
    plain.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = plain.toDouble(c, &ok);
    // Infinity and NaN are refused, and value stays untouched on failure.
    if (!ok || !std::isfinite(v)) return false;
    value = v;
    return true;
}

void TMyCustomNumEdit::ButtonStep(bool down) {
    if (!upDownEnable_ || !isEnabled()) return;
    if (focusPolicy() != Qt::NoFocus && !hasFocus() && isVisible()) setFocus(Qt::OtherFocusReason);
    // A click carries no modifiers, so Ctrl is read from the live keyboard state.
    stepCtrl_ = QGuiApplication::keyboardModifiers() & Qt::ControlModifier;
    Step(down, false);
    stepCtrl_ = false;
}

void TMyCustomNumEdit::ReportOutOfRange(double minValue, double maxValue) {
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    // Bounds show two decimals and no group separators, e.g. 1000 and 0.5 as "1000.00" and "0.50"
    // in an English locale.
    const QString msg = QString::fromUtf8("%1 musí být v rozmezí od %2 do %3!")
                            .arg(showName_, loc.toString(minValue, 'f', 2), loc.toString(maxValue, 'f', 2));
    if (failureBeep_) QApplication::beep();
    MsgBox(msg, mbOk | mbIconWarning, QString(), window());
    setFocus(Qt::OtherFocusReason);
    selectAll();
}

void TMyCustomNumEdit::keyPressEvent(QKeyEvent* e) {
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    auto step = [this, ctrl](bool down, bool page) {
        stepCtrl_ = ctrl;
        Step(down, page);
        stepCtrl_ = false;
    };
    switch (e->key()) {
    case Qt::Key_Up:
        step(false, false);
        return;
    case Qt::Key_Down:
        step(true, false);
        return;
    case Qt::Key_PageUp:
        step(false, true);
        return;
    case Qt::Key_PageDown:
        step(true, true);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        Validate();
        return; // swallowed: no default button fires
    case Qt::Key_Plus:
        // Keypad plus drops the sign; main-row plus falls through to the filter below and is
        // dropped as a non-digit.
        if (e->modifiers() & Qt::KeypadModifier) {
            AbsoluteValue();
            return;
        }
        break;
    default:
        break;
    }
    // Copy works even when editing is disabled or the edit is read-only.
    if (e == QKeySequence::Copy) {
        QLineEdit::keyPressEvent(e);
        return;
    }
    if (e == QKeySequence::Paste || e == QKeySequence::Cut) {
        if (editorEnabled_ && !isReadOnly()) QLineEdit::keyPressEvent(e);
        return;
    }
    const QString t = e->text();
    // Ctrl+A, Ctrl+Z and other Ctrl keys not listed below end in the refusing default.
    if (ctrl) {
        // Word-wise moving and deleting are editing, not typing: let them through.
        switch (e->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            QLineEdit::keyPressEvent(e);
            return;
        default:
            return; // other control characters are refused
        }
    }
    if (t.isEmpty() || !t.at(0).isPrint()) {
        QLineEdit::keyPressEvent(e); // Backspace, Delete, navigation, Escape
        return;
    }
    const QChar ch = t.at(0);
    if (ch == QLatin1Char(',') || ch == QLatin1Char('.')) {
        // Either separator key types the locale's decimal point, e.g. a comma in a Czech locale
        // even for the keypad point.
        insert(QLocale().decimalPoint());
        return;
    }
    // Minus may be typed at any position; the filter does not check the text as a whole.
    if (ch.isDigit() || ch == QLatin1Char('-')) QLineEdit::keyPressEvent(e);
    // anything else is dropped
}

void TMyCustomNumEdit::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    // A mouse click keeps the caret where it was clicked; other focus reasons select everything
    // once the current event is handled.
    if (e->reason() != Qt::MouseFocusReason) QTimer::singleShot(0, this, [this] { selectAll(); });
}

void TMyCustomNumEdit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    // Menus and other windows taking the focus are no leaving of the edit.
    if (e->reason() == Qt::PopupFocusReason || e->reason() == Qt::ActiveWindowFocusReason || validating_)
        return;
    // validating_ blocks a second validation when Validate itself moves the focus.
    validating_ = true;
    const bool ok = Validate();
    validating_ = false;
    // The focus change that made us leave is still under way: come back after it.
    if (!ok)
        QTimer::singleShot(0, this, [this] {
            setFocus(Qt::OtherFocusReason);
            selectAll();
        });
}

void TMyCustomNumEdit::contextMenuEvent(QContextMenuEvent* e) {
    // Without editing there is no menu, and so no paste or cut through it.
    if (editorEnabled_) QLineEdit::contextMenuEvent(e);
}

void TMyCustomNumEdit::resizeEvent(QResizeEvent* e) {
    QLineEdit::resizeEvent(e);
    PlaceButtons();
}

void TMyCustomNumEdit::PlaceButtons() {
    // One pixel above the top, two pixels taller than the edit, three from the right.
    const int x = width() - kButtonWidth - 3;
    // E.g. height 23: h is 25, the up button is 12 pixels high from y -1 and the down button 13
    // from y 11.
    const int h = height() + 2;
    up_->setGeometry(x, -1, kButtonWidth, h / 2);
    down_->setGeometry(x, -1 + h / 2, kButtonWidth, h - h / 2);
    // The right margin of 15 + 3 + 2 = 20 keeps the text two pixels clear of the buttons.
    const QMargins m(0, 0, kButtonWidth + 3 + 2, 0);
    if (textMargins() != m) setTextMargins(m);
}
