// The panel grid: how many columns it picks for the visible area and where each
// panel ends up, for the layouts a device window meets.

#include "u_RPanelList.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <vector>

namespace {

// A window with a panel container and the two headings, like the device window.
struct GridHost {
    QWidget window;
    QWidget* container;
    QLabel* inputCaption;
    QLabel* outputCaption;
    std::unique_ptr<TRPanelList> list;

    GridHost() {
        window.resize(2000, 1500);
        inputCaption = new QLabel(QStringLiteral("Vstupy"), &window);
        outputCaption = new QLabel(QStringLiteral("Výstupy"), &window);
        container = new QWidget(&window);
        list = std::make_unique<TRPanelList>(container);
        list->SetInputCaption(inputCaption);
        list->SetOutputCaption(outputCaption);
        window.show();
    }

    void Build(int inputs, int outputs, std::set<int> hiddenInputs = {}, std::set<int> hiddenOutputs = {}) {
        list->SetCount(inputs, outputs);
        for (int i = 0; i < list->InputCount(); ++i)
            list->SetInputName(i, QStringLiteral("In %1").arg(i + 1), false, hiddenInputs.count(i) > 0);
        for (int i = 0; i < list->OutputCount(); ++i)
            list->SetOutputName(i, QStringLiteral("Out %1").arg(i + 1), false, hiddenOutputs.count(i) > 0);
    }
};

struct GridCase {
    const char* what;
    int inputs, outputs;
    int width, height;
    int inputColumns, outputColumns; // as stored by the column choice
    QSize panel;                     // size of every visible panel
    QRect container;                 // top is the list's top offset (0 here)
};

void PrintTo(const GridCase& c, std::ostream* os) {
    *os << c.what;
}

class PanelGridTable : public ::testing::TestWithParam<GridCase> {};

// Worked by hand from the grid rules.
const GridCase kGridCases[] = {
    // 8/8 fits with one column each; two columns each would make panels only 143 wide.
    {"8/8 in 600x400", 8, 8, 600, 400, 1, 1, {292, 45}, {0, 0, 599, 400}},
    // 8/8 at the smallest window: panels exactly six times as wide as high, no growth.
    {"8/8 in 400x300", 8, 8, 400, 300, 1, 1, {192, 32}, {0, 0, 399, 300}},
    // A tall window never widens the grid: panels are clamped to 450 x 90 and centred.
    {"2/2 in 1600x900", 2, 2, 1600, 900, 1, 1, {450, 90}, {342, 0, 915, 900}},
    // A wide, low window: one row of four panels.
    {"2/2 in 1600x150", 2, 2, 1600, 150, 2, 2, {393, 90}, {1, 0, 1597, 150}},
    // 3/3: growing to (2,2) pays, (3,3) would make panels less than a quarter taller.
    {"3/3 in 1600x130", 3, 3, 1600, 130, 2, 2, {393, 58}, {1, 0, 1597, 130}},
    // Too high for one column each: the lowest grid that fits the width wins.
    {"32/32 in 764x400", 32, 32, 764, 400, 3, 3, {121, 30}, {1, 0, 761, 400}},
    // Too high and no grid is lower within the width: keep (1,1) and scroll.
    {"32/32 in 400x300", 32, 32, 400, 300, 1, 1, {192, 28}, {0, 0, 399, 1030}},
    // Seven inputs, no outputs, too high: two input columns.
    {"7/0 in 400x200", 7, 0, 400, 200, 2, 0, {192, 44}, {0, 0, 399, 200}},
    // A huge area: panels clamped to 450 x 90, grid centred.
    {"1/1 in 3000x2000", 1, 1, 3000, 2000, 1, 1, {450, 90}, {1042, 0, 915, 2000}},
    // A tiny area: panels at least 120 wide and at most a quarter as high; wider
    // than the area, so the grid starts at 0.
    {"1/1 in 100x50", 1, 1, 100, 50, 1, 1, {120, 30}, {0, 0, 255, 50}},
};

TEST_P(PanelGridTable, ColumnsSizesAndPlaces) {
    const GridCase& c = GetParam();
    GridHost host;
    host.Build(c.inputs, c.outputs);
    host.list->SetArea(c.width, c.height);

    EXPECT_EQ(host.list->InputColumns(), c.inputColumns) << c.what;
    EXPECT_EQ(host.list->OutputColumns(), c.outputColumns) << c.what;
    EXPECT_EQ(host.container->geometry(), c.container) << c.what;
    EXPECT_TRUE(host.container->isVisible()) << c.what;

    // Every panel where the grid formula puts it: inputs column by column from the
    // left, outputs to their right, rows from the top.
    const int gap = 5, rowGap = 4;
    const int a = std::max(1, std::min(c.inputColumns, c.inputs));
    const int b = std::max(1, std::min(c.outputColumns, c.outputs));
    const int X = (gap + c.panel.width()) * std::min(c.inputColumns, c.inputs);
    for (int k = 0; k < c.inputs; ++k) {
        const int col = k % a, row = k / a;
        const QRect want(gap * (col + 1) + col * c.panel.width(), gap + row * (c.panel.height() + rowGap),
                         c.panel.width(), c.panel.height());
        EXPECT_EQ(host.list->Input(k)->geometry(), want) << c.what << " input " << k;
        EXPECT_TRUE(host.list->Input(k)->isVisible());
    }
    for (int k = 0; k < c.outputs; ++k) {
        const int col = k % b, row = k / b;
        const QRect want(gap * (col + 1) + X + col * c.panel.width(), gap + row * (c.panel.height() + rowGap),
                         c.panel.width(), c.panel.height());
        EXPECT_EQ(host.list->Output(k)->geometry(), want) << c.what << " output " << k;
    }
    // Headings above their groups.
    EXPECT_EQ(host.inputCaption->isVisible(), c.inputs > 0);
    EXPECT_EQ(host.outputCaption->isVisible(), c.outputs > 0);
    if (c.inputs > 0) {
        EXPECT_EQ(host.inputCaption->x(), gap + c.container.x());
    }
    if (c.outputs > 0) {
        EXPECT_EQ(host.outputCaption->x(), gap + X + c.container.x());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PanelGridTable, ::testing::ValuesIn(kGridCases));

TEST(PanelGrid, SevenInputsInTwoColumnsLeaveTheLastRowHalfFull) {
    GridHost host;
    host.Build(7, 0);
    host.list->SetArea(400, 200);
    ASSERT_EQ(host.list->InputColumns(), 2);
    const QRect last = host.list->Input(6)->geometry();
    EXPECT_EQ(last.topLeft(), QPoint(5, 5 + 3 * (44 + 4)));
    EXPECT_EQ(host.list->Input(5)->x(), 5 + 192 + 5);
    EXPECT_EQ(host.list->Input(5)->y(), last.y() - 48);
}

TEST(PanelGrid, HiddenPanelsLeaveNoGap) {
    GridHost host;
    host.Build(5, 3, /*hidden inputs*/ {1}, /*hidden outputs*/ {0, 2});
    host.list->SetArea(600, 400);
    // Visible: inputs 0, 2, 3, 4 and output 1. One column each, four rows.
    ASSERT_EQ(host.list->InputColumns(), 1);
    const int h = host.list->Input(0)->height();
    EXPECT_FALSE(host.list->Input(1)->isVisible());
    EXPECT_EQ(host.list->Input(0)->y(), 5);
    EXPECT_EQ(host.list->Input(2)->y(), 5 + (h + 4)); // moved up into the hidden one's place
    EXPECT_EQ(host.list->Input(4)->y(), 5 + 3 * (h + 4));
    EXPECT_FALSE(host.list->Output(0)->isVisible());
    EXPECT_EQ(host.list->Output(1)->y(), 5);
    EXPECT_FALSE(host.list->Output(2)->isVisible());

    // Showing the hidden input again puts it back between its neighbours.
    host.list->Input(1)->SetHidden(false);
    host.list->Rearrange();
    EXPECT_TRUE(host.list->Input(1)->isVisible());
    EXPECT_LT(host.list->Input(0)->y(), host.list->Input(1)->y());
    EXPECT_LT(host.list->Input(1)->y(), host.list->Input(2)->y());
}

TEST(PanelGrid, AllHiddenOrNoneHideTheHeadingsAndFillTheArea) {
    GridHost host;
    host.list->SetTopOffset(23);
    host.Build(3, 2, {0, 1, 2}, {0, 1});
    host.list->SetArea(700, 523);
    EXPECT_FALSE(host.inputCaption->isVisible());
    EXPECT_FALSE(host.outputCaption->isVisible());
    EXPECT_EQ(host.container->geometry(), QRect(0, 23, 700, 500));

    host.list->SetCount(0, 0);
    host.list->Rearrange();
    EXPECT_EQ(host.list->InputCount(), 0);
    EXPECT_EQ(host.list->OutputCount(), 0);
    EXPECT_FALSE(host.inputCaption->isVisible());
    EXPECT_EQ(host.container->geometry(), QRect(0, 23, 700, 500));
}

TEST(PanelGrid, NewPanelsAreHiddenUntilShownAndNamedForTheirPlace) {
    GridHost host;
    host.list->SetCount(2, 3);
    ASSERT_EQ(host.list->InputCount(), 2);
    ASSERT_EQ(host.list->OutputCount(), 3);
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(host.list->Input(i)->isVisible());
    EXPECT_EQ(host.list->Input(1)->objectName(), QStringLiteral("RalvoInput_2"));
    EXPECT_EQ(host.list->Output(2)->objectName(), QStringLiteral("RalvoOutput_3"));
    EXPECT_EQ(host.list->Output(0)->Kind(), 1);
    EXPECT_EQ(host.list->Input(5), nullptr);
    EXPECT_EQ(host.list->Output(-1), nullptr);

    host.list->ShowAll(true, false);
    EXPECT_TRUE(host.list->Input(0)->isVisible());
    EXPECT_FALSE(host.list->Output(0)->isVisible());
    host.list->OutputNamesNotSupported();
    EXPECT_TRUE(host.list->Output(2)->isVisible());
}

TEST(PanelGrid, AbsurdCountsAreClamped) {
    GridHost host;
    host.list->SetCount(100000, -7);
    EXPECT_EQ(host.list->InputCount(), TRPanelList::kMaxPanels);
    EXPECT_EQ(host.list->OutputCount(), 0);
    host.list->ShowAll(true, true);
    host.list->SetArea(764, 645);
    EXPECT_GE(host.list->Input(0)->width(), 120);
    // Bad indexes from a confused caller change nothing and do not crash.
    host.list->SetInputName(-1, QStringLiteral("x"), false, false);
    host.list->SetOutputConfig(3, {1, 1, 0, 0});
    host.list->SetCounter(1000, 5);
}

TEST(PanelGrid, ModeBytesSelectTheOutputControls) {
    GridHost host;
    host.Build(0, 4);
    host.list->SetArea(600, 400);
    host.list->SetOutputModeByte(0, 0x00); // manual
    host.list->SetOutputModeByte(1, 0x02); // positive pulse
    host.list->SetOutputModeByte(2, 0xA5); // automatic, thermostat
    host.list->SetOutputModeByte(3, 0xFF); // automatic, no panel mode: stays manual
    auto shown = [&](int i, const char* child) {
        return host.list->Output(i)->findChild<QWidget*>(QString::fromLatin1(child))->isVisible();
    };
    EXPECT_TRUE(shown(0, "pnlOn"));
    EXPECT_TRUE(shown(1, "pnlPuls"));
    EXPECT_TRUE(shown(2, "pnlTermo"));
    EXPECT_EQ(host.list->Output(2)->OutputConfig(), (TRalvoOutputMode{1, 1, 2, 1}));
    EXPECT_TRUE(shown(3, "pnlOn"));
}

TEST(PanelGrid, FixedGridKeepsOneColumnEach) {
    GridHost host;
    host.list->SetFixedGrid(true);
    host.Build(2, 2);
    host.list->SetArea(1600, 150);
    EXPECT_EQ(host.list->InputColumns(), 1);
    EXPECT_EQ(host.list->OutputColumns(), 1);
}

// Counts moves, resizes and hides of the container and the panels.
class GeometryWatcher : public QObject {
public:
    int events = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Hide:
        case QEvent::Show:
        case QEvent::Paint:
            ++events;
            break;
        default:
            break;
        }
        return false;
    }
};

