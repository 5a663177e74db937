// Re-laying out the panel grid of a 32-input/32-output module after the window
// was resized: the grid choice, the moves and every panel's own arrangement.
// Prints figures; asserts nothing.

#include "u_PanelPreview.h"
#include "u_RPanelList.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Stats {
    double median = 0, mean = 0, worst = 0;
};

// Takes the samples by value so that sorting leaves the caller's vector untouched. The vector must
// not be empty, because index size/2 and back() need at least one element. For an even count the
// median is the upper middle value: 300 samples give index 150, the 151st smallest.
Stats Summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    Stats s;
    s.median = ms[ms.size() / 2];
    s.worst = ms.back();
    for (double v : ms)
        s.mean += v;
    s.mean /= double(ms.size());
    return s;
}

} // namespace

int main(int argc, char** argv) {
    // Set before QApplication is constructed, since the platform plugin is chosen there; offscreen
    // lets the benchmark run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QScrollArea area;
    area.resize(764, 668);
    auto* content = new QWidget;
    auto* panels = new QWidget(content);
    // The panels sit 23 pixels below the top of the content, and SetTopOffset below is given the
    // same 23, so the two values should be changed together.
    panels->move(0, 23);
    area.setWidget(content);
    TRPanelList list(panels);
    list.SetShowNumbers(true);
    list.SetTopOffset(23);
    list.SetCount(32, 32);
    FillDemoPanels(list);
    list.FinishLoad();
    area.show();
    // Lets the show and initial layout events finish before any timing starts.
    QApplication::processEvents();

    // Window sizes a user drags through: each step changes the panel size.
    const QSize sizes[] = {{764, 668}, {900, 700}, {1200, 800}, {1600, 900}, {640, 480}, {1024, 768}};
    // 50 rounds of 6 sizes give 300 samples in each series.
    constexpr int kRounds = 50;
    std::vector<double> layout, layoutAndPaint;
    QElapsedTimer t;
    for (int round = 0; round < kRounds; ++round) {
        for (const QSize& s : sizes) {
            t.start();
            // This series changes only the list's area and not the scroll area, so no events or
            // paints are counted, only the layout work done inside SetArea.
            list.SetArea(s.width(), s.height());
            layout.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        for (const QSize& s : sizes) {
            // The resize and its events are handled before the timer starts, so the scroll area's
            // own reaction is not counted; the viewport is then measured, because it can be
            // smaller than the area.
            area.resize(s);
            QApplication::processEvents();
            t.start();
            list.SetArea(area.viewport()->width(), area.viewport()->height());
            QApplication::processEvents(); // paints what moved
            layoutAndPaint.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    // The same area again: nothing may move.
    std::vector<double> unchanged;
    // The area from the last resize (640x480 in the sequence above) is repeated 300 times.
    for (int i = 0; i < 300; ++i) {
        t.start();
        list.SetArea(area.viewport()->width(), area.viewport()->height());
        unchanged.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    const Stats a = Summarise(layout), b = Summarise(layoutAndPaint), c = Summarise(unchanged);
    std::printf("64 panels (32 in / 32 out), %d resizes each (goal: under 10 ms)\n", int(layout.size()));
    std::printf("  re-layout after a resize:          median %.3f ms, mean %.3f ms, worst %.3f ms\n",
                a.median, a.mean, a.worst);
    std::printf("  re-layout and repaint:             median %.3f ms, mean %.3f ms, worst %.3f ms\n",
                b.median, b.mean, b.worst);
    std::printf("  same area again (nothing changes): median %.3f ms, mean %.3f ms, worst %.3f ms\n",
                c.median, c.mean, c.worst);
    return 0;
}
