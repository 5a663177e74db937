#include "BubleMsg.h"

#include <QApplication>
#include <QBitmap>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <cmath>

namespace {

TfBubleMsg* gBubble = nullptr;

// Design size and the distances of the bottom-anchored parts from the bottom edge.
constexpr int kDesignWidth = 270;
constexpr int kDesignHeight = 113;
constexpr int kBlockBottomGap = kDesignHeight - 83;       // shpBlock 0,0 270x83
constexpr int kTextBottomGap = kDesignHeight - (32 + 41); // lblText 8,32 255x41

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

TfBubleMsg::TfBubleMsg(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("fBubleMsg"));
    setAttribute(Qt::WA_ShowWithoutActivating, false);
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
    shpBub1 = FromBottom(width() - (kDesignWidth - 198), 74, 41, 25, h);
    shpBub2 = FromBottom(198, 90, 25, 17, h);
    shpBub3 = FromBottom(198, 104, 14, 9, h);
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

    if (anchor) {
        const QPoint topLeft = anchor->mapToGlobal(QPoint(0, 0));
        const int x = (topLeft.x() + topLeft.x() + anchor->width()) / 2;
        const int y = topLeft.y();
        move(x - (shpBub3.left() + shpBub3.width() / 2), y - (shpBub3.top() + shpBub3.height() / 2));
    }
    update();
    show();
    raise();
    activateWindow();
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
