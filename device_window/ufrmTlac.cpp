/*
 * Paints its own green field and outline, and lays a TFlatButton over the whole frame. The
 * button's clicks are re-emitted as Click, and its context-menu request opens the popup menu when
 * one is set. Caption, hint and glyph are read from and written to the button directly.
 */
#include "ufrmTlac.h"

#include "uFlatButton.h"
#include "u_UiHelpers.h"

#include <QMenu>
#include <QPainter>

const QColor TfrmTlac::kColor(1, 111, 0);
const QColor TfrmTlac::kOutline(96, 159, 85);
const QColor TfrmTlac::kTextColor(209, 223, 209);

// Opaque painting fits because paintEvent fills every pixel. With the custom context menu policy,
// a right click reaches the lambda, which maps the button-relative point to screen coordinates for
// the popup.
TfrmTlac::TfrmTlac(QWidget* parent) : QFrame(parent) {
    RegisterFontSubstitutes();
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(143, 36);
    Button = new TFlatButton(this);
    Button->setObjectName(QStringLiteral("Button"));
    QFont f(QStringLiteral("Trebuchet MS"));
    f.setPointSize(10);
    Button->setFont(f);
    Button->SetTextColor(kTextColor);
    Button->setCursor(Qt::PointingHandCursor);
    Button->setGeometry(rect());
    Button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Button, &QAbstractButton::clicked, this, &TfrmTlac::Click);
    connect(Button, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (popupMenu_) popupMenu_->popup(Button->mapToGlobal(pos));
    });
}

QString TfrmTlac::Caption() const {
    return Button->text();
}
void TfrmTlac::SetCaption(const QString& text) {
    Button->setText(text);
}
QString TfrmTlac::Hint() const {
    return Button->toolTip();
}
void TfrmTlac::SetHint(const QString& text) {
    Button->setToolTip(text);
}

void TfrmTlac::SetGlyph(const QIcon& icon) {
    Button->setIcon(icon);
    Button->update();
}

void TfrmTlac::SetPopupMenu(QMenu* menu) {
    popupMenu_ = menu;
}

void TfrmTlac::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    // Keeps the button covering the whole frame; the comparison skips a geometry change when
    // nothing moved.
    if (Button->geometry() != rect()) Button->setGeometry(rect());
}

// Fills the field, then paints four two-pixel strips along the edges; the corners are painted
// twice with the same colour.
void TfrmTlac::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kColor);
    // The two-pixel outline along the edges; no fill of its own.
    const int w = width(), h = height();
    p.fillRect(0, 0, w, 2, kOutline);
    p.fillRect(0, h - 2, w, 2, kOutline);
    p.fillRect(0, 0, 2, h, kOutline);
    p.fillRect(w - 2, 0, 2, h, kOutline);
}
