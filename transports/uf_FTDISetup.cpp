/*
 * Provides the FTDI speed dialog and the message hook used by the transports. EditBaudRate builds
 * a modal TfFTDIdialog, seeds it with SetBaudRate and reads BaudRate back only on OK; every text
 * change re-checks whether OK may be pressed. FTDIShowMessageBox shows a warning box when it can
 * and otherwise writes the text to the lcLink log.
 */
#include "uf_FTDISetup.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QThread>
#include <QVBoxLayout>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {
const uint32_t kRates[] = {300,   600,   1200,  2400,   4800,   9600,   14400,  19200,
                           38400, 57600, 76800, 115200, 230400, 460800, 921600, 3000000};
} // namespace

TfFTDIdialog::TfFTDIdialog(QWidget* owner)
    : QDialog(owner,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("fFTDIdialog"));
    setWindowTitle(QStringLiteral("Configuration"));

    GroupBox1 = new QGroupBox(QStringLiteral(" Baud rate "), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    lblBaudRate = new QLabel(QStringLiteral("Baud rate:"), GroupBox1);
    lblBaudRate->setObjectName(QStringLiteral("lblBaudRate"));
    cbBaudRate = new QComboBox(GroupBox1);
    cbBaudRate->setObjectName(QStringLiteral("cbBaudRate"));
    cbBaudRate->setEditable(true);
    // NoInsert keeps a typed speed out of the list, so the list stays the fixed set of rates.
    cbBaudRate->setInsertPolicy(QComboBox::NoInsert);
    for (uint32_t r : kRates)
        cbBaudRate->addItem(QString::number(r));
    cbBaudRate->lineEdit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,9}")), cbBaudRate));
    auto* groupLayout = new QHBoxLayout(GroupBox1);
    groupLayout->addWidget(lblBaudRate);
    groupLayout->addWidget(cbBaudRate, 1);

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    auto* bar = new QHBoxLayout;
    bar->addStretch();
    bar->addWidget(cmdOK);
    bar->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(GroupBox1);
    layout->addLayout(bar);

    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbBaudRate, &QComboBox::currentTextChanged, this, &TfFTDIdialog::TextChanged);
}

void TfFTDIdialog::SetBaudRate(uint32_t rate) {
    lblBaudRate->setText(QString::number(rate));
    cbBaudRate->setCurrentText(QString::number(rate));
    // Run directly so the OK state is right even when the text did not change and no signal fired.
    TextChanged();
}

uint32_t TfFTDIdialog::BaudRate() const {
    bool ok = false;
    const uint32_t rate = cbBaudRate->currentText().toUInt(&ok);
    // Empty or unreadable text gives 0, which the callers treat as no valid rate.
    return ok ? rate : 0;
}

void TfFTDIdialog::TextChanged() {
    cmdOK->setEnabled(BaudRate() > 0);
}

bool TfFTDIdialog::EditBaudRate(QWidget* owner, const QString& caption, uint32_t& rate) {
    TfFTDIdialog dialog(owner ? owner : QApplication::activeWindow());
    // An empty caption keeps the title set in the constructor.
    if (!caption.isEmpty()) dialog.setWindowTitle(caption);
    dialog.SetBaudRate(rate);
    // A rate of 0 counts as cancelled, so rate is written only with a positive value.
    if (dialog.exec() != QDialog::Accepted || dialog.BaudRate() == 0) return false;
    rate = dialog.BaudRate();
    dialog.lblBaudRate->setText(QString::number(rate));
    return true;
}

void FTDIShowMessageBox(const QString& text) {
    // The cast fails when the program runs on a plain QCoreApplication, as a program without
    // widgets does.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Message boxes may only be shown on the GUI thread, so other threads and widget-less programs
    // log instead.
    if (!app || QThread::currentThread() != app->thread()) {
        qCWarning(lcLink) << "FTDI:" << text;
        return;
    }
    QMessageBox::warning(QApplication::activeWindow(), QApplication::applicationDisplayName(), text);
}
