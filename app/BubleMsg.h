#pragma once
// The speech-bubble popup that shows an error or information text next to a
// control (the device window's error indicator). One instance per program.

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>

class QLabel;

class TfBubleMsg : public QWidget {
    Q_OBJECT
public:
    explicit TfBubleMsg(QWidget* parent = nullptr);
    ~TfBubleMsg() override;

    // Colours and texts, the height from the text, the smallest tail bubble
    // centred on the middle of `anchor`'s top edge; shows without activating a
    // modal loop and without taking the focus from the anchor's window. The
    // bubble stays inside the available area of the anchor's screen: near its
    // edges the tail moves along the body so that it still points at the anchor.
    // Showing again while visible re-colours, re-sizes and re-places. The bubble
    // hides when the anchor's window is deactivated or hidden.
    void ShowBubble(const QString& title, const QString& text, const QColor& textColour,
                    const QColor& lineColour, const QColor& fillColour, bool errorIcon, QWidget* anchor);
    void SetBubbleClick(std::function<void()> handler);

    // Design geometry of the shapes at the current size.
    QRect BlockRect() const { return shpBlock; }
    QRect Bub1Rect() const { return shpBub1; }
    QRect Bub2Rect() const { return shpBub2; }
    QRect Bub3Rect() const { return shpBub3; }

    QLabel* Image1 = nullptr; // error icon
    QLabel* Image2 = nullptr; // information icon
    QLabel* lblTitle = nullptr;
    QLabel* lblText = nullptr;
    QLabel* lblTestSize = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LayoutShapes();
    void PlaceAt(QWidget* anchor);

    QRect shpBlock, shpBub1, shpBub2, shpBub3, shpLinka;
    QColor textColour_, lineColour_, fillColour_;
    std::function<void()> onClick_;
    bool hideOnDeactivate_ = true;
    int tailX_; // where the tail points: the smallest bubble's centre, from the left edge
    QPointer<QWidget> anchorWindow_;
};

TfBubleMsg* BubleMsg();       // the single instance or nullptr
TfBubleMsg* CreateBubleMsg(); // created once at start-up, hidden; deleted when the application quits
void DestroyBubleMsg();
