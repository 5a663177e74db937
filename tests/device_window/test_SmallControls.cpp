// The small shared controls: numeric edit, button frame, menu item frame,
// progress window, form translation and the window helpers.

#include "uDoubleEdit.h"
#include "uFlatButton.h"
#include "u_TranslateForm.h"
#include "u_UiHelpers.h"
#include "ufRcvInfoBar.h"
#include "ufrmTlac.h"
#include "ufrm_LMenuH.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// Answers the next modal message boxes with `answer` and remembers what they said.
class MessageCatcher {
public:
    explicit MessageCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                titles << box->windowTitle();
                buttons = box->standardButtons();
                buttonTexts.clear();
                for (QAbstractButton* b : box->buttons())
                    buttonTexts << b->text();
                buttonTexts.sort();
                box->done(answer);
            }
        });
        timer_.start();
    }
    QStringList texts, titles;
    QMessageBox::StandardButtons buttons;
    QStringList buttonTexts; // of the last box, sorted

private:
    QTimer timer_;
};

// Czech number formats for the duration of a test.
class CzechLocale : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic)); }
    void TearDown() override { QLocale::setDefault(saved_); }

private:
    QLocale saved_;
};

struct EditHost {
    QWidget window;
    TDoubleEdit* edit;
    QLineEdit* other;
    EditHost() {
        window.resize(300, 100);
        edit = new TDoubleEdit(&window);
        edit->setGeometry(10, 10, 120, 24);
        other = new QLineEdit(&window);
        other->setGeometry(10, 50, 120, 24);
        window.show();
        QApplication::setActiveWindow(&window);
        edit->setFocus();
    }
};

using NumEdit = CzechLocale;

// Leaving the edit with out-of-range text must show exactly one message, leave the stored value at
// 5 and keep the typed text for correction.
TEST_F(NumEdit, RefusesAValueOutsideTheRangeAndKeepsTheFocus) {
    EditHost host;
    host.edit->SetMinValue(0);
    host.edit->SetMaxValue(127);
    host.edit->SetValue(5);
    ASSERT_TRUE(host.edit->hasFocus());
    host.edit->setText(QStringLiteral("200"));
    // The catcher is made after setText and before the focus moves, so the only box it sees is the
    // range message raised by leaving the edit.
    MessageCatcher catcher;
    host.other->setFocus();
    // The focus change is handled here; the message box runs its own modal loop, and the catcher's
    // timer fires inside that loop and closes the box.
    QApplication::processEvents();
    ASSERT_EQ(catcher.texts.size(), 1);
    EXPECT_EQ(catcher.texts[0], QStringLiteral("Hodnota musí být v rozmezí od 0,00 do 127,00!"));
    EXPECT_EQ(catcher.titles[0], QStringLiteral("Ralvo Desk"));
    // The window gets its focus back on the edit (the off-screen platform does
    // not reactivate the window by itself when the message closes).
    EXPECT_EQ(host.window.focusWidget(), host.edit);
    // Without the manual activation hasFocus stays false even though the window's focus widget is
    // already the edit.
    QApplication::setActiveWindow(&host.window);
    EXPECT_TRUE(host.edit->hasFocus());
    // The rejected text is expected to be selected so the user can type over it straight away.
    EXPECT_EQ(host.edit->selectedText(), QStringLiteral("200"));
    EXPECT_EQ(host.edit->Value(), 5);

    // Enter checks as well, and a good value is taken.
    host.edit->setText(QStringLiteral("-1"));
    // Return validates as leaving does: -1 is below the minimum 0, so a second message appears.
    QTest::keyClick(host.edit, Qt::Key_Return);
    EXPECT_EQ(catcher.texts.size(), 2);
    // The Czech locale reads "12,5" as 12.5, which lies inside 0..127, so no new message appears
    // and the value is taken.
    host.edit->setText(QStringLiteral("12,5"));
    QTest::keyClick(host.edit, Qt::Key_Return);
    EXPECT_EQ(catcher.texts.size(), 2);
    EXPECT_DOUBLE_EQ(host.edit->Value(), 12.5);
    // Not a number at all.
    host.edit->setText(QStringLiteral("-"));
    // A lone minus parses as no number, so Validate fails and also raises the third message.
    EXPECT_FALSE(host.edit->Validate());
    EXPECT_EQ(catcher.texts.size(), 3);
}