TEST(PanelGrid, AnUnchangedLayoutTouchesNothing) {
    GridHost host;
    host.Build(8, 8);
    host.list->SetArea(764, 645);
    QApplication::processEvents();
    GeometryWatcher watch;
    host.container->installEventFilter(&watch);
    for (int i = 0; i < 8; ++i) {
        host.list->Input(i)->installEventFilter(&watch);
        host.list->Output(i)->installEventFilter(&watch);
    }
    host.list->SetArea(764, 645);
    host.list->Rearrange();
    QApplication::processEvents();
    EXPECT_EQ(watch.events, 0);

    // A different area does move things.
    host.list->SetArea(900, 645);
    QApplication::processEvents();
    EXPECT_GT(watch.events, 0);
}

TEST(PanelGrid, ActionsReachTheReceiverWithThePanel) {
    struct Receiver {
        std::vector<std::tuple<TRPanelList*, TfrmRPanelBase*, int, int>> got;
        void OnAction(TRPanelList* l, TfrmRPanelBase* p, uint8_t a, uint8_t v) {
            got.emplace_back(l, p, a, v);
        }
    } r;
    GridHost host;
    host.Build(1, 2);
    host.list->SetArea(600, 400);
    host.list->Output(1)->DoAction(paPulse, 0);
    EXPECT_TRUE(r.got.empty()); // no receiver yet: nothing, no error
    host.list->SetOnAction(&r, &Receiver::OnAction);
    host.list->Output(1)->DoAction(paOff, 1);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(std::get<0>(r.got[0]), host.list.get());
    EXPECT_EQ(std::get<1>(r.got[0]), host.list->Output(1));
    EXPECT_EQ(std::get<2>(r.got[0]), int(paOff));
    EXPECT_EQ(std::get<3>(r.got[0]), 1);
}

