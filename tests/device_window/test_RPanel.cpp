// One input/output panel: how it arranges itself for a size, how it looks for
// a state, and what a click on it reports.

#include "ufrmRPanelA.h"
#include "ufrmRPanelBase.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// Colour the tests expect wherever a panel shows something as active: the state indicator, the
// name of an active input, the On control and the lit thermostat limit.
const QColor kRed(255, 0, 0);
// Colour the tests expect for the inactive counterpart of each of those.
const QColor kSilver(192, 192, 192);

// Records every (action, parameter) pair a panel reports, in order; the panel pointer is dropped,
// so tests compare only the sequence of reports.
struct ActionLog {
    std::vector<std::pair<int, int>> got;
    void On(TfrmRPanelBase*, uint8_t action, uint8_t param) { got.emplace_back(action, param); }
};

// A shown window holding one panel.
struct PanelHost {
    QWidget window;
    TfrmRPanelA* panel;
    ActionLog log;

    // Kind 0 gives the input look and kind 1 the output look, as the input and output tests below
    // expect; the 800x400 window leaves room for a 300x60 panel placed at (10,10). Auto update is
    // switched on so each setter repaints at once, and SetHidden(false) runs last, after handler,
    // caption, geometry and show.
    explicit PanelHost(int kind = 1, QSize size = {300, 60}) {
        window.resize(800, 400);
        panel = static_cast<TfrmRPanelA*>(TfrmRPanelBase::CreateIndexed<TfrmRPanelA>(&window, 0));
        panel->SetKind(uint8_t(kind));
        panel->SetAutoUpdate(true);
        panel->SetOnAction(TPanelActionHandler(&log, &ActionLog::On));
        panel->SetCaption(QStringLiteral("A"));
        panel->setGeometry(QRect(QPoint(10, 10), size));
        window.show();
        panel->SetHidden(false);
    }
    // Finds a descendant of the panel by object name, cast to T, which is QWidget unless a label
    // or other type is asked for.
    template <class T = QWidget> T* Child(const char* name) const {
        return panel->findChild<T*>(QString::fromLatin1(name));
    }
    // Grabs the whole panel as an image, so pixel coordinates are panel coordinates.
    QImage Picture() const { return panel->grab().toImage(); }
    // Maps the offset inside the named child into panel coordinates, because Picture covers the
    // whole panel; the default (2,2) sits just inside the child's top left corner.
    QColor At(const char* child, QPoint offset = {2, 2}) const {
        QWidget* w = Child(child);
        return QColor(Picture().pixel(w->mapTo(panel, offset)));
    }
    // Samples the centre of the indicator; the tables below call it a circle, and the corners of
    // its box need not show its colour.
    QColor StateColor() const { return At("shpState", Child("shpState")->rect().center()); }
};

// Expected layout for one panel size: ctrl and state are the geometries of pnlCtrl and shpState,
// and nameFont is also the value NameFontMax must report.
struct ArrangeCase {
    int width, height;
    bool showNumber;
    QRect ctrl, state;
    bool numberShown;
    // A value of -1 means the name must start 3 pixels after the last column of the number label.
    int nameLeft; // -1: right of the number
    int nameFont;
    int buttonFont;
    bool buttonBold;
};

// Worked by hand from the panel's size rules.
const ArrangeCase kArrangeCases[] = {
    // Wide: control area 60, state circle as high as the controls, name font 12.
    {300, 60, false, {232, 6, 60, 48}, {176, 6, 48, 48}, false, 16, 12, 8, true},
    // Narrow: a 5-pixel control strip and state bar, no number, 7 pt.
    {40, 30, true, {34, 4, 5, 22}, {29, 4, 5, 22}, false, 1, 7, 7, false},
    // The design size with numbers.
    {159, 54, true, {100, 5, 51, 44}, {57, 5, 39, 44}, true, -1, 10, 8, true},
    // Name indent (70 − 50) × 15 / 200 = 1.5 rounds to 2; numbers need 100 pixels.
    {70, 30, true, {43, 4, 23, 22}, {24, 4, 17, 22}, false, 3, 7, 7, false},
    // 4.5 rounds to 4.
    {110, 30, false, {68, 4, 35, 22}, {43, 4, 22, 22}, false, 5, 7, 7, false},
    // Tall: controls and circle limited to 70, font to 13.
    {400, 200, false, {332, 65, 60, 70}, {254, 65, 70, 70}, false, 16, 13, 8, true},
    // Very low: 2-pixel margins, smallest button font.
    {200, 12, false, {169, 2, 23, 8}, {157, 2, 8, 8}, false, 12, 7, 6, false},
    {80, 20, false, {49, 4, 26, 12}, {35, 4, 12, 12}, false, 3, 7, 6, false},
};

