/*
 * A label fills the item and carries the caption; two three-pixel widgets inside the label form
 * the top and bottom bars. An event filter on the label and both bars turns a left press followed
 * by a release inside the same widget into OnClick, selecting the item first when it is exclusive.
 * Selection, disabling and mouse entry or exit update the flags, then call ApplyColors to pick the
 * colours. Selecting an exclusive item deselects every other selected TfrmLMenuH among the
 * parent's direct children.
 */
#include "ufrm_LMenuH.h"

#include "u_UiHelpers.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>

namespace {
const QColor kNormalPanel(0, 74, 0);
const QColor kNormalCaption(193, 223, 193);
const QColor kBar(25, 103, 21);
const QColor kSelectedPanel(89, 183, 85);
const QColor kSelectedCaption(255, 255, 255);
const QColor kHotPanel(193, 223, 193);
const QColor kHotCaption(0, 74, 0);
const QColor kHotBar(89, 183, 85);
const QColor kUnfocused(0, 170, 85);

// Returns early when the widget already auto-fills with this colour, so repeated calls on hover
// cause no palette change. Auto-fill is switched on because the bars are plain widgets that would
// otherwise not paint a background.
void SetBackground(QWidget* w, const QColor& c) {
    if (w->autoFillBackground() && w->palette().color(QPalette::Window) == c) return;
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, c);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// Only the text colour changes, so auto-fill is left alone.
void SetForeground(QWidget* w, const QColor& c) {
    if (w->palette().color(QPalette::WindowText) == c) return;
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    w->setPalette(pal);
}
} // namespace

TfrmLMenuH::TfrmLMenuH(QWidget* parent) : QFrame(parent) {
    RegisterFontSubstitutes();
    setFocusPolicy(Qt::StrongFocus);
    resize(202, 79);
    Tlac = new QLabel(this);
    Tlac->setObjectName(QStringLiteral("Tlac"));
    Tlac->setTextFormat(Qt::PlainText);
    Tlac->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Tlac->setIndent(8);
    QFont f(QStringLiteral("Verdana"));
    f.setPointSize(8);
    f.setBold(true);
    Tlac->setFont(f);
    Tlac->setCursor(Qt::PointingHandCursor);
    // The bars are children of the label, so they are drawn over the label's fill.
    shpHore = new QWidget(Tlac);
    shpHore->setObjectName(QStringLiteral("shpHore"));
    shpDole = new QWidget(Tlac);
    shpDole->setObjectName(QStringLiteral("shpDole"));
    // Mouse events go to whichever child is under the pointer, never to the frame itself, so all
    // three widgets need the filter.
    for (QWidget* w : {static_cast<QWidget*>(Tlac), shpHore, shpDole})
        w->installEventFilter(this);
    LayoutChildren();
    ApplyColors(false);
}

void TfrmLMenuH::LayoutChildren() {
    Tlac->setGeometry(rect());
    shpHore->setGeometry(0, 0, width(), 3);
    shpDole->setGeometry(0, height() - 3, width(), 3);
}

QString TfrmLMenuH::Caption() const {
    return Tlac->text();
}
void TfrmLMenuH::SetCaption(const QString& text) {
    Tlac->setText(text);
}

TfrmLMenuH::TColors TfrmLMenuH::Colors() const {
    return {Tlac->palette().color(QPalette::Window), Tlac->palette().color(QPalette::WindowText),
            shpHore->palette().color(QPalette::Window), shpDole->palette().color(QPalette::Window)};
}

// Selected wins over hot: a selected, enabled item keeps its selected colours even when hotColors
// is true, and its bottom bar stays kBar. A disabled item always gets the normal colours. The top
// bar is kBar in every state.
void TfrmLMenuH::ApplyColors(bool hotColors) {
    QColor panel = kNormalPanel, caption = kNormalCaption, bottom = kBar;
    if (!disabled_ && selected_) {
        panel = kSelectedPanel;
        caption = kSelectedCaption;
    } else if (!disabled_ && hotColors) {
        panel = kHotPanel;
        caption = kHotCaption;
        bottom = kHotBar;
    }
    SetBackground(Tlac, panel);
    SetForeground(Tlac, caption);
    SetBackground(shpHore, kBar);
    SetBackground(shpDole, bottom);
}

// hot_ is cleared so a selected item does not return to hover colours. Siblings are deselected
// with Select(false), which does not walk the siblings again, so the loop cannot recurse.
void TfrmLMenuH::Select(bool on) {
    selected_ = on;
    hot_ = false;
    ApplyColors(false);
    if (on && !disabled_ && exclusive_ && parentWidget()) {
        for (QObject* o : parentWidget()->children()) {
            auto* other = qobject_cast<TfrmLMenuH*>(o);
            if (other && other != this && other->selected_) other->Select(false);
        }
    }
}

// Disabling drops the hover state; enabling keeps hot_ as it was, so the colours follow the
// current mouse state.
void TfrmLMenuH::SetDisabled(bool on) {
    disabled_ = on;
    Tlac->setCursor(on ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (on) hot_ = false;
    ApplyColors(hot_);
}

// A disabled item shows normal colours, and a selected one keeps its own. Otherwise the item turns
// hot and takes focus, so a later focus loss applies the unfocused background.
void TfrmLMenuH::enterEvent(QEnterEvent* e) {
    QFrame::enterEvent(e);
    if (disabled_) {
        ApplyColors(false);
        return;
    }
    if (selected_) return;
    hot_ = true;
    ApplyColors(true);
    if (focusPolicy() != Qt::NoFocus && isEnabled() && isVisible()) setFocus(Qt::MouseFocusReason);
    emit OnMouseEnter();
}

void TfrmLMenuH::leaveEvent(QEvent* e) {
    QFrame::leaveEvent(e);
    hot_ = false;
    ApplyColors(false);
    emit OnMouseLeave();
}

void TfrmLMenuH::focusOutEvent(QFocusEvent* e) {
    QFrame::focusOutEvent(e);
    // This colours the frame itself, which the caption label normally covers fully.
    SetBackground(this, kUnfocused); // lies behind the caption panel
}

void TfrmLMenuH::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    LayoutChildren();
}

// Accepting and consuming the left press stops Qt from passing it on to the parent, so the release
// comes back to the same watched widget. The release point is in that widget's coordinates, so
// releasing outside it gives no click. Other buttons and events pass on to QFrame.
bool TfrmLMenuH::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton) {
            me->accept();
            return true; // keeps the release here
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(event);
        auto* w = static_cast<QWidget*>(watched);
        const QPoint pos = me->position().toPoint();
        if (me->button() == Qt::LeftButton && w->rect().contains(pos)) {
            if (exclusive_) Select(true);
            emit OnClick();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}
