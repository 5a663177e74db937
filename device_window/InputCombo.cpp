/*
 * Builds a fixed-size dialog with a prompt, an editable combo box and OK/Storno buttons. In
 * integer mode OK refuses text that is not a decimal integer. InputIntegerCombo fills the list,
 * preselects the current value, runs the dialog modally and writes the parsed result back only
 * when the user accepts.
 */
#include "InputCombo.h"

#include "u_UiHelpers.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace {
void CenterOn(QWidget* dialog, QWidget* owner) {
    // Centres on the owner's frame, or else on the dialog's screen work area; with neither, the
    // dialog stays where it is.
    const QRect area =
        owner ? owner->frameGeometry() : (dialog->screen() ? dialog->screen()->availableGeometry() : QRect());
    if (area.isValid()) dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
}
} // namespace

TfInputCombo::TfInputCombo(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("fInputCombo"));
    setFixedSize(337, 115);
    lblPrompt = new QLabel(this);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    lblPrompt->setGeometry(16, 8, 305, 26);
    lblPrompt->setWordWrap(true);
    lblPrompt->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    cbText = new QComboBox(this);
    cbText->setObjectName(QStringLiteral("cbText"));
    cbText->setGeometry(16, 40, 305, 23);
    cbText->setEditable(true);
    // NoInsert keeps typed text out of the suggestion list.
    cbText->setInsertPolicy(QComboBox::NoInsert);
    lblPrompt->setBuddy(cbText);
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setGeometry(89, 78, 75, 25);
    cmdOK->setDefault(true);
    cmdStorno = new QPushButton(QStringLiteral("Storno"), this);
    cmdStorno->setObjectName(QStringLiteral("cmdStorno"));
    cmdStorno->setGeometry(172, 78, 75, 25);
    connect(cmdOK, &QPushButton::clicked, this, &TfInputCombo::cmdOKClick);
    connect(cmdStorno, &QPushButton::clicked, this, &TfInputCombo::cmdStornoClick);
}

bool TfInputCombo::ParseInteger(const QString& text, int& value) {
    bool ok = false;
    // Base 10 only, so "0x10" and "12.5" fail, and so does a number outside the int range.
    const int v = text.trimmed().toInt(&ok, 10);
    if (ok) value = v;
    return ok;
}

void TfInputCombo::cmdOKClick() {
    int v = 0;
    // Text mode accepts anything; after the warning the dialog stays open for a correction.
    if (IntegerMode && !ParseInteger(cbText->currentText(), v)) {
        MsgBox(cbText->currentText() + QStringLiteral(" není celé číslo"), mbOk | mbIconWarning, QString(),
               this);
        return;
    }
    Accepted = true;
    accept();
}

void TfInputCombo::cmdStornoClick() {
    Accepted = false;
    reject();
}

bool InputIntegerCombo(const QString& caption, const QString& prompt, bool listOnly, int& value,
                       const QList<int>& values) {
    TfInputCombo dlg(nullptr);
    dlg.setWindowTitle(caption);
    dlg.lblPrompt->setText(prompt);
    for (int v : values)
        dlg.cbText->addItem(QString::number(v));
    dlg.IntegerMode = true;
    dlg.cbText->setEditable(!listOnly);
    const QString text = QString::number(value);
    const int at = dlg.cbText->findText(text);
    // A list-only choice without the value in it starts empty.
    dlg.cbText->setCurrentIndex(at);
    // In editable mode the value shows even when it is not in the list, e.g. 7 with suggestions 1,
    // 2, 5. It is selected, so typing replaces it.
    if (dlg.cbText->isEditable()) {
        dlg.cbText->setEditText(text);
        dlg.cbText->lineEdit()->selectAll();
    }
    CenterOn(&dlg, QApplication::activeWindow());
    dlg.cbText->setFocus();
    dlg.exec();
    int v = 0;
    // The text is parsed again because the user may have changed it; Storno or closing the window
    // leaves value untouched.
    if (dlg.Accepted && TfInputCombo::ParseInteger(dlg.cbText->currentText(), v)) value = v;
    return dlg.Accepted;
}
