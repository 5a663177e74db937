/*
 * Paints the whole button itself: a translucent dark fill while pressed, a thin light outline
 * while the mouse is over it with hot-tracking on, then the icon and caption, moved one pixel down
 * and right when pressed. Hover comes from enter and leave events, not Qt's hover attribute.
 */
#include "uFlatButton.h"

#include <QPainter>

TFlatButton::TFlatButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Clicking the button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover, false);
}

void TFlatButton::SetTextColor(const QColor& c) {
    if (c == textColor_) return;
    textColor_ = c;
    update();
}

QSize TFlatButton::sizeHint() const {
    const QFontMetrics fm(font());
    int w = fm.horizontalAdvance(text()) + 8;
    if (!icon().isNull()) w += iconSize().width() + 4;
    // Caption width plus 8, plus icon width and 4 with an icon; height is the taller of text and
    // icon plus 6.
    return {w, std::max(fm.height(), icon().isNull() ? 0 : iconSize().height()) + 6};
}

void TFlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    if (isDown())
        p.fillRect(r, QColor(0, 0, 0, 48));
    else if (hot_ && hotTrack_ && isEnabled()) {
        p.setPen(QColor(255, 255, 255, 90));
        // Shrinking by one pixel keeps the right and bottom outline inside the widget.
        p.drawRect(r.adjusted(0, 0, -1, -1));
    }
    const int shift = isDown() ? 1 : 0;
    QRect content = r.translated(shift, shift);
    const QString caption = text();
    if (!icon().isNull()) {
        const QSize is = iconSize();
        const QFontMetrics fm(font());
        const int tw = caption.isEmpty() ? 0 : fm.horizontalAdvance(caption) + 4;
        // Icon and caption are centred as one block: width 100, icon 16 and caption 40 + 4 give x
        // = 20.
        const int x = content.left() + std::max(0, (content.width() - is.width() - tw) / 2);
        const int y = content.top() + (content.height() - is.height()) / 2;
        icon().paint(&p, QRect(QPoint(x, y), is), Qt::AlignCenter,
                     isEnabled() ? QIcon::Normal : QIcon::Disabled);
        content.setLeft(x + is.width() + 4);
        if (caption.isEmpty()) return;
        p.setPen(isEnabled() ? textColor_ : textColor_.darker(150));
        p.setFont(font());
        p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
        return;
    }
    if (caption.isEmpty()) return;
    p.setPen(isEnabled() ? textColor_ : textColor_.darker(150));
    p.setFont(font());
    p.drawText(content, Qt::AlignCenter | Qt::TextSingleLine, caption);
}

void TFlatButton::enterEvent(QEnterEvent* e) {
    hot_ = true;
    if (hotTrack_) update();
    QAbstractButton::enterEvent(e);
}

void TFlatButton::leaveEvent(QEvent* e) {
    hot_ = false;
    if (hotTrack_) update();
    QAbstractButton::leaveEvent(e);
}
