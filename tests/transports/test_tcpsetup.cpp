// The TCP/UDP settings dialog, off-screen: what the user sees and what the
// caller gets back.

#include "uf_TCPSetup.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Looks up a descendant of the dialog by object name and type. A failed lookup records a non-fatal
// test failure tagged with the name, and the pointer is still returned to the caller.
template <class W> W* Child(QWidget* dlg, const char* name) {
    W* w = dlg->findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Types text the way a user does, key by key, so that validators apply.
void TypeInto(QWidget* w, const QString& text, bool replace = true) {
    // Focus comes first, so the key events below reach this widget the way a user's typing would.
    w->setFocus();
    if (replace) {
        // Ctrl+A selects the whole content and Delete removes it, so with replace set the typed
        // text overwrites instead of appending. With replace false, the characters go in at the
        // cursor.
        QKeyEvent all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
        QApplication::sendEvent(w, &all);
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(w, &del);
    }
    for (QChar c : text) {
        // The key code is 0 and the character travels as the event text. The editor inserts that
        // text, and its validator judges each character on its own: a character that would make
        // the content invalid is dropped while the earlier ones stay.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

// This is the spin box's own embedded line editor. Typing into it runs the spin box's range checks
// the way keyboard input does.
QLineEdit* SpinEditor(QSpinBox* s) {
    return s->findChild<QLineEdit*>();
}

// Each Form builds a fresh dialog and resolves every widget the tests touch. Members are
// initialised in declaration order, so dlg exists before the lookups that take its address.
struct Form {
    TfTCPIPDialog dlg;
    QTabWidget* pcPage = Child<QTabWidget>(&dlg, "pcPage");
    QLineEdit* txtHost = Child<QLineEdit>(&dlg, "txtHost");
    QSpinBox* sePort = Child<QSpinBox>(&dlg, "sePort");
    QSpinBox* seListenPort = Child<QSpinBox>(&dlg, "seListenPort");
    QCheckBox* chLocalPort = Child<QCheckBox>(&dlg, "chLocalPort");
    QPushButton* cmdOK = Child<QPushButton>(&dlg, "cmdOK");
    QPushButton* cmdCancel = Child<QPushButton>(&dlg, "cmdCancel");
    QPushButton* cmdAply = Child<QPushButton>(&dlg, "cmdAply");
};

} // namespace

// Before any Prepare call the dialog shows its defaults: the Configuration title, a hidden
// automatic-local-port box and a disabled Apply button.
TEST(TCPSetupDialog, ShowsItsTextsAndTheRemoteOnlyForm) {
    Form f;
    EXPECT_EQ(f.dlg.windowTitle(), "Configuration");
    EXPECT_TRUE(f.chLocalPort->isHidden());
    EXPECT_FALSE(f.cmdAply->isEnabled());

    // The remote-only preparation takes the title, host and port from its arguments. Apply stays
    // disabled because nothing has been edited yet.
    f.dlg.PrepareRemote(QStringLiteral("Nastavení TCP"), QStringLiteral("192.0.2.7"), 10001);
    f.dlg.show();
    EXPECT_EQ(f.dlg.windowTitle(), "Nastavení TCP");
    EXPECT_EQ(f.txtHost->text(), "192.0.2.7");
    EXPECT_EQ(f.sePort->value(), 10001);
    EXPECT_FALSE(f.cmdAply->isEnabled());
    EXPECT_TRUE(f.pcPage->isTabVisible(0));
    // Tab 1 still exists and keeps its text; it is only hidden. Indices 0 and 1 therefore mean the
    // same tabs in both forms.
    EXPECT_FALSE(f.pcPage->isTabVisible(1)); // no local page for TCP
    EXPECT_EQ(f.pcPage->tabText(0), "Remote");
    EXPECT_EQ(f.pcPage->tabText(1), "Local");
    EXPECT_EQ(Child<QGroupBox>(&f.dlg, "grpHost")->title(), "Host IP");
    EXPECT_EQ(Child<QGroupBox>(&f.dlg, "grpPort")->title(), "Port");
    EXPECT_EQ(Child<QGroupBox>(&f.dlg, "grpLocalPort")->title(), "Local port");
    EXPECT_EQ(f.chLocalPort->text(), "Automatic local port");
    EXPECT_EQ(f.cmdOK->text(), "OK");
    EXPECT_EQ(f.cmdCancel->text(), "Cancel");
    EXPECT_EQ(f.cmdAply->text(), "Apply");

    // The edit enables Apply. OK then accepts the dialog, which reports confirmation along with
    // the edited host and the unchanged port.
    TypeInto(f.txtHost, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(f.cmdAply->isEnabled());
    f.cmdOK->click();
    EXPECT_EQ(f.dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(f.dlg.Confirmed());
    EXPECT_EQ(f.dlg.Host(), "127.0.0.1");
    EXPECT_EQ(f.dlg.Port(), 10001);
}

// Three fresh dialogs check that the automatic checkbox mirrors a local port of 0, and that the
// checkbox state, not the spin box value, decides what LocalPort returns.
TEST(TCPSetupDialog, AutomaticLocalPortFollowsZero) {
    {
        Form f;
        // With local port 0 the box starts checked and the local spin box disabled. The Local tab
        // becomes visible while Remote stays the current tab.
        f.dlg.PrepareRemoteLocal(QStringLiteral("Nastavení UDP"), QStringLiteral("127.0.0.1"), 0, 10001);
        f.dlg.show();
        EXPECT_EQ(f.pcPage->currentIndex(), 0);
        EXPECT_TRUE(f.pcPage->isTabVisible(1));
        EXPECT_FALSE(f.chLocalPort->isHidden());
        EXPECT_TRUE(f.chLocalPort->isChecked());
        EXPECT_FALSE(f.seListenPort->isEnabled());
        EXPECT_FALSE(f.cmdAply->isEnabled());
        f.cmdOK->click();
        EXPECT_EQ(f.dlg.LocalPort(), 0);
    }
    {
        Form f;
        // With local port 5000 the box starts unchecked and the field enabled. Checking it
        // disables the field, and OK then reports 0 although the field still holds 5000.
        f.dlg.PrepareRemoteLocal(QStringLiteral("Nastavení UDP"), QStringLiteral("127.0.0.1"), 5000, 10001);
        EXPECT_FALSE(f.chLocalPort->isChecked());
        EXPECT_TRUE(f.seListenPort->isEnabled());
        f.chLocalPort->click();
        EXPECT_FALSE(f.seListenPort->isEnabled());
        f.cmdOK->click();
        EXPECT_EQ(f.dlg.LocalPort(), 0); // automatic wins over the field's 5000
        EXPECT_EQ(f.dlg.Port(), 10001);
    }
    {
        Form f;
        // Unchecking from the automatic state re-enables the field. Setting 6000 counts as an
        // edit, so Apply enables and OK returns that value.
        f.dlg.PrepareRemoteLocal(QStringLiteral("Nastavení UDP"), QStringLiteral("127.0.0.1"), 0, 10001);
        f.chLocalPort->click();
        EXPECT_TRUE(f.seListenPort->isEnabled());
        f.seListenPort->setValue(6000);
        EXPECT_TRUE(f.cmdAply->isEnabled());
        f.cmdOK->click();
        EXPECT_EQ(f.dlg.LocalPort(), 6000);
    }
}

// Apply stores the current values and disables itself while the dialog stays open. Cancel
// afterwards rejects the dialog, yet Confirmed stays true and Port keeps the applied 2000, not the
// later 3000.
TEST(TCPSetupDialog, ApplyThenCancelKeepsTheAppliedValues) {
    Form f;
    f.dlg.PrepareRemoteLocal(QStringLiteral("Nastavení UDP"), QStringLiteral("127.0.0.1"), 0, 10001);
    f.dlg.show();
    f.sePort->setValue(2000);
    ASSERT_TRUE(f.cmdAply->isEnabled());
    f.cmdAply->click();
    EXPECT_FALSE(f.cmdAply->isEnabled());
    EXPECT_TRUE(f.dlg.isVisible()); // Apply keeps the dialog open
    f.sePort->setValue(3000);       // changed after Apply, then cancelled
    f.cmdCancel->click();
    EXPECT_EQ(f.dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(f.dlg.Confirmed());
    EXPECT_EQ(f.dlg.Port(), 2000);
}

// Each case is typed into the spin box editor and read back through Apply, so it checks what the
// range validation let through.
TEST(TCPSetupDialog, PortFieldsAcceptOnlyPortNumbers) {
    Form f;
    f.dlg.PrepareRemote(QStringLiteral("Nastavení TCP"), QStringLiteral("127.0.0.1"), 10001);
    f.dlg.show();
    QLineEdit* editor = SpinEditor(f.sePort);
    ASSERT_NE(editor, nullptr);
    struct Case {
        const char* typed;
        int expected;
    };
    // Worked cases: "70000" is accepted digit by digit up to 7000, and the fifth 0 would pass
    // 65535. "abc" leaves the field empty, and Apply yields the reset value 10001. "-5" loses its
    // minus sign and keeps 5.
    const Case cases[] = {
        {"70000", 7000},  // the digit that leaves the port range is refused
        {"abc", 10001},   // letters are refused; an empty field falls back
        {"-5", 5},        // no negative ports
        {"65535", 65535}, // the top of the range is fine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The value is reset before each case so the previous case cannot leak into the
        // expectation. Replace mode then clears it before typing.
        f.sePort->setValue(10001);
        TypeInto(editor, QString::fromLatin1(c.typed));
        f.cmdAply->click(); // captures what the field holds
        EXPECT_EQ(f.dlg.Port(), c.expected);
        EXPECT_LE(f.sePort->value(), 65535);
    }
}

// ShowTCPSetup and EditRemoteLocal run the dialog modally. A zero-delay single-shot timer fires
// inside that modal loop, finds the dialog as the active modal widget and drives it. Each timer
// must therefore be queued before the call it serves.
TEST(TCPSetupDialog, ModalEntryPoints) {
    // OK returns the edited values.
    QTimer::singleShot(0, [] {
        QWidget* dlg = QApplication::activeModalWidget();
        ASSERT_NE(dlg, nullptr);
        Child<QLineEdit>(dlg, "txtHost")->setText("127.0.0.9");
        Child<QSpinBox>(dlg, "sePort")->setValue(1234);
        Child<QPushButton>(dlg, "cmdOK")->click();
    });
    QString host = QStringLiteral("127.0.0.1");
    uint16_t port = 10001;
    // With true and no local port pointer, the remote-only form is used. OK writes host and port
    // back through the references and returns true.
    EXPECT_TRUE(ShowTCPSetup(nullptr, QStringLiteral("Nastavení TCP"), host, port, true));
    EXPECT_EQ(host, "127.0.0.9");
    EXPECT_EQ(port, 1234);

    // Cancel changes nothing.
    QTimer::singleShot(0, [] {
        QWidget* dlg = QApplication::activeModalWidget();
        ASSERT_NE(dlg, nullptr);
        Child<QLineEdit>(dlg, "txtHost")->setText("10.0.0.1");
        Child<QSpinBox>(dlg, "seListenPort")->setValue(99);
        Child<QPushButton>(dlg, "cmdCancel")->click();
    });
    uint16_t localPort = 0;
    // Cancel returns false and leaves host, port and the local port untouched, even though fields
    // were edited.
    EXPECT_FALSE(ShowTCPSetup(nullptr, QStringLiteral("Nastavení UDP"), host, port, false, &localPort));
    EXPECT_EQ(host, "127.0.0.9");
    EXPECT_EQ(port, 1234);
    EXPECT_EQ(localPort, 0);

    // The local form returns the local port.
    QTimer::singleShot(0, [] {
        QWidget* dlg = QApplication::activeModalWidget();
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(dlg->windowTitle(), "Nastavení UDP");
        // localPort is still 0 here, so the box starts checked. The click unchecks it, so the 4444
        // in the spin box is what OK hands back.
        Child<QCheckBox>(dlg, "chLocalPort")->click();
        Child<QSpinBox>(dlg, "seListenPort")->setValue(4444);
        Child<QPushButton>(dlg, "cmdOK")->click();
    });
    // The argument order differs from ShowTCPSetup: the local port comes before the remote port.
    EXPECT_TRUE(
        TfTCPIPDialog::EditRemoteLocal(nullptr, QStringLiteral("Nastavení UDP"), host, localPort, port));
    EXPECT_EQ(localPort, 4444);
    EXPECT_EQ(host, "127.0.0.9");
}