TEST(PanelGrid, RebuildingFromInsideAnActionIsSafe) {
    GridHost host;
    struct Rebuilder {
        TRPanelList* list = nullptr;
        int calls = 0;
        void OnAction(TRPanelList*, TfrmRPanelBase*, uint8_t, uint8_t) {
            ++calls;
            list->SetCount(2, 2);
        }
    } r;
    r.list = host.list.get();
    host.Build(1, 1);
    host.list->SetOnAction(&r, &Rebuilder::OnAction);
    host.list->Output(0)->DoAction(paOn, 0);
    QApplication::processEvents();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(host.list->OutputCount(), 2);
}

TEST(PanelGrid, ScrollAreaGrowsWithTheGridAndKeepsItsPosition) {
    QScrollArea area;
    area.resize(420, 300);
    auto* content = new QWidget;
    auto* container = new QWidget(content);
    container->move(0, 23);
    auto* holder = new QWidget(content);
    holder->resize(25, 25);
    area.setWidget(content);
    area.show();
    TRPanelList list(container);
    list.SetTopOffset(23);
    list.SetCount(32, 32);
    list.ShowAll(true, true);
    list.SetArea(area.viewport()->width(), area.viewport()->height());
    QApplication::processEvents();
    // The grid is higher than the area: the scroll area can reach its bottom.
    EXPECT_GE(content->height(), container->geometry().bottom() + 1);
    EXPECT_GT(area.verticalScrollBar()->maximum(), 0);

    // Without a holder the scroll position survives a rebuild of the layout.
    area.verticalScrollBar()->setValue(200);
    list.Input(0)->SetHidden(true);
    list.Rearrange();
    EXPECT_EQ(area.verticalScrollBar()->value(), 200);

    // With a holder it sits in the container's lower right corner.
    list.SetHolder(holder);
    list.Rearrange();
    EXPECT_EQ(holder->geometry().bottomRight(), container->geometry().bottomRight());
}

TEST(PanelGrid, FinishLoadShowsCollectedUpdatesAndLaysOut) {
    GridHost host;
    host.list->SetAutoUpdate(false);
    host.Build(0, 1);
    host.list->SetOutputState(0, true);
    host.list->SetArea(600, 400);
    host.list->FinishLoad();
    TfrmRPanelBase* panel = host.list->Output(0);
    EXPECT_TRUE(panel->isVisible());
    // The state indicator shows the state collected while updates were held back.
    auto* shape = panel->findChild<QWidget*>(QStringLiteral("shpState"));
    ASSERT_NE(shape, nullptr);
    const QImage img = panel->grab().toImage();
    EXPECT_EQ(QColor(img.pixel(shape->geometry().center())), QColor(255, 0, 0));
    EXPECT_EQ(host.list->FormatTemperature(20.0f).right(2), QStringLiteral("°C"));
    host.list->SetFahrenheit(true);
    EXPECT_EQ(host.list->FormatTemperature(20.0f).right(2), QStringLiteral("°F"));
}

} // namespace
