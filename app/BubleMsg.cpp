#include "BubleMsg.h"

#include <QApplication>
#include <QBitmap>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace {

TfBubleMsg* gBubble = nullptr;

// Design size and the distances of the bottom-anchored parts from the bottom edge.
constexpr int kDesignWidth = 270;
constexpr int kDesignHeight = 113;
constexpr int kBlockBottomGap = kDesignHeight - 83;       // shpBlock 0,0 270x83
constexpr int kTextBottomGap = kDesignHeight - (32 + 41); // lblText 8,32 255x41
// The tail bubbles stand left-aligned under the point (the smallest one's
// centre) as designed; near the body's ends each keeps this far inside it.
constexpr int kDesignTailLeft = 198;
constexpr int kTailMargin = 6;

// The tail bubbles keep their design distance from the bottom edge.
QRect FromBottom(int left, int designTop, int width, int height, int windowHeight) {
    return QRect(left, windowHeight - (kDesignHeight - designTop), width, height);
}

void DrawShapes(QPainter& p, const QRect& block, const QRect (&tails)[3]) {
    const int s = std::min(block.width(), block.height());
    const qreal radius = s / 8.0;
    p.drawRoundedRect(block.adjusted(0, 0, -1, -1), radius, radius);
    for (const QRect& r : tails)
        p.drawEllipse(r.adjusted(0, 0, -1, -1));
}

} // namespace

// A tool tip window: the window manager neither activates nor places it, so the
// device window keeps the keyboard and the bubble stands where it is put.
TfBubleMsg::TfBubleMsg(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      tailX_(kDesignTailLeft + 7) {
    setObjectName(QStringLiteral("fBubleMsg"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    textColour_ = Qt::black;
    lineColour_ = Qt::black;
    fillColour_ = QColor(255, 255, 225);

    const int iconSize = 24;
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 4, iconSize, iconSize);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(iconSize, iconSize));
    Image2 = new QLabel(this);
    Image2->setObjectName(QStringLiteral("Image2"));
    Image2->setGeometry(8, 4, iconSize, iconSize);
    Image2->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(iconSize, iconSize));
    Image2->hide();

    lblTitle = new QLabel(this);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    lblTitle->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont bold = lblTitle->font();
    bold.setBold(true);
    lblTitle->setFont(bold);
    lblTitle->setGeometry(32, 11, 223, lblTitle->fontMetrics().height());

    lblText = new QLabel(this);
    lblText->setObjectName(QStringLiteral("lblText"));
    lblText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblText->setWordWrap(true);
    lblText->setGeometry(8, 32, 255, 41);

    lblTestSize = new QLabel(this);
    lblTestSize->setObjectName(QStringLiteral("lblTestSize"));
    lblTestSize->setWordWrap(false);
    lblTestSize->move(8, 32);
    lblTestSize->hide();

    resize(kDesignWidth, kDesignHeight);
    LayoutShapes();
}

TfBubleMsg::~TfBubleMsg() {
    if (gBubble == this) gBubble = nullptr;
}

void TfBubleMsg::LayoutShapes() {
    const int h = height();
    shpBlock = QRect(0, 0, width(), h - kBlockBottomGap);
    auto tailLeft = [&](int bubbleWidth) {
        return std::clamp(tailX_ - 7, kTailMargin,
                          std::max(kTailMargin, width() - bubbleWidth - kTailMargin));
    };
    shpBub1 = FromBottom(tailLeft(41), 74, 41, 25, h);
    shpBub2 = FromBottom(tailLeft(25), 90, 25, 17, h);
    shpBub3 = FromBottom(tailLeft(14), 104, 14, 9, h);
    shpLinka = QRect(8, 29, width() - 15, 1);
    lblText->setGeometry(8, 32, width() - 15, h - 32 - kTextBottomGap);

    // Only the shapes are part of the window: what lies outside them is cut away,
    // so the desktop shows through as it did through the colour key.
    QBitmap mask(size());
    mask.fill(Qt::color0);
    QPainter p(&mask);
    p.setPen(Qt::color1);
    p.setBrush(Qt::color1);
    const QRect tails[3] = {shpBub1, shpBub2, shpBub3};
    DrawShapes(p, shpBlock, tails);
    p.end();
    setMask(mask);
}

