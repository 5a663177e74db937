#pragma once
// Shared pieces of the app tests: temporary XDG folders and a script that
// drives the modal dialogs a call opens, one step per dialog.

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at fresh temporary folders for
// the lifetime of the object and restores them afterwards.
class TTempXdg {
public:
    TTempXdg() : oldData_(qgetenv("XDG_DATA_HOME")), oldConfig_(qgetenv("XDG_CONFIG_HOME")) {
        QDir(dir_.path()).mkpath(QStringLiteral("data"));
        QDir(dir_.path()).mkpath(QStringLiteral("config"));
        qputenv("XDG_DATA_HOME", Data().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", Config().toLocal8Bit());
    }
    ~TTempXdg() {
        qputenv("XDG_DATA_HOME", oldData_);
        qputenv("XDG_CONFIG_HOME", oldConfig_);
    }
    QString Data() const { return dir_.path() + QStringLiteral("/data"); }
    QString Config() const { return dir_.path() + QStringLiteral("/config"); }
    QString SettingsFile() const { return Data() + QStringLiteral("/RalvoDesk/RConfig.xml"); }

private:
    QTemporaryDir dir_;
    QByteArray oldData_, oldConfig_;
};

// What a step saw of a dialog.
struct TSeenDialog {
    QString Kind; // "box" for message boxes, else the dialog's class name
    QString Title;
    QString Text; // a message box's text or a password prompt's label
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

// Runs each step on the next modal widget that appears. A dialog still open
// after all steps, or a step that waits too long, is rejected so that the
// test ends instead of hanging; such a run fails the test.
class TModalScript : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    explicit TModalScript(QList<Step> steps) : steps_(std::move(steps)) {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
        clock_.start();
        timer_.start();
    }
    ~TModalScript() override {
        EXPECT_TRUE(steps_.isEmpty()) << steps_.size() << " dialog(s) never appeared";
    }

    QList<TSeenDialog> Seen;
    bool Overran = false;

private:
    void Tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (w && !w->property("scripted").toBool()) {
            w->setProperty("scripted", true);
            Record(w);
            clock_.restart();
            if (steps_.isEmpty()) {
                Overran = true;
                ADD_FAILURE() << "unexpected dialog " << w->windowTitle().toStdString();
                QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
                return;
            }
            // Run outside this timer's handler: a step may open a nested modal
            // loop, and the timer must keep ticking inside it.
            Step step = steps_.takeFirst();
            QPointer<QWidget> target(w);
            QMetaObject::invokeMethod(
                this,
                [step, target] {
                    if (target) step(target);
                },
                Qt::QueuedConnection);
            return;
        }
        if (clock_.elapsed() > 10000) {
            clock_.restart();
            if (w) {
                ADD_FAILURE() << "dialog left open: " << w->windowTitle().toStdString();
                QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
            } else if (!steps_.isEmpty()) {
                timer_.stop();
            }
        }
    }
    void Record(QWidget* w) {
        TSeenDialog s;
        s.Title = w->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            s.Kind = QStringLiteral("box");
            s.Text = box->text();
            s.Icon = box->icon();
        } else {
            s.Kind = QString::fromLatin1(w->metaObject()->className());
            if (auto* l = w->findChild<QLabel*>(QStringLiteral("lblTitle"))) s.Text = l->text();
        }
        Seen << s;
    }

    QList<Step> steps_;
    QTimer timer_;
    QElapsedTimer clock_;
};

// Types `text` into `w` key by key; characters without a key of their own
// (Czech letters) arrive as key events carrying the text, as from an input method.
inline QByteArray ReadAll(const QString& fileName) {
    QFile f(fileName);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void WriteAll(const QString& fileName, const QByteArray& data) {
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QFile f(fileName);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

inline void TypeText(QWidget* w, const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 128) {
            QTest::keyClicks(w, QString(c));
        } else {
            QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
}

// Clicks a check box on its box, where a user aims (its middle may be empty space).
inline void ClickCheck(QWidget* check) {
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));
}

// Typical steps.
inline TModalScript::Step TypeAndConfirm(const QString& text) {
    return [text](QWidget* w) {
        auto* edit = w->findChild<QLineEdit*>(QStringLiteral("txtPwd"));
        ASSERT_NE(edit, nullptr);
        // The pre-filled entry is selected: typing replaces it.
        TypeText(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    };
}
inline TModalScript::Step CancelDialog() {
    return [](QWidget* w) {
        if (auto* b = w->findChild<QPushButton*>(QStringLiteral("cmdCancel")))
            QTest::mouseClick(b, Qt::LeftButton);
        else
            QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
    };
}
// Answers a question box with one of its buttons.
inline TModalScript::Step AnswerBox(QMessageBox::StandardButton button) {
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    };
}
inline TModalScript::Step CloseBox() {
    return [](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    };
}

// Closes the first window of type W under `owner` that shows, once, the way a
// user closes it (a close request from the window manager). Its timer ticks
// whenever events are processed, so a window shown during a wait is closed
// while that wait runs.
template <class W> class TCloseWhenShown : public QObject {
public:
    explicit TCloseWhenShown(QWidget* owner) : owner_(owner) {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (!owner_) return;
            for (W* w : owner_->template findChildren<W*>()) {
                if (!w->isVisible() || !w->windowHandle()) continue;
                timer_.stop();
                ++Closed;
                QCloseEvent e;
                QCoreApplication::sendEvent(w->windowHandle(), &e);
                return;
            }
        });
        timer_.start();
    }
    int Closed = 0;

private:
    QPointer<QWidget> owner_;
    QTimer timer_;
};
