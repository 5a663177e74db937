#pragma once
// The profile information window: name, description, connection and file of
// the profile a device window was opened from, in fields the user can copy
// from. One at a time; closing frees it.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QFrame;

class TfRInfo : public QDialog {
    Q_OBJECT
public:
    // The one window, or nullptr.
    static TfRInfo* Instance();

    QLabel* Image1 = nullptr;
    QLabel* lblCaption = nullptr;
    QLineEdit* lblDesc = nullptr;
    QLineEdit* lblConn = nullptr;
    QLineEdit* lblFile = nullptr;
    QFrame* Panel1 = nullptr;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    friend void ShowProfileInfo(const QString&, const QString&, const QString&, const QString&);
    TfRInfo();
    ~TfRInfo() override;
    // The texts stretch with the window.
    void Place();
};

// Creates the window when there is none, fills it and shows it modally.
void ShowProfileInfo(const QString& name, const QString& description, const QString& fileName,
                     const QString& connectionText);