// Gives each parameterised case a readable name in gtest output, e.g. "159x54".
void PrintTo(const ArrangeCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height;
}

class PanelArrange : public ::testing::TestWithParam<ArrangeCase> {};

TEST_P(PanelArrange, SizesFollowThePanel) {
    const ArrangeCase& c = GetParam();
    PanelHost host(1, {c.width, c.height});
    // showNumber only asks for the number; numberShown says whether it appears, e.g. false for 70
    // wide, since numbers need 100 pixels.
    host.panel->SetShowNumber(c.showNumber);
    const QString what = QStringLiteral("%1x%2").arg(c.width).arg(c.height);
    EXPECT_EQ(host.Child("pnlCtrl")->geometry(), c.ctrl) << what.toStdString();
    EXPECT_EQ(host.Child("shpState")->geometry(), c.state) << what.toStdString();
    auto* number = host.Child<QLabel>("lblNumber");
    auto* name = host.Child<QLabel>("lblName");
    EXPECT_EQ(number->isVisible(), c.numberShown) << what.toStdString();
    // right() is the last pixel column, so right()+1+3 leaves three empty columns; a number label
    // ending at column 24 puts the name at 28.
    const int nameLeft = c.nameLeft >= 0 ? c.nameLeft : number->geometry().right() + 1 + 3;
    EXPECT_EQ(name->x(), nameLeft) << what.toStdString();
    EXPECT_EQ(name->font().pointSize(), c.nameFont) << what.toStdString();
    EXPECT_EQ(host.panel->NameFontMax(), c.nameFont);
    // The number font is two thirds of the name font plus one, at least 6: name 12 gives 12*2/3+1
    // = 9, while name 7 gives 4+1 = 5, raised to 6.
    EXPECT_EQ(number->font().pointSize(), std::max(c.nameFont * 2 / 3 + 1, 6));
    auto* on = host.Child("sbOn");
    EXPECT_EQ(on->font().pointSize(), c.buttonFont) << what.toStdString();
    // In the table only the cases whose button font is 8 expect bold.
    EXPECT_EQ(on->font().bold(), c.buttonBold) << what.toStdString();
    // Name and number are centred vertically.
    EXPECT_LE(std::abs(name->geometry().center().y() - (c.height - 1) / 2), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PanelArrange, ::testing::ValuesIn(kArrangeCases));

TEST(Panel, LongNamesShrinkToTheStateIndicatorButNotBelowSevenPoints) {
    PanelHost host(1, {300, 60});
    auto* name = host.Child<QLabel>("lblName");
    auto* state = host.Child("shpState");
    // The caption is given with surrounding spaces, so the next two checks can tell the trimmed
    // name from the untouched tooltip text.
    host.panel->SetCaption(QStringLiteral("  Čerpadlo topení v garáži  "));
    EXPECT_EQ(host.panel->GetCaption(), QStringLiteral("Čerpadlo topení v garáži"));
    // The tooltip keeps the text exactly as given, spaces included, after the prefix "1."; the
    // panel was created with index 0.
    EXPECT_EQ(name->toolTip(), QStringLiteral("1.   Čerpadlo topení v garáži  "));
    EXPECT_LT(name->font().pointSize(), 12);
    EXPECT_GE(name->font().pointSize(), 7);
    // right()+1 is the first column after the name, so this allows touching but no overlap with
    // the indicator.
    EXPECT_LE(name->geometry().right() + 1, state->x());

    // Far too long: 7 pt, and the end shown as "…" a small gap before the indicator.
    host.panel->SetCaption(QString(5000, QLatin1Char('W')));
    // At the 7 pt floor the name no longer fits, so it must be elided instead.
    EXPECT_EQ(name->font().pointSize(), 7);
    EXPECT_LE(name->geometry().right() + 1 + TfrmRPanelA::kNameGap, state->x());
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("WWW")));
    // Measuring the shown text in the label's own font proves the ellipsis itself fits inside the
    // label.
    EXPECT_LE(QFontMetrics(name->font()).horizontalAdvance(name->text()), name->width()); // "…" not clipped
    // Whatever is shown, the stored caption is cut to kMaxNameLength characters.
    EXPECT_EQ(host.panel->GetCaption(), QString(TfrmRPanelA::kMaxNameLength, QLatin1Char('W')));

    // The whole name comes back when the panel grows wide enough for it.
    const QString mid = QStringLiteral("Osvětlení zahrady u jižního plotu a bazénu za garáží");
    // At 300 wide this name is elided, but GetCaption still returns the whole name.
    host.panel->SetCaption(mid);
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026)));
    host.panel->resize(700, 60);
    EXPECT_EQ(name->text(), mid);
    EXPECT_EQ(host.panel->GetCaption(), mid);
    // The panel is resized back so the last step starts from the usual 300x60 layout.
    host.panel->resize(300, 60);

    // A short name gets the full size back.
    host.panel->SetCaption(QStringLiteral("Kotel"));
    // 12 pt is the maximum the table gives for a 300x60 panel.
    EXPECT_EQ(name->font().pointSize(), 12);
}

