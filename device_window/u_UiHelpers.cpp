/*
 * Small UI helpers: a message box driven by a flag word, colour blending, showing one panel among
 * its siblings, show and hide that skip redundant calls, font substitutions, and opening a file or
 * address with the desktop's handler. MsgBox splits its flags into a button set, an icon and a
 * default-button choice, then relabels the buttons through StandardButtonText.
 */
#include "u_UiHelpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFont>
#include <QUrl>
#include <QWidget>
#include <algorithm>

// Czech captions for the buttons MsgBox uses; any other button gets an empty string.
QString StandardButtonText(QMessageBox::StandardButton button) {
    switch (button) {
    case QMessageBox::Ok:
        return QStringLiteral("OK");
    case QMessageBox::Yes:
        return QStringLiteral("Ano");
    case QMessageBox::No:
        return QStringLiteral("Ne");
    case QMessageBox::Abort:
        return QStringLiteral("Přerušit");
    case QMessageBox::Retry:
        return QStringLiteral("Opakovat");
    case QMessageBox::Ignore:
        return QStringLiteral("Ignorovat");
    case QMessageBox::Cancel:
        return QStringLiteral("Storno");
    default:
        return {};
    }
}

QMessageBox::StandardButton MsgBox(const QString& text, unsigned flags, const QString& caption,
                                   QWidget* owner) {
    QMessageBox::StandardButtons buttons;
    // The low four bits pick the button set and the next four bits the icon; an unmatched value
    // gives a lone OK button or no icon.
    switch (flags & 0x0F) {
    case mbOkCancel:
        buttons = QMessageBox::Ok | QMessageBox::Cancel;
        break;
    case mbAbortRetryIgnore:
        buttons = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
        break;
    case mbYesNoCancel:
        buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        break;
    case mbYesNo:
        buttons = QMessageBox::Yes | QMessageBox::No;
        break;
    case mbRetryCancel:
        buttons = QMessageBox::Retry | QMessageBox::Cancel;
        break;
    default:
        buttons = QMessageBox::Ok;
        break;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (flags & 0xF0) {
    case mbIconError:
        icon = QMessageBox::Critical;
        break;
    case mbIconQuestion:
        icon = QMessageBox::Question;
        break;
    case mbIconWarning:
        icon = QMessageBox::Warning;
        break;
    case mbIconInformation:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    // With no owner, the box belongs to the active window, and it has no parent if no window is
    // active.
    if (!owner) owner = QApplication::activeWindow();
    QMessageBox box(icon, caption.isEmpty() ? QString::fromUtf8(kAppTitle) : caption, text, buttons, owner);
    // The default button follows the order in which the buttons were listed.
    int defIndex = (flags & mbDefButton3) ? 2 : (flags & mbDefButton2) ? 1 : 0;
    QList<QMessageBox::StandardButton> order;
    for (auto b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No, QMessageBox::Abort, QMessageBox::Retry,
                   QMessageBox::Ignore, QMessageBox::Cancel})
        if (buttons & b) order << b;
    if (defIndex < order.size()) box.setDefaultButton(order[defIndex]);
    // Czech captions whether or not Qt's own Czech translation is installed.
    for (auto b : order)
        if (QAbstractButton* button = box.button(b)) button->setText(StandardButtonText(b));
    const int r = box.exec();
    return static_cast<QMessageBox::StandardButton>(r);
}

void MsgBoxError(const QString& text, const QString& caption, QWidget* owner) {
    MsgBox(text, mbOk | mbIconError, caption, owner);
}

QColor BlendColor(const QColor& a, const QColor& b, int percent) {
    auto mix = [percent](int ca, int cb) {
        // percent is the weight of a: at 25, with red 200 in a and 0 in b, (0·75 + 200·25)/100
        // gives 50. The clamp keeps percent values outside 0..100 within a colour channel. Alpha
        // is not blended.
        return std::clamp((cb * (100 - percent) + ca * percent) / 100, 0, 255);
    };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

void ShowOnlyPanel(QWidget* panel, bool hideOthers, bool focusFirst, const QMetaObject* kind) {
    if (!panel) return;
    if (QWidget* parent = panel->parentWidget()) {
        if (hideOthers) {
            for (QObject* o : parent->children()) {
                auto* w = qobject_cast<QWidget*>(o);
                // Skips the panel itself, top-level windows and siblings already hidden; with kind
                // set, only siblings of that class are hidden.
                if (!w || w == panel || w->isWindow() || w->isHidden()) continue;
                if (kind && !w->metaObject()->inherits(kind)) continue;
                w->hide();
            }
        }
    }
    panel->show();
    if (!focusFirst) return;
    // First control inside the panel, in tab order, that takes the focus by Tab.
    QWidget* w = panel->nextInFocusChain();
    // The guard bounds the walk over the window's focus chain, and widgets outside the panel are
    // passed over.
    for (int guard = 0; w && w != panel && guard < 10000; ++guard, w = w->nextInFocusChain()) {
        if (!panel->isAncestorOf(w)) continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(panel)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
    // Fallback when no child qualifies.
    if (panel->focusPolicy() != Qt::NoFocus) panel->setFocus(Qt::OtherFocusReason);
}

void SetWidgetShown(QWidget* w, bool on) {
    if (!w) return;
    // Returns early only when the state already matches and was set explicitly, so a widget that
    // code has never shown or hidden still gets setVisible.
    if (w->isHidden() == !on && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return;
    w->setVisible(on);
}

void RegisterFontSubstitutes() {
    // The static flag makes repeat calls do nothing.
    static bool done = false;
    if (done) return;
    done = true;
    QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Trebuchet MS"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
    QFont::insertSubstitution(QStringLiteral("Arial Narrow"), QStringLiteral("Liberation Sans Narrow"));
}

bool OpenDocument(const QString& path) {
    if (path.isEmpty()) return false;
    // A path that exists is a file; anything else is taken as an address.
    const QUrl url = QFileInfo::exists(path) ? QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())
                                             : QUrl::fromUserInput(path);
    // Also false when the URL is invalid or the desktop has no handler for it.
    return url.isValid() && QDesktopServices::openUrl(url);
}
