/*
 * Builds the modal password prompt and the two helpers that run it. InputPassword creates one
 * TfPasswordInput per call, pre-fills it and copies the entry back only on OK.
 * InputPasswordChecked calls InputPassword in a loop, compares each entry with the expected text
 * and counts wrong entries. The prompt's edit is given a proxy style so that its echo character is
 * '*', and its padlock is painted at run time, scaled to the screen's device pixel ratio.
 */
#include "ufPasswordInput.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include "u_UiHelpers.h"

namespace {

// Answers only the password-character hint itself and passes every other hint to the base style,
// so apart from the echo glyph the edit keeps the platform's look.
class TStarEchoStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// A small padlock, drawn rather than shipped as a file.
QPixmap LockPicture() {
    // Drawing is done in 32×32 logical units. On a screen with ratio 2.0 the pixmap holds 64×64
    // pixels, and setDevicePixelRatio keeps it laid out at 32×32 so it stays sharp. Without a
    // QApplication the ratio is 1.
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pm(QSize(32, 32) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(90, 90, 90), 3.5));
    p.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    shackle.moveTo(10, 16);
    shackle.lineTo(10, 10);
    // The top of the shackle is an arc that starts at 180° and sweeps -180° across the 12-wide
    // box. It ends at x=22, where the right leg goes down to the body.
    shackle.arcTo(QRectF(10, 3, 12, 13), 180, -180);
    shackle.lineTo(22, 16);
    p.drawPath(shackle);
    QLinearGradient body(0, 14, 0, 30);
    body.setColorAt(0, QColor(250, 214, 90));
    body.setColorAt(1, QColor(196, 142, 20));
    p.setPen(QPen(QColor(120, 84, 10), 1));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(5.5, 14.5, 21, 16), 2.5, 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 50, 10));
    p.drawEllipse(QRectF(14, 19, 4, 4));
    p.drawRect(QRectF(15.2, 21, 1.6, 5));
    return pm;
}

} // namespace

void UseStarEcho(QLineEdit* edit) {
    // Each call makes a new style object, parented to the edit so that it is deleted with it.
    auto* style = new TStarEchoStyle;
    style->setParent(edit);
    edit->setStyle(style);
}

TfPasswordInput::TfPasswordInput(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("fPasswordInput"));
    // A fixed border without title-bar buttons: OK or Storno ends the prompt.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(LockPicture());
    Image1->setFixedSize(32, 32);
    lblTitle = new QLabel(QStringLiteral("Zadejte heslo :"), this);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    txtPwd = new QLineEdit(this);
    txtPwd->setObjectName(QStringLiteral("txtPwd"));
    txtPwd->setEchoMode(QLineEdit::Password);
    txtPwd->setMinimumWidth(200);
    UseStarEcho(txtPwd);
    lblTitle->setBuddy(txtPwd);
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    // OK is the default button, so Enter in the edit accepts. Storno is not auto-default, so it
    // does not take Enter when it gets focus.
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Storno"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setAutoDefault(false);

    auto* fields = new QVBoxLayout;
    fields->addWidget(lblTitle);
    fields->addWidget(txtPwd);
    auto* top = new QHBoxLayout;
    top->addWidget(Image1, 0, Qt::AlignTop);
    top->addSpacing(8);
    top->addLayout(fields, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto* main = new QVBoxLayout(this);
    main->addLayout(top);
    main->addSpacing(4);
    main->addLayout(buttons);
    // The dialog takes its layout's size hint and the user cannot resize it.
    main->setSizeConstraint(QLayout::SetFixedSize);

    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfPasswordInput::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Selecting the pre-filled text each time the prompt is shown makes typing replace it instead
    // of appending to it.
    txtPwd->selectAll();
    txtPwd->setFocus();
}

bool InputPassword(const QString& caption, const QString& prompt, int maxLength, QString& text,
                   QWidget* owner) {
    // Without an owner, the prompt is parented to the active window. The dialog lives on the stack
    // and is destroyed when the call returns.
    TfPasswordInput dlg(owner ? owner : QApplication::activeWindow());
    dlg.setWindowTitle(caption);
    dlg.lblTitle->setText(prompt);
    // A maxLength of 0 or less leaves QLineEdit's own limit in place.
    if (maxLength > 0) dlg.txtPwd->setMaxLength(maxLength);
    dlg.txtPwd->setText(text);
    if (dlg.exec() != QDialog::Accepted) return false;
    // `text` is written only on OK. On cancel the caller's value stays as it was.
    text = dlg.txtPwd->text();
    return true;
}

bool InputPasswordChecked(const QString& caption, const QString& prompt, const QString& failMessage,
                          int attempts, const QString& expected, int maxLength, QString& text,
                          QWidget* owner) {
    // Each retry pre-fills the previous wrong entry, selected, so the user can type over it.
    QString entry = text;
    for (int n = 1;; ++n) {
        if (!InputPassword(caption, prompt, maxLength, entry, owner)) return false;
        if (entry == expected) {
            text = entry;
            return true;
        }
        if (!failMessage.isEmpty())
            MsgBox(failMessage, mbOk | mbIconWarning, QStringLiteral("Nesprávné heslo"), owner);
        // n counts prompts. With attempts 0 this never matches, so the loop ends only on a match
        // or a cancel. With attempts 3, the third wrong entry shows its warning and then returns
        // false.
        if (n == attempts) return false;
    }
}