TEST(Panel, InputLookFollowsStateCounterAndInversion) {
    PanelHost host(0);
    // Three pixels in, past the faded border, the panel shows the input background tint.
    EXPECT_EQ(QColor(host.Picture().pixel(3, 3)), QColor(229, 240, 255));
    EXPECT_TRUE(host.Child("pnlInput")->isVisible());
    EXPECT_FALSE(host.Child("pnlOutput")->isVisible());
    EXPECT_FALSE(host.Child("lblICount")->isVisible()); // no counter mode
    EXPECT_EQ(host.StateColor(), kSilver);
    EXPECT_EQ(host.Child<QLabel>("lblName")->palette().color(QPalette::WindowText), QColor(0, 90, 207));

    host.panel->SetCounterMode(1);
    // A negative count is shown as is.
    host.panel->SetCounter(-1);
    EXPECT_TRUE(host.Child("lblICount")->isVisible());
    EXPECT_EQ(host.Child<QLabel>("lblICount")->text(), QStringLiteral("-1"));

    host.panel->SetState(true);
    EXPECT_EQ(host.StateColor(), kRed);
    EXPECT_EQ(host.Child<QLabel>("lblName")->palette().color(QPalette::WindowText), kRed);

    // Inverted: the same state shows inactive, the name in italics.
    host.panel->SetInverted(true);
    EXPECT_EQ(host.StateColor(), kSilver);
    EXPECT_TRUE(host.Child<QLabel>("lblName")->font().italic());
    EXPECT_FALSE(host.panel->GetLogicalState());
}

TEST(Panel, EdgeSymbolFollowsTheCounterMode) {
    // 80 pixels high gives the edge symbol room to be drawn and measured.
    PanelHost host(0, {300, 80});
    QWidget* box = host.Child("pbInput");
    // Counts pixels of exactly grey 128, the colour the edge symbol is drawn in.
    auto greyPixels = [&] {
        const QImage img = box->grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (QColor(img.pixel(x, y)) == QColor(128, 128, 128)) ++n;
        return n;
    };
    // Without a counter mode no edge symbol is drawn.
    EXPECT_EQ(greyPixels(), 0);
    host.panel->SetCounterMode(1);
    const int rising = greyPixels();
    EXPECT_GT(rising, 0);
    // Rising: the left end is low, the right end high.
    const QImage img = box->grab().toImage();
    // Scanning rows top down, the first row with grey sets topLeftmost and every later row
    // overwrites bottomLeftmost, so it ends as the bottom row's value; break leaves only the inner
    // loop.
    int topLeftmost = -1, bottomLeftmost = -1; // leftmost grey pixel of the top and bottom lines
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (QColor(img.pixel(x, y)) != QColor(128, 128, 128)) continue;
            if (topLeftmost < 0) topLeftmost = x;
            bottomLeftmost = x;
            break;
        }
    }
    // A rising edge starts low on the left, so the bottom line begins further left than the top
    // line.
    EXPECT_GT(topLeftmost, bottomLeftmost);
    host.panel->SetCounterMode(3);
    // Mode 3 draws both edges, so more grey than a single rising edge.
    EXPECT_GT(greyPixels(), rising); // two edges
}

