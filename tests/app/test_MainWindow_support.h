#pragma once
// Shared pieces of the main window's tests: a temporary per-user data folder,
// an answerer for the modal boxes the commands open, and file helpers.

#include "u_CommInterface.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

// XDG_DATA_HOME and XDG_CONFIG_HOME point into a fresh folder for the test.
struct TempUserFolders {
    QTemporaryDir dir;
    QByteArray oldData = qgetenv("XDG_DATA_HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");

    TempUserFolders() {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    }
    ~TempUserFolders() {
        Restore("XDG_DATA_HOME", oldData);
        Restore("XDG_CONFIG_HOME", oldConfig);
        g_DefaultAnswerTimeout = 1000;
        g_FullTimeout = false;
        g_TrafficLog = false;
    }
    static void Restore(const char* name, const QByteArray& value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QString Data(const QString& sub = {}) const {
        return dir.filePath("data") + (sub.isEmpty() ? "" : "/" + sub);
    }
    QString Favourites(const QString& file = {}) const {
        return Data("RalvoDesk/Favorities") + (file.isEmpty() ? "" : "/" + file);
    }
};

inline void WriteBytes(const QString& file, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
    f.write(bytes);
}

inline QByteArray ReadBytes(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline QByteArray ProfileBytes(const char* connDef, const char* name) {
    QByteArray b = QByteArray("[RalvoDesk]\r\nConnDef=") + connDef + "\r\nDescription=\r\n";
    if (*name) b += QByteArray("Name=") + name + "\r\n";
    return b;
}

// Answers every modal box that opens while it lives: message boxes with
// `button`, input dialogs with `input` (cancelled when it is null). It keeps
// what each box said.
class BoxAnswerer {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok, const char* input = nullptr)
        : button_(button), input_(input) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
        timer_.start();
    }
    QStringList texts, captions;
    // Called with any other modal window before it is closed.
    std::function<void(QWidget*)> inspect;

private:
    void Answer() {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            texts << box->text();
            captions << box->windowTitle();
            if (QAbstractButton* b = box->button(button_))
                b->click();
            else
                box->reject();
        } else if (auto* in = qobject_cast<QInputDialog*>(w)) {
            texts << in->labelText();
            captions << in->windowTitle();
            if (input_) {
                in->setTextValue(QString::fromUtf8(input_));
                in->accept();
            } else {
                in->reject();
            }
        } else if (w) {
            captions << w->windowTitle();
            if (inspect) inspect(w);
            w->close();
        }
    }
    QMessageBox::StandardButton button_;
    const char* input_;
    QTimer timer_;
};
