#pragma once
// The FTDI transport's settings dialog: shows the line speed and lets the user
// change it.

#include <QDialog>
#include <QString>
#include <cstdint>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QWidget;

class TfFTDIdialog : public QDialog {
    Q_OBJECT
public:
    explicit TfFTDIdialog(QWidget* owner = nullptr);

    // Modal entry point: true when confirmed with OK, and rate then holds the new speed.
    static bool EditBaudRate(QWidget* owner, const QString& caption, uint32_t& rate);

    void SetBaudRate(uint32_t rate);
    // The speed typed or chosen; 0 when the text is not a positive number.
    uint32_t BaudRate() const;

private:
    void TextChanged();

    QGroupBox* GroupBox1;
    QLabel* lblBaudRate;
    QComboBox* cbBaudRate;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
};

// Shows a transport's message to the user: a message box on the GUI thread,
// a log line elsewhere.
void FTDIShowMessageBox(const QString& text);