TEST(Panel, OutputLookByMode) {
    PanelHost host(1);
    // The output background tint differs from the input tint checked earlier.
    EXPECT_EQ(QColor(host.Picture().pixel(3, 3)), QColor(240, 255, 229));
    EXPECT_TRUE(host.Child("pnlOn")->isVisible());
    EXPECT_TRUE(host.Child("pnlOff")->isVisible());
    // In the default manual mode the On control is lit and Off is not.
    EXPECT_EQ(host.At("pnlOn"), kRed);
    EXPECT_EQ(host.At("pnlOff"), kSilver);
    EXPECT_FALSE(host.Child("pnlPuls")->isVisible());
    EXPECT_EQ(host.Child<QLabel>("lblName")->palette().color(QPalette::WindowText), QColor(0, 128, 0));

    // A record of {0,2,0,0} selects the positive pulse mode, which hides On and shows the pulse
    // control.
    host.panel->SetOutputConfig({0, 2, 0, 0}); // positive pulse
    host.panel->SetPulseTime(0.5f);
    EXPECT_FALSE(host.Child("pnlOn")->isVisible());
    EXPECT_TRUE(host.Child("pnlPuls")->isVisible());
    EXPECT_EQ(host.At("pnlPuls"), QColor(0, 0, 128));
    // One decimal with the current locale's separator, so the expectation follows whatever locale
    // the test runs in.
    const QString half = QLocale().toString(0.5, 'f', 1);
    EXPECT_EQ(host.Child("sbPuls")->toolTip(), half + QStringLiteral(" sec"));
    host.panel->SetPulseTime(2.0f);
    // A whole number of seconds is shown without a decimal part.
    EXPECT_EQ(host.Child("sbPuls")->toolTip(), QStringLiteral("2 sec"));
    // The pulse symbol is white on navy.
    const QImage pulse = host.Child("pnlPuls")->grab().toImage();
    bool white = false;
    // Both loop conditions stop at the first white pixel found.
    for (int y = 0; y < pulse.height() && !white; ++y)
        for (int x = 0; x < pulse.width() && !white; ++x)
            white = QColor(pulse.pixel(x, y)) == Qt::white;
    EXPECT_TRUE(white);

    host.panel->SetOutputConfig({1, 1, 0, 0}); // thermostat
    EXPECT_FALSE(host.Child("pnlPuls")->isVisible());
    EXPECT_TRUE(host.Child("pnlTermo")->isVisible());
}

// action and tendency go both into the mode record and into the thermostat settings F1 and F2;
// upper and lower are the expected colours of pnlTempX and pnlTempY.
struct ThermoCase {
    uint8_t action, tendency;
    bool inverted;
    QColor upper, lower;
};

TEST(Panel, ThermostatLimitColours) {
    // Actions 0 and 2 light the upper limit, 1 and 3 the lower one; inversion swaps them, and
    // unknown action 9 behaves like 0.
    const ThermoCase cases[] = {
        {0, 0, false, kRed, kSilver}, {1, 0, false, kSilver, kRed}, {2, 0, false, kRed, kSilver},
        {3, 1, false, kSilver, kRed}, {0, 0, true, kSilver, kRed},  {1, 0, true, kRed, kSilver},
        {9, 0, false, kRed, kSilver}, // unknown action: as "switch on"
    };
    for (const ThermoCase& c : cases) {
        // A fresh host per case, so no state carries over from an earlier case.
        PanelHost host(1);
        host.panel->SetOutputConfig({1, 1, c.action, c.tendency});
        TRalvoThermostatSettings t;
        t.F1 = c.action;
        t.F2 = c.tendency;
        t.Upper = 21.5f;
        t.Lower = 18.0f;
        host.panel->SetThermostat(t);
        host.panel->SetInverted(c.inverted);
        EXPECT_EQ(host.At("pnlTempX"), c.upper) << int(c.action) << " " << c.inverted;
        EXPECT_EQ(host.At("pnlTempY"), c.lower) << int(c.action) << " " << c.inverted;
    }
}

