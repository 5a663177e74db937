#pragma once
// One item of a left-hand page menu: a dark green field with a caption and two
// thin bars; selected, hot (mouse over) and normal colours, and selecting one
// item deselects its siblings.

#include <QFrame>
#include <QString>

class QLabel;

class TfrmLMenuH : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
public:
    explicit TfrmLMenuH(QWidget* parent = nullptr);

    QString Caption() const;
    void SetCaption(const QString& text);

    void Select(bool on);
    void SetDisabled(bool on);
    bool Selected() const { return selected_; }
    bool Hot() const { return hot_; }
    bool Disabled() const { return disabled_; }
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool on) { exclusive_ = on; }

    // Colours of the item: panel, caption, top bar, bottom bar.
    struct TColors {
        QColor panel, caption, top, bottom;
    };
    TColors Colors() const;

    QLabel* Tlac = nullptr;
    QWidget* shpHore = nullptr;
    QWidget* shpDole = nullptr;

signals:
    void OnClick();
    void OnMouseEnter();
    void OnMouseLeave();

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyColors(bool hotColors);
    void LayoutChildren();

    bool selected_ = false;
    bool hot_ = false;
    bool disabled_ = false;
    bool exclusive_ = true;
};
