#pragma once
// A small dialog that asks for one integer with an editable list of suggestions.

#include <QDialog>
#include <QList>
#include <QString>

class QComboBox;
class QLabel;
class QPushButton;

class TfInputCombo : public QDialog {
    Q_OBJECT
public:
    explicit TfInputCombo(QWidget* owner = nullptr);

    QLabel* lblPrompt = nullptr;
    QComboBox* cbText = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdStorno = nullptr;

    bool Accepted = false;
    bool IntegerMode = false;

    // The integer a text holds (blanks around it allowed); false when none.
    static bool ParseInteger(const QString& text, int& value);

private:
    void cmdOKClick();
    void cmdStornoClick();
};

// Shows the dialog; when the user accepts an integer, `value` takes it.
// The result tells whether the user accepted.
bool InputIntegerCombo(const QString& caption, const QString& prompt, bool listOnly, int& value,
                       const QList<int>& values);