TEST(Panel, ThermostatSymbolSwapsWithInversion) {
    // Counts red pixels of the thermostat symbol in its upper and lower halves; with height 40
    // rows 0 to 19 count as upper.
    auto redRows = [](bool inverted, uint8_t action) {
        PanelHost host(1, {300, 80});
        host.panel->SetOutputConfig({1, 1, action, 0});
        host.panel->SetInverted(inverted);
        const QImage img = host.Child("pbTermo")->grab().toImage();
        int top = 0, bottom = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (QColor(img.pixel(x, y)) == kRed) (y < img.height() / 2 ? top : bottom)++;
        return std::make_pair(top, bottom);
    };
    // Action 0: red edge in the upper half; inverted it is action 1: lower half.
    const auto plain = redRows(false, 0);
    const auto inverted = redRows(true, 0);
    EXPECT_GT(plain.first, 0);
    EXPECT_EQ(plain.second, 0);
    EXPECT_EQ(inverted.first, 0);
    EXPECT_GT(inverted.second, 0);
    // The pair comparison checks both counts, so inverted action 1 must draw exactly like plain
    // action 0.
    EXPECT_EQ(redRows(true, 1), plain);
}

TEST(Panel, TemperatureFormat) {
    // The default locale is saved here and restored at the end, so later tests see it unchanged.
    const QLocale saved;
    // The Czech locale uses a decimal comma, which every expectation in this block relies on.
    QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic));
    EXPECT_EQ(TfrmRPanelBase::FormatTemperature(21.5f, false), QStringLiteral("21,5°C"));
    // 20 °C is 20*9/5+32 = 68 °F, shown with one decimal.
    EXPECT_EQ(TfrmRPanelBase::FormatTemperature(20.0f, true), QStringLiteral("68,0°F"));
    EXPECT_EQ(TfrmRPanelBase::FormatTemperature(-5.24f, false), QStringLiteral("-5,2°C"));
    // A value that is not finite shows "?" followed by the unit.
    EXPECT_EQ(TfrmRPanelBase::FormatTemperature(NAN, false), QStringLiteral("?°C"));
    EXPECT_EQ(TfrmRPanelBase::FormatTemperature(INFINITY, true), QStringLiteral("?°F"));
    {
        PanelHost host(1);
        host.panel->SetOutputConfig({1, 1, 0, 0});
        TRalvoThermostatSettings t;
        t.Upper = 21.5f;
        t.Lower = 20.0f;
        host.panel->SetThermostat(t);
        EXPECT_EQ(host.Child("pnlTempX")->toolTip(), QStringLiteral("21,5°C"));
        host.panel->SetFahrenheit(true);
        // The lower limit, 20 °C, reads 68,0°F after the switch.
        EXPECT_EQ(host.Child("pnlTempY")->toolTip(), QStringLiteral("68,0°F"));
    }
    QLocale::setDefault(QLocale::c());
    // The C locale gives a decimal point.
    EXPECT_EQ(TfrmRPanelBase::FormatTemperature(21.5f, false), QStringLiteral("21.5°C"));
    QLocale::setDefault(saved);
}

// The output modes a decoded mode record gives, starting from a negative pulse.
struct ConfigCase {
    TOutputConfig record;
    // Expected output mode (0 manual, 1 pulse, 2 thermostat in these cases) and pulse polarity
    // after decoding.
    uint8_t mode, polarity;
    const char* visible;
};