// The test expects that with no limits set both a typed 123456,75 and a programmatic -1e9 pass
// unchanged.
TEST_F(NumEdit, EqualLimitsAcceptAnyNumber) {
    TDoubleEdit edit;
    edit.setText(QStringLiteral("123456,75"));
    EXPECT_TRUE(edit.Validate());
    EXPECT_DOUBLE_EQ(edit.Value(), 123456.75);
    edit.SetValue(-1e9);
    EXPECT_DOUBLE_EQ(edit.Value(), -1e9);
}

TEST_F(NumEdit, LimitsValueAndIncrementRules) {
    TDoubleEdit edit;
    edit.SetMaxValue(10);
    // A minimum of 20 above the maximum of 10 is lowered to 10.
    edit.SetMinValue(20); // would pass the maximum: becomes equal to it
    EXPECT_EQ(edit.MinValue(), 10);
    edit.SetMinValue(0);
    // With limits 0..10, a value of 50 is cut to 10 and -3 is raised to 0.
    edit.SetValue(50);
    EXPECT_EQ(edit.Value(), 10);
    edit.SetValue(-3);
    EXPECT_EQ(edit.Value(), 0);
    edit.SetValue(7);
    edit.SetMaxValue(5); // the value follows the new limit
    EXPECT_EQ(edit.Value(), 5);
    // A maximum of -10 below the minimum of 0 becomes 0; with both limits equal, the later value
    // of 1234 goes through unclamped.
    edit.SetMaxValue(-10); // would pass the minimum: equal to it, and then no limit at all
    EXPECT_EQ(edit.MaxValue(), 0);
    edit.SetValue(1234);
    EXPECT_EQ(edit.Value(), 1234);

    edit.SetIncrement(0.25);
    // A negative increment leaves the previous 0.25 in place.
    edit.SetIncrement(-1); // ignored
    EXPECT_EQ(edit.Increment(), 0.25);
}

