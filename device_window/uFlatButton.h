#pragma once
// A flat button that paints only its glyph and caption over whatever lies below
// it, darker while pressed, outlined while the mouse is over it.

#include <QAbstractButton>
#include <QColor>

class TFlatButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TFlatButton(QWidget* parent = nullptr);

    void SetTextColor(const QColor& c);
    QColor TextColor() const { return textColor_; }
    // The hover outline is drawn only when set (on by default).
    void SetHotTrack(bool on) { hotTrack_ = on; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QColor textColor_ = Qt::black;
    bool hotTrack_ = true;
    bool hot_ = false;
};