TEST(Panel, OutputConfigDecoding) {
    const ConfigCase cases[] = {
        {{0, 0, 0, 0}, 0, 2, "pnlOn"},   // manual
        {{0, 1, 0, 0}, 1, 2, "pnlPuls"}, // no panel mode: unchanged
        {{0, 2, 0, 0}, 1, 1, "pnlPuls"}, // positive pulse
        {{0, 3, 0, 0}, 1, 2, "pnlPuls"}, // negative pulse
        {{0, 9, 0, 0}, 1, 2, "pnlPuls"}, // unknown: unchanged
        {{1, 1, 2, 1}, 2, 2, "pnlTermo"},
        {{1, 0, 0, 0}, 1, 2, "pnlPuls"}, // automatic, not a thermostat:
                                         // unchanged
        {{1, 2, 0, 0}, 1, 2, "pnlPuls"},
        {{1, 3, 0, 0}, 1, 2, "pnlPuls"},
        {{255, 1, 0, 0}, 2, 2, "pnlTermo"},
    };
    for (const ConfigCase& c : cases) {
        PanelHost host(1);
        // Every case starts from negative pulse, mode 1 with polarity 2, so a record that selects
        // no panel mode shows up as those values unchanged.
        host.panel->SetOutputConfig({0, 3, 0, 0});
        host.panel->SetOutputConfig(c.record);
        EXPECT_EQ(host.panel->OutputMode(), c.mode) << int(c.record[0]) << "/" << int(c.record[1]);
        EXPECT_EQ(host.panel->PulsePolarity(), c.polarity) << int(c.record[0]) << "/" << int(c.record[1]);
        // The record reads back exactly as given, even when it selected nothing.
        EXPECT_EQ(host.panel->OutputConfig(), c.record);
        EXPECT_TRUE(host.Child(c.visible)->isVisible()) << c.visible;
    }
}

TEST(Panel, ClicksReportActions) {
    PanelHost host(1);
    // Left clicks report parameter 0, right-button presses parameter 1, a double-click on the name
    // 2.
    QTest::mouseClick(host.Child("sbOn"), Qt::LeftButton);
    QTest::mouseClick(host.Child("sbOff"), Qt::LeftButton);
    QTest::mousePress(host.Child("sbOn"), Qt::RightButton);
    QTest::mouseRelease(host.Child("sbOn"), Qt::RightButton);
    QTest::mousePress(host.Child("sbOff"), Qt::RightButton);
    QTest::mouseRelease(host.Child("sbOff"), Qt::RightButton);
    QTest::mouseDClick(host.Child("lblName"), Qt::LeftButton);
    QTest::mouseClick(host.Child("shpState"), Qt::LeftButton);
    const std::vector<std::pair<int, int>> want = {{paOn, 0},  {paOff, 0},          {paOn, 1},
                                                   {paOff, 1}, {paNameDblClick, 2}, {paStateClick, 0}};
    EXPECT_EQ(host.log.got, want);

    // A release outside the indicator is no state click.
    host.log.got.clear();
    QWidget* state = host.Child("shpState");
    QTest::mousePress(state, Qt::LeftButton, {}, QPoint(2, 2));
    // The release is 3 pixels past the indicator's right edge.
    QTest::mouseRelease(state, Qt::LeftButton, {}, QPoint(state->width() + 3, 2));
    EXPECT_TRUE(host.log.got.empty());

    host.panel->SetOutputConfig({0, 2, 0, 0});
    QTest::mouseClick(host.Child("sbPuls"), Qt::LeftButton);
    // The log is still empty from the previous step, so this must be the only report.
    EXPECT_EQ(host.log.got, (std::vector<std::pair<int, int>>{{paPulse, 0}}));
}

TEST(Panel, InvertedPanelsSwapClicksButNotRightButtonReports) {
    PanelHost host(1);
    host.panel->SetInverted(true);
    QTest::mouseClick(host.Child("sbOn"), Qt::LeftButton);
    QTest::mouseClick(host.Child("sbOff"), Qt::LeftButton);
    QTest::mousePress(host.Child("sbOn"), Qt::RightButton);
    // Only presses are sent here, yet four reports are expected, so right-button reports come on
    // the press.
    QTest::mousePress(host.Child("sbOff"), Qt::RightButton);
    // Left clicks swap On and Off for an inverted panel; right-button presses report each button's
    // own action.
    const std::vector<std::pair<int, int>> want = {{paOff, 0}, {paOn, 0}, {paOn, 1}, {paOff, 1}};
    EXPECT_EQ(host.log.got, want);
}

