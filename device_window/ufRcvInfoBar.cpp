/*
 * Keeps one always-on-top tool window that reports progress while something long runs. ShowInfoBar
 * creates it on first use, swaps the picture, sets the text and caption, and forces a paint.
 * HideInfoBar closes and deletes it. g_instance is the only reference to the window; HideInfoBar
 * clears it before deleting, so the destructor's check then finds nothing to clear.
 */
#include "ufRcvInfoBar.h"

#include "u_UiHelpers.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QStyle>

namespace {
QPointer<TfRcvInfoBar> g_instance;
}

TfRcvInfoBar::TfRcvInfoBar(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
    RegisterFontSubstitutes();
    setObjectName(QStringLiteral("fRcvInfoBar"));
    setWindowTitle(QString::fromUtf8(kDefaultCaption));
    setFixedSize(380, 42);
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 5, 32, 32);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_ArrowDown).pixmap(32, 32));
    Image2 = new QLabel(this);
    Image2->setObjectName(QStringLiteral("Image2"));
    // Both pictures sit at the same spot; ShowInfoBar shows one and hides the other, starting with
    // Image1.
    Image2->setGeometry(8, 5, 32, 32);
    Image2->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    Image2->hide();
    lblCaption = new QLabel(this);
    lblCaption->setObjectName(QStringLiteral("lblCaption"));
    lblCaption->setTextFormat(Qt::PlainText);
    lblCaption->setGeometry(50, 0, 380 - 58, 42);
    lblCaption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(10);
    lblCaption->setFont(f);
}

TfRcvInfoBar::~TfRcvInfoBar() {
    if (g_instance == this) g_instance = nullptr;
}

TfRcvInfoBar* TfRcvInfoBar::Instance() {
    return g_instance.data();
}

void TfRcvInfoBar::CenterOnOwner() {
    QRect around;
    // Uses the owner's top-level window, or else the primary screen's available area. With
    // neither, the rectangle stays invalid and the window is not moved.
    if (QWidget* owner = parentWidget())
        around = owner->window()->frameGeometry();
    else if (QScreen* s = QGuiApplication::primaryScreen())
        around = s->availableGeometry();
    if (around.isValid()) move(around.center() - QPoint(width() / 2, height() / 2));
}

void TfRcvInfoBar::ShowInfoBar(const QString& text, QWidget* owner, int icon, const QString& caption) {
    if (!g_instance) {
        // The owner matters only when the window is created; later calls keep the first owner and
        // position.
        g_instance = new TfRcvInfoBar(owner);
        g_instance->CenterOnOwner();
    }
    TfRcvInfoBar* bar = g_instance.data();
    if (icon == 0) {
        bar->Image1->show();
        bar->Image2->hide();
    } else if (icon == 1) {
        bar->Image1->hide();
        bar->Image2->show();
    }
    bar->lblCaption->setText(text);
    bar->setWindowTitle(caption);
    if (bar->isHidden()) bar->show();
    // repaint paints at once instead of waiting for an event loop that the long load would keep
    // busy.
    bar->repaint();
    // Let the window appear and paint; user input waits until the load is done.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfRcvInfoBar::HideInfoBar() {
    TfRcvInfoBar* bar = g_instance.data();
    if (!bar) return;
    // Cleared before the delete, so Instance never returns a window that is being destroyed.
    g_instance = nullptr;
    bar->close();
    delete bar;
}
