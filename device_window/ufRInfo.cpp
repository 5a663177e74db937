/*
 * Shows a modal profile-information window, with at most one open at a time. ShowProfileInfo
 * creates the window, fills its caption and three read-only fields, and runs exec. Through
 * g_instance a second call only refreshes the texts of the window already open. Escape, Return and
 * Enter close it from the dialog itself and, through the event filter, from the fields and the
 * focus holder. Closing deletes the window because of WA_DeleteOnClose, and its destructor clears
 * g_instance.
 */
#include "ufRInfo.h"

#include "u_Pictures.h"
#include "u_UiHelpers.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <algorithm>

namespace {
// A QPointer, so it turns null by itself once the window is deleted.
QPointer<TfRInfo> g_instance;

const QColor kBackground(25, 103, 21);
const QColor kText(209, 223, 209);
constexpr int kTextLeft = 140;
constexpr int kRightMargin = 10;

// The three keys that close the window, whichever of its widgets has the focus.
bool IsCloseKey(const QKeyEvent* k) {
    return k->key() == Qt::Key_Escape || k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
}
} // namespace

TfRInfo* TfRInfo::Instance() {
    return g_instance.data();
}

TfRInfo::TfRInfo()
    : QDialog(nullptr,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    // RegisterFontSubstitutes can be called any number of times, so each new window calls it
    // before creating its fonts.
    RegisterFontSubstitutes();
    setObjectName(QStringLiteral("fRInfo"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Podrobnosti profilu Ralva"));
    setFixedSize(505, 140);
    // The same green background and pale text cover the window, the fields and the buttons; a
    // selection swaps the two colours.
    QPalette pal = palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        pal.setColor(role, kBackground);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(role, kText);
    pal.setColor(QPalette::Highlight, kText);
    pal.setColor(QPalette::HighlightedText, kBackground);
    setPalette(pal);
    setAutoFillBackground(true);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    // Logo centred vertically in the fixed height: (140 − 109) / 2 = 15.
    Image1->setGeometry(8, (height() - 109) / 2, 122, 109);
    Image1->setPixmap(RalvoInfoLogo());
    Image1->setScaledContents(true);

    lblCaption = new QLabel(QStringLiteral("Název Ralva"), this);
    lblCaption->setObjectName(QStringLiteral("lblCaption"));
    QFont capFont(QStringLiteral("Arial"), 12, QFont::Bold);
    lblCaption->setFont(capFont);
    lblCaption->setTextFormat(Qt::PlainText);

    // Frameless read-only line edits are used instead of labels so the text can be selected and
    // copied. The filter keeps the close keys working while one of them has the focus.
    auto makeField = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        e->setFrame(false);
        e->setReadOnly(true);
        e->setFocusPolicy(Qt::ClickFocus); // selectable with the mouse, no tab stop
        e->installEventFilter(this);
        return e;
    };
    lblDesc = makeField("lblDesc");
    lblConn = makeField("lblConn");
    lblFile = makeField("lblFile");

    // Holds the focus so that no text starts selected.
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    // One pixel in the corner, so it can take the focus without being seen.
    Panel1->setGeometry(0, 0, 1, 1);
    Panel1->setFocusPolicy(Qt::StrongFocus);
    Panel1->installEventFilter(this);
    Panel1->setFocus();
    Place();
    g_instance = this;
}

TfRInfo::~TfRInfo() {
    if (g_instance == this) g_instance = nullptr;
}

void TfRInfo::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    Place();
}

void TfRInfo::Place() {
    // Place also runs from resizeEvent, which can arrive before the fields exist; until lblFile is
    // made it does nothing.
    if (!lblFile) return;
    // With the fixed width: 505 − 140 − 10 = 355 pixels for each text, never less than 50.
    const int w = std::max(50, width() - kTextLeft - kRightMargin);
    lblCaption->setGeometry(kTextLeft, 12, w, 26);
    lblDesc->setGeometry(kTextLeft, 48, w, 20);
    lblConn->setGeometry(kTextLeft, 76, w, 20);
    lblFile->setGeometry(kTextLeft, 104, w, 20);
}

void TfRInfo::keyPressEvent(QKeyEvent* e) {
    if (IsCloseKey(e)) {
        close();
        return;
    }
    QDialog::keyPressEvent(e);
}

bool TfRInfo::eventFilter(QObject* watched, QEvent* e) {
    // The window sees the keys before its controls do.
    if (e->type() == QEvent::KeyPress && IsCloseKey(static_cast<QKeyEvent*>(e))) {
        close();
        // Returning true consumes the key, so the field never sees it.
        return true;
    }
    return QDialog::eventFilter(watched, e);
}

void ShowProfileInfo(const QString& name, const QString& description, const QString& fileName,
                     const QString& connectionText) {
    TfRInfo* w = TfRInfo::Instance();
    const bool created = !w;
    if (created) w = new TfRInfo();
    w->lblCaption->setText(name);
    w->lblDesc->setText(description);
    w->lblConn->setText(connectionText);
    w->lblFile->setText(fileName);
    // The cursor goes to the start so a long text shows its beginning rather than its end.
    for (QLineEdit* e : {w->lblDesc, w->lblConn, w->lblFile})
        e->setCursorPosition(0);
    if (!created) {
        // Already on screen (asked again from inside its own modal loop): new values only.
        w->raise();
        w->activateWindow();
        return;
    }
    // Centred over the active window, or else on the available area of the window's screen.
    if (QWidget* owner = QApplication::activeWindow())
        w->move(owner->frameGeometry().center() - QPoint(w->width() / 2, w->height() / 2));
    else if (QScreen* s = w->screen())
        w->move(s->availableGeometry().center() - QPoint(w->width() / 2, w->height() / 2));
    w->exec(); // closing frees the window
}