TEST(Panel, PredictClickShowsTheRequestedStateAtOnce) {
    {
        PanelHost host(1);
        host.panel->SetPredictClick(true);
        QTest::mouseClick(host.Child("sbOn"), Qt::LeftButton);
        EXPECT_EQ(host.StateColor(), kRed);
        QTest::mouseClick(host.Child("sbOff"), Qt::LeftButton);
        EXPECT_EQ(host.StateColor(), kSilver);
    }
    {
        // Inverted: "On" asks the module for off, and the panel shows it active.
        PanelHost host(1);
        host.panel->SetPredictClick(true);
        host.panel->SetInverted(true);
        // Raw state on, which the inverted panel shows as inactive.
        host.panel->SetState(true); // physically on = shown inactive
        EXPECT_EQ(host.StateColor(), kSilver);
        QTest::mouseClick(host.Child("sbOn"), Qt::LeftButton);
        EXPECT_EQ(host.StateColor(), kRed);
        // On asked the module for off, so the predicted raw state is false while the indicator
        // reads active.
        EXPECT_FALSE(host.panel->GetState());
        EXPECT_EQ(host.log.got.back(), std::make_pair(int(paOff), 0));
    }
    {
        // Pulses: positive shows on, negative shows off.
        PanelHost host(1);
        host.panel->SetPredictClick(true);
        host.panel->SetOutputConfig({0, 2, 0, 0});
        QTest::mouseClick(host.Child("sbPuls"), Qt::LeftButton);
        EXPECT_EQ(host.StateColor(), kRed);
        host.panel->SetOutputConfig({0, 3, 0, 0});
        QTest::mouseClick(host.Child("sbPuls"), Qt::LeftButton);
        EXPECT_EQ(host.StateColor(), kSilver);
    }
    {
        // Without prediction the state waits for the module.
        PanelHost host(1);
        QTest::mouseClick(host.Child("sbOn"), Qt::LeftButton);
        EXPECT_EQ(host.StateColor(), kSilver);
        // The click is still reported once; only the indicator waits.
        EXPECT_EQ(host.log.got.size(), 1u);
    }
}

TEST(Panel, DeferredUpdatesWaitForFlush) {
    PanelHost host(1);
    // With auto update off, setters collect changes until FlushUpdate(true).
    host.panel->SetAutoUpdate(false);
    host.panel->SetState(true);
    EXPECT_EQ(host.StateColor(), kSilver);
    host.panel->FlushUpdate(true);
    EXPECT_EQ(host.StateColor(), kRed);
}

// Counts paint events of a widget and its children.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        // Returns false so the paint still reaches the widget; the filter only counts.
        return false;
    }
};

TEST(Panel, SameValuesRepaintNothing) {
    PanelHost host(1);
    host.panel->SetOutputConfig({1, 1, 0, 0});
    TRalvoThermostatSettings t;
    t.Upper = 22;
    host.panel->SetThermostat(t);
    host.panel->SetState(true);
    host.panel->SetCounter(5);
    // Pending paints from the setup are handled before counting starts.
    QApplication::processEvents();
    PaintCounter count;
    host.panel->installEventFilter(&count);
    // Each child gets the filter too, since a change may repaint only one child.
    for (QWidget* w : host.panel->findChildren<QWidget*>())
        w->installEventFilter(&count);

    host.panel->SetState(true);
    host.panel->SetCounter(5);
    host.panel->SetCaption(host.panel->GetCaption());
    host.panel->SetOutputConfig({1, 1, 0, 0});
    host.panel->SetThermostat(t);
    host.panel->SetTempX(22);
    host.panel->SetInverted(false);
    host.panel->SetHidden(false);
    host.panel->SetShowNumber(false);
    // Any repaint the repeated setters scheduled runs here, before the count is checked.
    QApplication::processEvents();
    EXPECT_EQ(count.paints, 0);

    // A real change must repaint something.
    host.panel->SetState(false);
    QApplication::processEvents();
    EXPECT_GT(count.paints, 0);
}

