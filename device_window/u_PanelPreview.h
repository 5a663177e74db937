#pragma once
// Renders a panel grid the way the device window's panel area shows it: a dark
// green scroll box with the "Vstupy"/"Výstupy" headings, the panel container 23
// pixels down and the corner holder. For looking at layouts without a module.

#include <QImage>
#include <QSize>
#include <functional>

class TRPanelList;

// Demonstration values: names, states, counter modes and all output modes.
void FillDemoPanels(TRPanelList& list);

// Creates `inputs` + `outputs` panels, lets `fill` set their values (the demo
// values when empty), lays them out for a panel area of `size` and returns the
// picture of the area.
QImage RenderPanelList(int inputs, int outputs, const QSize& size,
                       const std::function<void(TRPanelList&)>& fill = {});
