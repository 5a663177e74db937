/*
 * Builds off screen a scroll area like the device window's panel area, fills a TRPanelList with
 * caller-supplied or demonstration values, lets it lay out for the viewport and grabs the result
 * as an image. The list's setters skip indices it has no panel for, so the demo fill works for any
 * counts.
 */
#include "u_PanelPreview.h"

#include "u_RPanelList.h"
#include "u_UiHelpers.h"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>

namespace {
const QColor kWindowBack(0, 74, 0);

// Auto-fill makes the widget paint the Window colour itself instead of showing what lies below.
void Paint(QWidget* w, const QColor& back) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, back);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// Headings start hidden; the list shows each one only while its side has visible panels.
QLabel* Heading(QWidget* parent, const QString& text, const QColor& color) {
    auto* l = new QLabel(text, parent);
    QFont f(QStringLiteral("Verdana"));
    f.setPointSize(9);
    f.setBold(true);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    l->adjustSize();
    l->move(5, 4);
    l->hide();
    return l;
}
} // namespace

void FillDemoPanels(TRPanelList& list) {
    for (int i = 0; i < list.InputCount(); ++i) {
        // Every seventh input from index 5 is inverted, counter modes cycle 0 … 3 and every third
        // input is on.
        list.SetInputName(i, QStringLiteral("Vstup %1").arg(i + 1), i % 7 == 5, false);
        list.SetCounterMode(i, uint8_t(i % 4));
        list.SetCounter(i, i * 137);
        list.SetInputState(i, i % 3 == 0);
    }
    for (int i = 0; i < list.OutputCount(); ++i) {
        // Every fifth output gets a long caption.
        const QString name = i % 5 == 4 ? QStringLiteral("Čerpadlo topení v garáži %1").arg(i + 1)
                                        : QStringLiteral("Výstup %1").arg(i + 1);
        list.SetOutputName(i, name, i % 6 == 5, false);
        TRalvoOutputMode mode{0, 0, 0, 0};
        switch (i % 4) {
        case 1:
            mode = {0, 2, 0, 0}; // positive pulse
            break;
        case 2:
            mode = {0, 3, 0, 0}; // negative pulse
            break;
        case 3:
            // Thermostat outputs take their two last mode bytes from the index: i = 11 gives 2 and
            // 1.
            mode = {1, 1, uint8_t((i / 4) % 4), uint8_t((i / 8) % 2)}; // thermostat
            break;
        default:
            break;
        }
        list.SetOutputConfig(i, mode);
        TRalvoThermostatSettings t;
        t.F1 = mode[2];
        t.F2 = mode[3];
        t.Upper = 22.5f;
        t.Lower = 19.0f;
        list.SetThermostat(i, t);
        list.SetPulseTime(i, 0.5f);
        list.SetOutputState(i, i % 2 == 0);
    }
}

QImage RenderPanelList(int inputs, int outputs, const QSize& size,
                       const std::function<void(TRPanelList&)>& fill) {
    RegisterFontSubstitutes();
    QScrollArea area;
    area.setFrameShape(QFrame::NoFrame);
    area.resize(size);
    Paint(&area, kWindowBack);
    Paint(area.viewport(), kWindowBack);
    auto* content = new QWidget;
    Paint(content, kWindowBack);
    auto* inputCaption = Heading(content, QStringLiteral("Vstupy"), QColor(115, 170, 253));
    auto* outputCaption = Heading(content, QString::fromUtf8("Výstupy"), QColor(128, 255, 128));
    auto* panels = new QWidget(content);
    panels->setObjectName(QStringLiteral("pnlPanels"));
    panels->move(0, 23);
    auto* holder = new QLabel(content);
    holder->setObjectName(QStringLiteral("imgHolder"));
    holder->resize(25, 25);
    area.setWidget(content);

    // Declared after `area`, so it is destroyed first and deletes its panels while their parent
    // still exists.
    TRPanelList list(panels);
    list.SetShowNumbers(true);
    list.SetHolder(holder);
    list.SetInputCaption(inputCaption);
    list.SetOutputCaption(outputCaption);
    // The same 23 as the container's move above, so the container stays where it is.
    list.SetTopOffset(23);
    list.SetCount(inputs, outputs);
    if (fill)
        fill(list);
    else
        FillDemoPanels(list);
    list.FinishLoad();

    area.show();
    // Lets the scroll area settle its viewport size before the first layout.
    QApplication::processEvents();
    // As the window does: lay out for the visible area, again when scroll bars
    // appeared or vanished because of it.
    for (int i = 0; i < 3; ++i) {
        const QSize vp = area.viewport()->size();
        list.SetArea(vp.width(), vp.height());
        QApplication::processEvents();
        if (area.viewport()->size() == vp) break;
    }
    return area.grab().toImage();
}