void TfBubleMsg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutShapes();
}

void TfBubleMsg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(lineColour_, 1));
    p.setBrush(fillColour_);
    const QRect tails[3] = {shpBub1, shpBub2, shpBub3};
    DrawShapes(p, shpBlock, tails);
}

void TfBubleMsg::ShowBubble(const QString& title, const QString& text, const QColor& textColour,
                            const QColor& lineColour, const QColor& fillColour, bool errorIcon,
                            QWidget* anchor) {
    textColour_ = textColour;
    lineColour_ = lineColour;
    fillColour_ = fillColour;
    for (QLabel* l : {lblTitle, lblText, lblTestSize}) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, textColour);
        l->setPalette(pal);
    }

    const QString body = text.trimmed();
    lblTitle->setText(title);
    lblText->setText(body);
    lblTestSize->setText(body);
    lblTestSize->adjustSize();

    // One more line than the single-line width needs, so that word wrapping
    // never cuts the last words off.
    const int lines =
        int(std::ceil(double(lblTestSize->width()) / double(std::max(1, lblText->width())))) + 1;
    const int newHeight = height() + lblTestSize->height() * lines - lblText->height();
    resize(width(), newHeight);
    LayoutShapes();

    Image1->setVisible(errorIcon);
    Image2->setVisible(!errorIcon);

    if (anchor) PlaceAt(anchor);
    update();
    show();
    raise();
}

void TfBubleMsg::PlaceAt(QWidget* anchor) {
    const QPoint topLeft = anchor->mapToGlobal(QPoint(0, 0));
    const QPoint point((topLeft.x() + topLeft.x() + anchor->width()) / 2, topLeft.y());

    // As designed, then shifted into the screen's free area; the tail takes up
    // the horizontal shift so that the smallest bubble stays on the point.
    const QRect bub3 = FromBottom(kDesignTailLeft, 104, 14, 9, height());
    QRect r(point - QPoint(bub3.left() + bub3.width() / 2, bub3.top() + bub3.height() / 2), size());
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = anchor->screen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        r.moveLeft(std::clamp(r.left(), area.left(), std::max(area.left(), area.right() - r.width() + 1)));
        r.moveTop(std::clamp(r.top(), area.top(), std::max(area.top(), area.bottom() - r.height() + 1)));
    }
    tailX_ = point.x() - r.left();
    LayoutShapes();
    update();
    move(r.topLeft());

    // Hidden with the window it speaks for, as a tool tip is.
    QWidget* window = anchor->window();
    if (window != anchorWindow_) {
        if (anchorWindow_) anchorWindow_->removeEventFilter(this);
        anchorWindow_ = window;
        window->installEventFilter(this);
    }
    if (!windowHandle()) create();
    if (windowHandle() && window->windowHandle()) windowHandle()->setTransientParent(window->windowHandle());
}

bool TfBubleMsg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == anchorWindow_ && hideOnDeactivate_ && isVisible() &&
        (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Hide))
        hide();
    return QWidget::eventFilter(watched, event);
}

void TfBubleMsg::SetBubbleClick(std::function<void()> handler) {
    onClick_ = std::move(handler);
}

void TfBubleMsg::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void TfBubleMsg::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    // A copy: the handler may replace itself or hide the bubble.
    if (auto handler = onClick_) handler();
}

void TfBubleMsg::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && hideOnDeactivate_ && isVisible() && !isActiveWindow())
        hide();
}

TfBubleMsg* BubleMsg() {
    return gBubble;
}

TfBubleMsg* CreateBubleMsg() {
    if (!gBubble) {
        gBubble = new TfBubleMsg;
        if (qApp) QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] { DestroyBubleMsg(); });
    }
    return gBubble;
}

void DestroyBubleMsg() {
    delete gBubble;
}