// With increment 0.5 and page multiplier 10, the expected values show Ctrl widening a step
// tenfold: Ctrl+PageUp adds 50, PageDown subtracts 5, Up adds 0.5 and Ctrl+Down subtracts 5.
TEST_F(NumEdit, StepsByKeysAndButtons) {
    EditHost host;
    TDoubleEdit* e = host.edit;
    e->SetIncrement(0.5);
    e->SetPageMult(10);
    QTest::keyClick(e, Qt::Key_PageUp, Qt::ControlModifier);
    // The 50 is one step of 0.5 × 10 × 10, so this assumes a fresh edit starts at 0.
    EXPECT_DOUBLE_EQ(e->Value(), 50);
    EXPECT_EQ(e->text(), QStringLiteral("50"));
    QTest::keyClick(e, Qt::Key_PageDown);
    EXPECT_DOUBLE_EQ(e->Value(), 45);
    QTest::keyClick(e, Qt::Key_Up);
    EXPECT_DOUBLE_EQ(e->Value(), 45.5);
    // The text is rewritten after each step in the Czech format.
    EXPECT_EQ(e->text(), QStringLiteral("45,5"));
    QTest::keyClick(e, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(e->Value(), 40.5);
    // A step starts from what is typed.
    e->setText(QStringLiteral("2"));
    QTest::keyClick(e, Qt::Key_Up);
    // The typed 2 is the base of the step, giving 2 + 0.5 = 2.5.
    EXPECT_DOUBLE_EQ(e->Value(), 2.5);
    // ... or from the old value when the text is no number.
    e->setText(QStringLiteral("--"));
    QTest::keyClick(e, Qt::Key_Up);
    // "--" parses as no number, so the step starts from the last value 2.5 and gives 3.
    EXPECT_DOUBLE_EQ(e->Value(), 3);

    host.other->setFocus();
    // The focus is first put on the other field so the test can check that the Up button pulls it
    // back into the edit.
    QTest::mouseClick(e->UpButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(e->Value(), 3.5);
    EXPECT_TRUE(e->hasFocus()); // the button moved the focus into the edit
    QTest::mouseClick(e->DownButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(e->Value(), 3);

    e->SetUpDownEnable(false);
    // Switching the up/down buttons off also resets both of their limits to 0, and a click then
    // leaves the value at 3.
    EXPECT_EQ(e->UpDownMin(), 0);
    EXPECT_EQ(e->UpDownMax(), 0);
    QTest::mouseClick(e->UpButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(e->Value(), 3);

    // Disabling the edit disables its buttons.
    e->SetUpDownEnable(true);
    e->setEnabled(false);
    EXPECT_FALSE(e->UpButton()->isEnabled());

    // The buttons sit inside the right edge.
    EXPECT_EQ(e->UpButton()->geometry().right(), e->width() - 4);
    EXPECT_EQ(e->UpButton()->y(), -1);
    EXPECT_EQ(e->DownButton()->geometry().bottom(), e->height());
}

TEST_F(NumEdit, TypingIsLimitedToNumbers) {
    EditHost host;
    TDoubleEdit* e = host.edit;
    e->clear();
    // A letter is dropped, so the text stays empty.
    QTest::keyClicks(e, QStringLiteral("a"));
    EXPECT_EQ(e->text(), QString());
    QTest::keyClicks(e, QStringLiteral("1x.5"));
    // In "1x.5" the x is dropped and the typed point becomes the locale's decimal comma.
    EXPECT_EQ(e->text(), QStringLiteral("1,5")); // the point became the decimal comma
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, QStringLiteral("-"));
    // A minus after the comma is accepted while typing; only validation would judge the number.
    EXPECT_EQ(e->text(), QStringLiteral("1,-"));
    e->setText(QStringLiteral("-3"));
    // The keypad plus applied to "-3" is expected to give the positive 3, both in the value and in
    // the text.
    QTest::keyClick(e, Qt::Key_Plus, Qt::KeypadModifier);
    EXPECT_EQ(e->Value(), 3);
    EXPECT_EQ(e->text(), QStringLiteral("3"));
    // Paste only while the editor is enabled.
    e->SetEditorEnabled(false);
    e->setText(QStringLiteral("7"));
    e->selectAll();
    QTest::keyClick(e, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(e->text(), QStringLiteral("7"));
}

// Moving and deleting, also word-wise with Ctrl, work as in any line edit.
TEST_F(NumEdit, EditingKeysWorkAsInAPlainEdit) {
    // Each key case runs on both the numeric edit and the plain QLineEdit from the same text and
    // cursor, and their results must match.
    EditHost host;
    struct Case {
        int cursor;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        // acts is checked only against the plain edit, so it records Qt's own behaviour and keeps
        // the table honest.
        bool acts; // false: a plain edit does nothing with it either
    };
    const Case cases[] = {
        {9, Qt::Key_Left, Qt::ControlModifier, true},
        {0, Qt::Key_Right, Qt::ControlModifier, true},
        {9, Qt::Key_Backspace, Qt::ControlModifier, true},
        {0, Qt::Key_Delete, Qt::ControlModifier, true},
        {9, Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier, true},
        {4, Qt::Key_Home, Qt::ControlModifier, false},
        {4, Qt::Key_End, Qt::ControlModifier, false},
        {4, Qt::Key_Home, Qt::NoModifier, true},
        {4, Qt::Key_End, Qt::NoModifier, true},
        {4, Qt::Key_Backspace, Qt::NoModifier, true},
        {4, Qt::Key_Delete, Qt::NoModifier, true},
    };
    // The start text has a sign, a decimal comma and a space, so word-wise moves and deletes have
    // several word boundaries; cursor 9 is the end, 0 the start and 4 the middle.
    const QString start = QStringLiteral("-12,5 340");
    for (const auto& c : cases) {
        for (QLineEdit* e : {static_cast<QLineEdit*>(host.edit), host.other}) {
            e->setText(start);
            e->setCursorPosition(c.cursor);
            QTest::keyClick(e, c.key, c.mods);
        }
        // The key with its modifiers is turned into readable text so that a failed expectation
        // names the case.
        const std::string what = QKeySequence(c.key | c.mods).toString().toStdString();
        // A key counts as acting when it changes either the text or the cursor position of the
        // plain edit.
        EXPECT_EQ(host.other->text() != start || host.other->cursorPosition() != c.cursor, c.acts) << what;
        EXPECT_EQ(host.edit->text().toStdString(), host.other->text().toStdString()) << what;
        EXPECT_EQ(host.edit->cursorPosition(), host.other->cursorPosition()) << what;
        EXPECT_EQ(host.edit->selectedText().toStdString(), host.other->selectedText().toStdString()) << what;
    }
}

// The test expects a positive value in dark blue, zero in black and a negative value in dark red,
// and black for every value once colouring is off.
TEST_F(NumEdit, TextFormatsAndColours) {
    TDoubleEdit e;
    e.SetValue(2.5);
    EXPECT_EQ(e.text(), QStringLiteral("2,5"));
    EXPECT_EQ(e.palette().color(QPalette::Text), QColor(0, 0, 128));
    e.SetDecimalBenhaviour(TDoubleEdit::dbManual);
    // Manual decimals show 2.5 with the two decimals then in effect; setting 0 decimals rounds the
    // text to "3".
    EXPECT_EQ(e.text(), QStringLiteral("2,50"));
    e.SetDecimals(0);
    EXPECT_EQ(e.text(), QStringLiteral("3"));
    e.SetValue(0);
    EXPECT_EQ(e.palette().color(QPalette::Text), QColor(Qt::black));
    e.SetValue(-12345.678);
    e.SetDecimals(1);
    // -12345.678 at one decimal rounds to -12345,7.
    EXPECT_EQ(e.text(), QStringLiteral("-12345,7")); // no thousands separator: the text stays readable
    EXPECT_EQ(e.palette().color(QPalette::Text), QColor(128, 0, 0));
    e.SetColored(false);
    EXPECT_EQ(e.palette().color(QPalette::Text), QColor(Qt::black));

    // Remember: the typed number of decimals is kept.
    e.SetDecimalBenhaviour(TDoubleEdit::dbRemember);
    e.setText(QStringLiteral("1.234"));
    EXPECT_TRUE(e.Validate());
    EXPECT_EQ(e.Decimals(), 3);
    EXPECT_EQ(e.text(), QStringLiteral("1,234"));
    e.setText(QStringLiteral("8"));
    EXPECT_TRUE(e.Validate());
    EXPECT_EQ(e.Decimals(), 0);
    EXPECT_EQ(e.text(), QStringLiteral("8"));
}

// The button frame is expected at a fixed 143×36, with outline pixels at both corners and on the
// left edge and the darker field just inside.
TEST(ButtonFrame, PaintsItsOutlineAndReportsClicks) {
    QWidget window;
    auto* tl = new TfrmTlac(&window);
    tl->setObjectName(QStringLiteral("tlSetup"));
    tl->SetCaption(QStringLiteral("Nastavení Ralva"));
    window.show();
    EXPECT_EQ(tl->size(), QSize(143, 36));
    const QImage img = tl->grab().toImage();
    const QColor outline(96, 159, 85), field(1, 111, 0);
    EXPECT_EQ(QColor(img.pixel(0, 0)), outline);
    EXPECT_EQ(QColor(img.pixel(1, 20)), outline);
    EXPECT_EQ(QColor(img.pixel(142, 35)), outline);
    EXPECT_EQ(QColor(img.pixel(3, 3)), field);
    // The caption is drawn in the light green.
    bool caption = false;
    // The whole image is searched for the caption colour, since which pixels a glyph covers
    // depends on the font.
    for (int y = 0; y < img.height() && !caption; ++y)
        for (int x = 0; x < img.width() && !caption; ++x)
            caption = QColor(img.pixel(x, y)) == QColor(209, 223, 209);
    EXPECT_TRUE(caption);

    int clicks = 0;
    QObject::connect(tl, &TfrmTlac::Click, [&clicks] { ++clicks; });
    // The click goes to the inner Button and must arrive as exactly one Click signal from the
    // frame.
    QTest::mouseClick(tl->Button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(tl->Button->cursor().shape(), Qt::PointingHandCursor);
}

// Colours of a menu item as drawn: panel, caption-free right part, bars.
struct SeenColors {
    QColor panel, top, bottom;
};
// Samples a point 4 pixels in from the right edge at mid height (right of the caption), one just
// below the top and one just above the bottom, where the panel and the two bars show.
SeenColors Seen(TfrmLMenuH* m) {
    const QImage img = m->grab().toImage();
    return {QColor(img.pixel(img.width() - 4, img.height() / 2)), QColor(img.pixel(img.width() / 2, 1)),
            QColor(img.pixel(img.width() / 2, img.height() - 2))};
}

// Three menu items share one parent and one click counter, 80 pixels apart so that they do not
// overlap.
TEST(MenuFrame, SelectionHotAndDisabled) {
    QWidget window;
    TfrmLMenuH* items[3];
    int clicks = 0;
    for (int i = 0; i < 3; ++i) {
        items[i] = new TfrmLMenuH(&window);
        items[i]->move(0, i * 80);
        items[i]->SetCaption(QStringLiteral("Stránka %1").arg(i + 1));
        QObject::connect(items[i], &TfrmLMenuH::OnClick, [&clicks] { ++clicks; });
    }
    window.resize(220, 260);
    window.show();
    const QColor normal(0, 74, 0), selected(89, 183, 85), hot(193, 223, 193), bar(25, 103, 21);

    EXPECT_EQ(Seen(items[0]).panel, normal);
    QTest::mouseClick(items[0]->Tlac, Qt::LeftButton);
    EXPECT_TRUE(items[0]->Selected());
    EXPECT_EQ(Seen(items[0]).panel, selected);
    EXPECT_EQ(items[0]->Colors().caption, QColor(255, 255, 255));
    // Clicking item 1's bottom bar selects it, and selecting one item deselects its sibling under
    // the same parent; both clicks are counted.
    QTest::mouseClick(items[1]->shpDole, Qt::LeftButton); // a bar is part of the item too
    EXPECT_TRUE(items[1]->Selected());
    EXPECT_FALSE(items[0]->Selected()); // the sibling was deselected
    EXPECT_EQ(Seen(items[0]).panel, normal);
    EXPECT_EQ(clicks, 2);

    // Hot while the mouse is over an unselected item.
    int entered = 0, left = 0;
    QObject::connect(items[2], &TfrmLMenuH::OnMouseEnter, [&entered] { ++entered; });
    QObject::connect(items[2], &TfrmLMenuH::OnMouseLeave, [&left] { ++left; });
    // Local, window and screen positions are the same point; the event is sent directly because
    // the test has no real mouse, and it is sent again below.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(items[2], &enter);
    EXPECT_TRUE(items[2]->Hot());
    SeenColors s = Seen(items[2]);
    EXPECT_EQ(s.panel, hot);
    // A hot item keeps its top bar in the bar colour and draws its bottom bar in the selected
    // green.
    EXPECT_EQ(s.bottom, selected);
    EXPECT_EQ(s.top, bar);
    EXPECT_EQ(items[2]->Colors().caption, QColor(0, 74, 0));
    EXPECT_EQ(entered, 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(items[2], &leave);
    EXPECT_FALSE(items[2]->Hot());
    EXPECT_EQ(Seen(items[2]).panel, normal);
    EXPECT_EQ(left, 1);

    // A disabled item never turns hot.
    items[2]->SetDisabled(true);
    QApplication::sendEvent(items[2], &enter);
    EXPECT_FALSE(items[2]->Hot());
    EXPECT_EQ(Seen(items[2]).panel, normal);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(items[2]->Tlac->cursor().shape(), Qt::ArrowCursor);

    // Non-exclusive items do not select themselves on a click.
    items[1]->SetExclusive(false);
    items[1]->Select(false);
    QTest::mouseClick(items[1]->Tlac, Qt::LeftButton);
    EXPECT_FALSE(items[1]->Selected());
    EXPECT_EQ(clicks, 3);
}

// topLevelWidgets also lists hidden windows, so a count of 0 means no info bar window exists any
// more.
int InfoBarWindows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<TfRcvInfoBar*>(w)) ++n;
    return n;
}

TEST(InfoBar, OneInstanceAtATime) {
    QWidget owner;
    owner.resize(764, 668);
    owner.show();
    TfRcvInfoBar::ShowInfoBar(QStringLiteral("Připojování ke Ralvu ..."), &owner);
    TfRcvInfoBar* bar = TfRcvInfoBar::Instance();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->windowTitle(), QStringLiteral("Stahování informací o Ralvu ..."));
    EXPECT_EQ(bar->lblCaption->text(), QStringLiteral("Připojování ke Ralvu ..."));
    // The bar is expected at 380×42, always on top and without a close button, showing Image1 by
    // default.
    EXPECT_EQ(bar->size(), QSize(380, 42));
    EXPECT_TRUE(bar->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(bar->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(bar->Image1->isVisible());
    EXPECT_FALSE(bar->Image2->isVisible());

    // Passing 1 as the third argument switches the picture to Image2, and the last argument
    // replaces the default title; the same window is reused.
    TfRcvInfoBar::ShowInfoBar(QStringLiteral("Načítání Ralva ..."), nullptr, 1,
                              QStringLiteral("Jiný titulek"));
    EXPECT_EQ(TfRcvInfoBar::Instance(), bar);
    EXPECT_EQ(InfoBarWindows(), 1);
    EXPECT_EQ(bar->lblCaption->text(), QStringLiteral("Načítání Ralva ..."));
    EXPECT_EQ(bar->windowTitle(), QStringLiteral("Jiný titulek"));
    EXPECT_FALSE(bar->Image1->isVisible());
    EXPECT_TRUE(bar->Image2->isVisible());
    // Values other than 1 leave the current picture as it is.
    TfRcvInfoBar::ShowInfoBar(QStringLiteral("..."), nullptr, 7); // other values keep the picture
    EXPECT_TRUE(bar->Image2->isVisible());

    TfRcvInfoBar::HideInfoBar();
    EXPECT_EQ(TfRcvInfoBar::Instance(), nullptr);
    EXPECT_EQ(InfoBarWindows(), 0);
    // A second hide with no bar is expected to do nothing and not fail.
    TfRcvInfoBar::HideInfoBar(); // nothing to hide: nothing happens

    // Without an owner, and gone with its owner.
    TfRcvInfoBar::ShowInfoBar(QStringLiteral("x"));
    EXPECT_NE(TfRcvInfoBar::Instance(), nullptr);
    TfRcvInfoBar::HideInfoBar();
    {
        QWidget shortLived;
        // The owner is destroyed at the end of this block, and the bar with it, so Instance is
        // null again afterwards.
        TfRcvInfoBar::ShowInfoBar(QStringLiteral("y"), &shortLived);
    }
    EXPECT_EQ(TfRcvInfoBar::Instance(), nullptr);
}

TEST(TranslateForm, RewritesPropertiesItemsAndColumns) {
    QWidget form;
    form.setObjectName(QStringLiteral("fTest"));
    auto* label = new QLabel(QStringLiteral("Label"), &form);
    label->setObjectName(QStringLiteral("lblA"));
    auto* combo = new QComboBox(&form);
    combo->setObjectName(QStringLiteral("cbMode"));
    combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    combo->setCurrentIndex(1);
    auto* shortCombo = new QComboBox(&form);
    shortCombo->setObjectName(QStringLiteral("cbShort"));
    shortCombo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    shortCombo->setCurrentIndex(2);
    auto* group = new QGroupBox(&form);
    group->setObjectName(QStringLiteral("rgKind"));
    auto* r1 = new QRadioButton(QStringLiteral("one"), group);
    auto* r2 = new QRadioButton(QStringLiteral("two"), group);
    r2->setChecked(true);
    auto* tree = new QTreeWidget(&form);
    tree->setObjectName(QStringLiteral("lvList"));
    tree->setColumnCount(2);
    auto* button = new TfrmTlac(&form);
    button->setObjectName(QStringLiteral("tlOK"));
    auto* inner = new QWidget(&form);
    inner->setObjectName(QStringLiteral("pnlInner"));
    auto* deep = new QLabel(inner);
    deep->setObjectName(QStringLiteral("lblB"));
    auto* edit = new TDoubleEdit(&form);
    edit->setObjectName(QStringLiteral("seValue"));

    TLanguage lang;
    // A TLanguage with no document loaded leaves every text on the form untouched.
    TranslateForm(&form, lang); // no document: nothing changes
    EXPECT_EQ(label->text(), QStringLiteral("Label"));

    // Under forms, each element is matched to a form by objectName and its children to widgets by
    // objectName, at any depth; fOther and nothere match nothing, and the combo list includes a
    // skip element and a valueless item.
    const QByteArray doc = R"(<lng><const/><forms>
      <fOther Caption="wrong"/>
      <fTest Caption="Titulek">
        <lblA Caption="Popis" Hint="Nápověda"/>
        <cbMode><items><item value="Vypnuto"/><skip value="no"/><item/><item value="Obě"/></items></cbMode>
        <cbShort><items><item value="jen jedna"/></items></cbShort>
        <rgKind title="Druh"><items><item value="Vstup"/><item value="Výstup"/></items></rgKind>
        <lvList><items><c value="Název"/><c value="Číslo"/><c value="navíc"/></items></lvList>
        <tlOK Caption="Uložit"/>
        <pnlInner><lblB text="Hluboko"/></pnlInner>
        <seValue MaxValue="127" DecimalBenhaviour="dbManual" ShowName="Teplota"/>
        <nothere Caption="x"/>
      </fTest></forms></lng>)";
    ASSERT_TRUE(lang.LoadDocument(doc));
    // In cbMode only item elements count, so skip is passed over and the valueless item becomes
    // the error text; the three entries and the selected index 1 stay.
    TranslateForm(&form, lang);

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Titulek"));
    EXPECT_EQ(label->text(), QStringLiteral("Popis"));
    EXPECT_EQ(label->toolTip(), QStringLiteral("Nápověda"));
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Vypnuto"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("<Error In Lng File>"));
    EXPECT_EQ(combo->itemText(2), QStringLiteral("Obě"));
    EXPECT_EQ(combo->currentIndex(), 1);
    // The one entry in cbShort replaces all three, so the old index 2 is no longer valid.
    EXPECT_EQ(shortCombo->count(), 1); // the old index 2 is left to the combo box
    EXPECT_EQ(group->title(), QStringLiteral("Druh"));
    EXPECT_EQ(r1->text(), QStringLiteral("Vstup"));
    // Radio button texts are assigned in child order, and the checked state of the second button
    // survives.
    EXPECT_EQ(r2->text(), QStringLiteral("Výstup"));
    EXPECT_TRUE(r2->isChecked());
    EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("Název"));
    EXPECT_EQ(tree->headerItem()->text(1), QStringLiteral("Číslo"));
    // The third header text has no column to go to, so the count stays at 2.
    EXPECT_EQ(tree->columnCount(), 2);
    EXPECT_EQ(button->Caption(), QStringLiteral("Uložit"));
    // lblB lies under pnlInner both in the form and in the document, and its lower-case text
    // attribute sets the label text just as Caption does.
    EXPECT_EQ(deep->text(), QStringLiteral("Hluboko"));
    EXPECT_EQ(edit->MaxValue(), 127);
    EXPECT_EQ(edit->DecimalBenhaviour(), TDoubleEdit::dbManual);
    // Attributes on the numeric edit are set by property name, including the enum value given by
    // its name.
    EXPECT_EQ(edit->ShowName(), QStringLiteral("Teplota"));
}

// The expected values treat the third argument as the percentage taken from the first colour, with
// the rest from the second, using integer division per channel; 50 between white and black gives
// 255×50/100 = 127.
TEST(UiHelpers, BlendColor) {
    const QColor white(255, 255, 255), black(0, 0, 0), mid(100, 50, 200);
    EXPECT_EQ(BlendColor(white, black, 50), QColor(127, 127, 127));
    EXPECT_EQ(BlendColor(white, black, 0), black);
    EXPECT_EQ(BlendColor(white, black, 100), white);
    EXPECT_EQ(BlendColor(mid, white, 33),
              QColor((255 * 67 + 100 * 33) / 100, (255 * 67 + 50 * 33) / 100, (255 * 67 + 200 * 33) / 100));
    // A percentage above 100 acts as 100 and returns the first colour.
    EXPECT_EQ(BlendColor(white, black, 150), white); // clamped
    EXPECT_EQ(BlendColor(black, white, 150), black);
}

TEST(UiHelpers, ShowOnlyPanelSwitchesPages) {
    QWidget window;
    QGroupBox* pages[3];
    for (auto& p : pages)
        p = new QGroupBox(&window);
    auto* label = new QLabel(QStringLiteral("stays"), &window);
    auto* field = new QLineEdit(pages[1]);
    window.show();
    QApplication::setActiveWindow(&window);
    // Only siblings of the given meta-object type count as pages, so the label keeps its
    // visibility; the test expects focus to land on the field inside the shown page.
    ShowOnlyPanel(pages[1], true, true, &QGroupBox::staticMetaObject);
    EXPECT_FALSE(pages[0]->isVisible());
    EXPECT_TRUE(pages[1]->isVisible());
    EXPECT_FALSE(pages[2]->isVisible());
    EXPECT_TRUE(label->isVisible()); // not a page
    EXPECT_TRUE(field->hasFocus());
    // With false as the second argument, the shown page is made visible and the page visible
    // before stays visible.
    ShowOnlyPanel(pages[2], false);
    EXPECT_TRUE(pages[1]->isVisible());
    EXPECT_TRUE(pages[2]->isVisible());
}

TEST(UiHelpers, MsgBoxCaptionButtonsAndAnswer) {
    MessageCatcher yes(QMessageBox::Yes);
    // The catcher answers Yes, and MsgBox must return that answer; yes/no flags give exactly the
    // Yes and No buttons.
    EXPECT_EQ(MsgBox(QStringLiteral("Přepsat?"), mbYesNo | mbIconQuestion), QMessageBox::Yes);
    ASSERT_EQ(yes.titles.size(), 1);
    EXPECT_EQ(yes.titles[0], QStringLiteral("Ralvo Desk"));
    EXPECT_EQ(yes.buttons, QMessageBox::Yes | QMessageBox::No);
    // An explicit caption replaces the default title, and an error box offers only OK.
    MsgBoxError(QStringLiteral("Chyba"), QStringLiteral("Ralvo"));
    ASSERT_EQ(yes.titles.size(), 2);
    EXPECT_EQ(yes.titles[1], QStringLiteral("Ralvo"));
    EXPECT_EQ(yes.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// Each flag set must produce these Czech button labels; both lists are sorted, so the order in
// which the platform lays out the buttons does not matter.
TEST(UiHelpers, MsgBoxButtonsSpeakCzech) {
    const struct {
        unsigned flags;
        QStringList texts; // sorted
    } cases[] = {
        {mbOk, {"OK"}},
        {mbOkCancel, {"OK", "Storno"}},
        {mbYesNo, {"Ano", "Ne"}},
        {mbYesNoCancel, {"Ano", "Ne", "Storno"}},
        {mbAbortRetryIgnore, {"Ignorovat", "Opakovat", "Přerušit"}},
        {mbRetryCancel, {"Opakovat", "Storno"}},
    };
    for (const auto& c : cases) {
        // Cancel closes every box here; the test only inspects labels, not the returned answer.
        MessageCatcher catcher(QMessageBox::Cancel);
        MsgBox(QStringLiteral("?"), c.flags);
        EXPECT_EQ(catcher.buttonTexts, c.texts) << "flags " << c.flags;
    }
}

} // namespace