TEST(Panel, BorderFadesIntoTheParent) {
    PanelHost host(0);
    QPalette pal = host.window.palette();
    // A dark parent colour makes each fade step tell apart from the frame.
    pal.setColor(QPalette::Window, QColor(0, 74, 0));
    host.window.setPalette(pal);
    const QImage img = host.Picture();
    const QColor frame(229, 240, 255), around(0, 74, 0);
    auto blend = [&](int percent) {
        // Takes percent of the frame colour and the rest from the parent: blend(33) is
        // (229*33)/100 = 75 red, (74*67+240*33)/100 = 128 green, (255*33)/100 = 84 blue.
        auto mix = [percent](int a, int b) { return (b * (100 - percent) + a * percent) / 100; };
        return QColor(mix(frame.red(), around.red()), mix(frame.green(), around.green()),
                      mix(frame.blue(), around.blue()));
    };
    const int y = img.height() / 2;
    // Column 0 is 33% frame, column 1 66% and column 2 the frame colour itself; the bottom row
    // fades like the left edge.
    EXPECT_EQ(QColor(img.pixel(0, y)), blend(33));
    EXPECT_EQ(QColor(img.pixel(1, y)), blend(66));
    EXPECT_EQ(QColor(img.pixel(2, y)), blend(100));
    EXPECT_EQ(QColor(img.pixel(img.width() / 2, img.height() - 1)), blend(33));
}

// The base rules without a look: prediction, logical state, visibility.
class BarePanel : public TfrmRPanelBase {
public:
    using TfrmRPanelBase::TfrmRPanelBase;
    // The caption is stored and returned as given, with none of the trimming the full panel does.
    QString GetCaption() const override { return caption_; }
    void SetCaption(const QString& name) override { caption_ = name; }

private:
    QString caption_;
};

struct PredictCase {
    bool predict;
    // before and after are the raw state around one DoAction call.
    uint8_t polarity, action, before, after;
};

TEST(PanelBase, DoActionPredictsAndReports) {
    // With prediction On sets 1, Off sets 0, a pulse sets 1 at polarity 1 and 0 at polarity 2 and
    // leaves the state at polarity 0; the name and state clicks change nothing, and without
    // prediction On changes nothing.
    const PredictCase cases[] = {
        {true, 0, paOn, 0, 1},           {true, 0, paOff, 1, 0},        {true, 1, paPulse, 0, 1},
        {true, 2, paPulse, 1, 0},        {true, 0, paPulse, 1, 1},      {true, 0, paPulse, 0, 0},
        {true, 0, paNameDblClick, 1, 1}, {true, 0, paStateClick, 0, 0}, {false, 1, paOn, 0, 0},
    };
    for (const PredictCase& c : cases) {
        BarePanel p;
        ActionLog log;
        p.SetOnAction(TPanelActionHandler(&log, &ActionLog::On));
        p.SetPredictClick(c.predict);
        p.SetPulsePolarity(c.polarity);
        p.SetStateValue(c.before);
        p.DoAction(c.action, 7);
        EXPECT_EQ(p.State(), c.after) << int(c.action) << " pol " << int(c.polarity);
        // Every case reports exactly its action with the parameter 7 it was given.
        EXPECT_EQ(log.got, (std::vector<std::pair<int, int>>{{c.action, 7}}));
    }
    BarePanel silent;
    silent.SetPredictClick(true);
    // With no receiver set, the only effect is the predicted state.
    silent.DoAction(paOn, 0); // no receiver: nothing happens but the prediction
    EXPECT_TRUE(silent.GetState());
}

TEST(PanelBase, LogicalStateAndVisibility) {
    QWidget window;
    auto* p = new BarePanel(&window);
    window.show();
    p->SetInverted(true);
    p->SetStateValue(1);
    // Inverted, a raw state of 1 reads logically false.
    EXPECT_FALSE(p->GetLogicalState());
    p->SetLogicalState(true);
    // Setting the logical state on an inverted panel stores the opposite raw value.
    EXPECT_EQ(p->State(), 0);
    p->SetHidden(true);
    EXPECT_FALSE(p->isVisible());
    p->SetHidden(false);
    EXPECT_TRUE(p->isVisible());
    // A panel given no geometry reports this default size of 353x81.
    EXPECT_EQ(p->size(), QSize(353, 81));
}

} // namespace
