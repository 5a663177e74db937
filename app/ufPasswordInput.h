#pragma once
// The password prompt: one window per prompt, the entry shown as '*'.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class TfPasswordInput : public QDialog {
    Q_OBJECT
public:
    explicit TfPasswordInput(QWidget* owner = nullptr);

    QLabel* Image1 = nullptr;
    QLabel* lblTitle = nullptr;
    QLineEdit* txtPwd = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
};

// Password edits show '*' for each character, whatever the style's own bullet.
void UseStarEcho(QLineEdit* edit);

// Shows the prompt with `text` pre-filled (and selected); true when the user
// pressed OK, `text` then holds the entry. maxLength 0 means no limit.
bool InputPassword(const QString& caption, const QString& prompt, int maxLength, QString& text,
                   QWidget* owner = nullptr);
// Asks until the entry equals `expected`, the user cancels, or `attempts`
// wrong entries were made (0: no limit). Each wrong entry shows `failMessage`
// (when not empty) as a warning captioned "Nesprávné heslo". True, with `text`
// := the entry, only for the expected entry.
bool InputPasswordChecked(const QString& caption, const QString& prompt, const QString& failMessage,
                          int attempts, const QString& expected, int maxLength, QString& text,
                          QWidget* owner = nullptr);
