// The bubble message: its height follows the text, its smallest tail bubble
// sits on the anchor, it stays on the screen, leaves the keyboard where it was,
// and a click reaches the owner.
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include "BubleMsg.h"
#include "app_test_util.h"

namespace {

// Show passes these three colours on every call; later tests compare pixels with kFill and kLine
// and the title's palette with kText, so changing one here changes what those checks expect.
const QColor kText(0, 0, 128), kLine(160, 0, 0), kFill(255, 255, 200);

// BubbleTest shares one bubble across all tests: CreateBubleMsg hands back the same instance each
// time, as the SingleInstance test checks.
class BubbleTest : public ::testing::Test {
protected:
    void SetUp() override {
        bubble_ = CreateBubleMsg();
        // Far enough from the screen's edges for the bubble to stand as designed.
        window_.setGeometry(300, 250, 400, 300);
        anchor_ = new QWidget(&window_);
        anchor_->setGeometry(37, 211, 21, 17);
        window_.show();
        // Waiting until the window is exposed settles its place on the screen before the anchor's
        // global position is read by ShowBubble and by the tests.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }
    // Hiding here keeps the shared bubble hidden at the start of the next test, which
    // SingleInstance relies on.
    void TearDown() override { bubble_->hide(); }

    // The error flag picks the picture: true shows Image1 and false shows Image2, as
    // ShowingAgainRecoloursResizesAndMoves checks.
    void Show(const QString& text, bool error = true) {
        bubble_->ShowBubble(QStringLiteral("Chyba komunikace"), text, kText, kLine, kFill, error, anchor_);
    }
    // The height of lblTestSize counts as one line of text; text-area heights below are checked as
    // whole multiples of it.
    int LineHeight() const { return bubble_->lblTestSize->height(); }

    TfBubleMsg* bubble_ = nullptr;
    QWidget window_;
    QWidget* anchor_ = nullptr;
};

} // namespace

TEST_F(BubbleTest, SingleInstance) {
    EXPECT_EQ(BubleMsg(), bubble_);
    EXPECT_EQ(CreateBubleMsg(), bubble_);
    EXPECT_FALSE(bubble_->isVisible()) << "created hidden";
}

TEST_F(BubbleTest, TextAreaHoldsTheWholeTextPlusOneLine) {
    const QList<QString> texts = {
        QStringLiteral("Krátká zpráva."),
        QStringLiteral("Modul neodpověděl v nastaveném čase. Zkontrolujte připojení a adresu modulu."),
        QStringLiteral(
            "Modul neodpověděl v nastaveném čase. Zkontrolujte připojení kabelu, napájení modulu, "
            "nastavenou rychlost linky i adresu modulu na sběrnici a zkuste to znovu. Pokud potíže "
            "trvají, obraťte se na správce zařízení."),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        Show(text);
        const QLabel* label = bubble_->lblText;
        // The text area keeps a fixed width of 255, so only its height follows the text.
        EXPECT_EQ(label->width(), 255);
        EXPECT_EQ(label->height() % LineHeight(), 0);
        const int lines = label->height() / LineHeight();
        EXPECT_GE(lines, 2);
        // The wrapped text fits, and with at most one spare line.
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
        // Together with the line above, the wrapped text fits and leaves less than two spare
        // lines. With a line height of L, the area's height must be a multiple of L and at least
        // the text's height, but less than that height plus 2L.
        EXPECT_GT(label->heightForWidth(label->width()), label->height() - 2 * LineHeight());
        // The window grew or shrank by exactly what the text area did.
        EXPECT_EQ(bubble_->height(), 113 + label->height() - 41);
        EXPECT_EQ(bubble_->BlockRect().height(), bubble_->height() - 30);
        EXPECT_EQ(bubble_->Bub3Rect().bottom(), bubble_->height() - 1);
    }
    Show(QStringLiteral("Jedna řádka"));
    // A text that wraps to one line still gets a two-line area, so the bubble never shrinks below
    // that.
    EXPECT_EQ(bubble_->lblText->height(), 2 * LineHeight()) << "one line of text gets a two-line area";
}

TEST_F(BubbleTest, SmallestTailBubbleSitsOnTheAnchorsTopMiddle) {
    const QList<QRect> anchors = {QRect(37, 211, 21, 17), QRect(200, 10, 40, 20), QRect(0, 0, 1, 1)};
    for (const QRect& r : anchors) {
        anchor_->setGeometry(r);
        Show(QStringLiteral("Zpráva"));
        const QPoint topLeft = anchor_->mapToGlobal(QPoint(0, 0));
        // The expected point is the anchor's top edge at its horizontal middle, rounded down. For
        // the first anchor, with a global left of X and a width of 21, it is (2X+21)/2 = X+10.
        const QPoint expected((2 * topLeft.x() + r.width()) / 2, topLeft.y());
        const QRect tail = bubble_->Bub3Rect();
        // The tail's centre is taken in bubble coordinates as left+width/2 and top+height/2, then
        // moved to the screen by the bubble's position.
        EXPECT_EQ(bubble_->pos() + QPoint(tail.left() + tail.width() / 2, tail.top() + tail.height() / 2),
                  expected);
    }
}

TEST_F(BubbleTest, ShowingAgainRecoloursResizesAndMoves) {
    Show(QStringLiteral("Krátká"), true);
    ASSERT_TRUE(bubble_->isVisible());
    EXPECT_TRUE(bubble_->Image1->isVisibleTo(bubble_));
    EXPECT_FALSE(bubble_->Image2->isVisibleTo(bubble_));
    const QRect first = bubble_->geometry();

    // The anchor moves 50 right and 30 up, so the bubble's x must follow by exactly 50.
    anchor_->move(anchor_->x() + 50, anchor_->y() - 30);
    const QString longer = QStringLiteral("Výstup 3 byl přepnut. ").repeated(8);
    bubble_->ShowBubble(QStringLiteral("Informace"), QStringLiteral("  \n") + longer + QStringLiteral(" \t"),
                        Qt::black, Qt::darkGreen, Qt::white, false, anchor_);
    EXPECT_EQ(BubleMsg(), bubble_);
    EXPECT_TRUE(bubble_->isVisible());
    EXPECT_EQ(bubble_->lblTitle->text(), QStringLiteral("Informace"));
    EXPECT_EQ(bubble_->lblText->text(), longer.trimmed());
    EXPECT_FALSE(bubble_->Image1->isVisibleTo(bubble_));
    EXPECT_TRUE(bubble_->Image2->isVisibleTo(bubble_));
    EXPECT_GT(bubble_->height(), first.height());
    EXPECT_EQ(bubble_->x(), first.x() + 50);
    EXPECT_EQ(bubble_->lblText->palette().color(QPalette::WindowText), QColor(Qt::black));
}

TEST_F(BubbleTest, OnlyTheShapesAreDrawnInTheirColours) {
    Show(QStringLiteral("Zpráva"));
    const QImage image = bubble_->grab().toImage();
    const int h = bubble_->height();
    // The mask holds the body and the tail but not the corners beside the tail on the bottom rows,
    // so clicks and drawing there fall through the bubble.
    const QRegion mask = bubble_->mask();
    EXPECT_TRUE(mask.contains(QPoint(20, h - 33))) << "body";
    EXPECT_TRUE(mask.contains(bubble_->Bub3Rect().center())) << "tail";
    EXPECT_FALSE(mask.contains(QPoint(2, h - 3))) << "left of the tail";
    EXPECT_FALSE(mask.contains(QPoint(268, h - 3))) << "right of the tail";
    EXPECT_EQ(image.pixelColor(20, h - 33), kFill);
    EXPECT_EQ(image.pixelColor(bubble_->Bub3Rect().center()), kFill);
    // Column 0 lies on the body's outline, which takes the line colour, not the fill.
    EXPECT_EQ(image.pixelColor(0, 40), kLine) << "the body's outline";
    EXPECT_EQ(bubble_->lblTitle->palette().color(QPalette::WindowText), kText);
}

TEST_F(BubbleTest, ClicksReachTheHandler) {
    int clicks = 0;
    bubble_->SetBubbleClick([&] { ++clicks; });
    Show(QStringLiteral("Klikněte sem"));
    QTest::mouseClick(bubble_->lblText, Qt::LeftButton);
    QTest::mouseClick(bubble_->lblTitle, Qt::LeftButton);
    QTest::mouseClick(bubble_->Image1, Qt::LeftButton);
    // Left clicks on the label, the title, Image1 and the largest tail bubble each call the
    // handler. The right click is not counted, which gives 4. After the handler is cleared with an
    // empty function, a click adds nothing.
    QTest::mouseClick(bubble_, Qt::LeftButton, {}, bubble_->Bub1Rect().center());
    QTest::mouseClick(bubble_, Qt::RightButton, {}, bubble_->Bub1Rect().center());
    EXPECT_EQ(clicks, 4);
    bubble_->SetBubbleClick({});
    QTest::mouseClick(bubble_->lblText, Qt::LeftButton);
    EXPECT_EQ(clicks, 4);
}

// Near the screen's edges the body moves inside the free area and the tail
// along the body, so that it still points at the anchor.
TEST_F(BubbleTest, StaysInsideTheScreenNearItsEdges) {
    QScreen* screen = window_.screen();
    ASSERT_TRUE(screen);
    const QRect area = screen->availableGeometry();
    // The window covers the whole free area, so anchors near its corners and sides put the bubble
    // against the screen's edges.
    window_.setGeometry(area); // a maximised window
    struct Case {
        const char* name;
        QPoint anchorAt; // in the window
    };
    const Case cases[] = {
        {"indicator at the left edge", QPoint(6, area.height() - 89)},
        {"left edge, at the top", QPoint(0, 0)},
        {"bottom right", QPoint(area.width() - 41, area.height() - 41)},
        {"right edge", QPoint(area.width() - 41, area.height() / 2)},
        {"middle", QPoint(area.width() / 2, area.height() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each anchor is 41x41, set at the case's point in window coordinates.
        anchor_->setGeometry(QRect(c.anchorAt, QSize(41, 41)));
        Show(QStringLiteral("Modul neodpověděl v nastaveném čase. Zkontrolujte připojení a adresu modulu."));
        EXPECT_TRUE(area.contains(bubble_->geometry()))
            << bubble_->geometry().x() << "," << bubble_->geometry().y() << " in " << area.width() << "x"
            << area.height();
        // The smallest tail bubble stays over the anchor and under the body.
        const QRect tail = bubble_->Bub3Rect().translated(bubble_->pos());
        const QRect anchor(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
        // The tail's centre must lie within the anchor's horizontal span, even when the body has
        // been moved aside to stay on the screen.
        EXPECT_GE(tail.center().x(), anchor.left());
        EXPECT_LE(tail.center().x(), anchor.right());
        // The largest tail bubble stays within the body's horizontal range, from its left edge to
        // BlockRect's right edge.
        EXPECT_GE(bubble_->Bub1Rect().left(), 0);
        EXPECT_LE(bubble_->Bub1Rect().right(), bubble_->BlockRect().right());
    }
}

TEST_F(BubbleTest, KeepsTheKeyboardInTheAnchorsWindow) {
    auto* edit = new QLineEdit(&window_);
    edit->show();
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    edit->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), edit);
    Show(QStringLiteral("Zpráva"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bubble_));
    // Pending events are handled first, so any activation caused by showing the bubble has
    // happened before activeWindow and focusWidget are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &window_);
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_FALSE(bubble_->isActiveWindow());
    QTest::mouseClick(bubble_->lblText, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), edit) << "a click on the bubble leaves the focus too";
}

TEST_F(BubbleTest, HidesWhenAnotherWindowIsActivated) {
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    Show(QStringLiteral("Zpráva"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(bubble_->isVisible());
    QWidget other;
    other.setGeometry(50, 50, 100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // Activating another window hides the bubble; hiding the anchor's own window does so too.
    EXPECT_FALSE(bubble_->isVisible());

    // Hidden with the anchor's window as well.
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    Show(QStringLiteral("Zpráva"));
    window_.hide();
    EXPECT_FALSE(bubble_->isVisible());
}
