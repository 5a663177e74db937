#pragma once
// The green button frame of the program's windows: a flat button over a dark
// green field with a lighter two-pixel outline.

#include <QFrame>
#include <QIcon>
#include <QString>

class QMenu;
class TFlatButton;

class TfrmTlac : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
    Q_PROPERTY(QString Hint READ Hint WRITE SetHint)
public:
    explicit TfrmTlac(QWidget* parent = nullptr);

    static const QColor kColor, kOutline, kTextColor;

    // The flat button: users set its caption, hint, glyph, popup menu and click handler.
    TFlatButton* Button = nullptr;

    QString Caption() const;
    void SetCaption(const QString& text);
    QString Hint() const;
    void SetHint(const QString& text);
    void SetGlyph(const QIcon& icon);
    // Shown when the button is clicked with the right mouse button.
    void SetPopupMenu(QMenu* menu);
    QMenu* PopupMenu() const { return popupMenu_; }

signals:
    void Click();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QMenu* popupMenu_ = nullptr;
};
