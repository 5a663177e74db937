#pragma once
// The trends window ("Graf"): the counters and the temperature of the device
// window's module over time, from the samples its polling rounds leave in a
// TTrendStore. The last 10 minutes by default (1 minute to 24 hours). The legend
// is a list beside the chart (it scrolls for modules with many inputs): each
// series' colour, name and latest value, and a check box that shows or hides it. Dragging a rectangle zooms
// in, the right button zooms out, the wheel zooms the time, dragging with the
// middle button (or Shift) pans; "Aktuální" follows the newest samples again.

#include "u_TrendStore.h"

#include <QWidget>
#include <functional>
#include <memory>

class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLineSeries;
class QListWidget;
class QPushButton;
class QValueAxis;

class TfTrends : public QWidget {
    Q_OBJECT
public:
    // A counter's caption as the user knows it (its input panel's name), or empty.
    using TCounterName = std::function<QString(int number)>;

    explicit TfTrends(std::shared_ptr<const TTrendStore> store, QWidget* parent = nullptr);

    void SetModuleName(const QString& name);
    void SetCounterNames(TCounterName names) { counterNames_ = std::move(names); }

    // Shows what the store holds now: called after each polling round.
    void UpdateChart();
    // The span the chart shows while it follows the newest samples.
    qint64 SpanMs() const;
    void SetSpanMs(qint64 ms);
    // Following the newest samples (off after a zoom or a pan).
    bool Live() const { return live_; }
    void SetLive(bool on);
    // The chart with its legend as a PNG picture, whole or not at all.
    bool SavePicture(const QString& file);
    // The series' names as the legend shows them, with the latest values.
    QString CounterLegend(int index) const;
    QString TemperatureLegend() const;

    QComboBox* cbSpan = nullptr;
    // The legend: the counters' rows, then the temperature's.
    QListWidget* lstSeries = nullptr;
    QPushButton* cmdLive = nullptr;
    QPushButton* cmdSavePicture = nullptr;
    QWidget* pnlPicture = nullptr; // the chart and the legend
    QChartView* chartView = nullptr;
    QChart* chart = nullptr;
    QDateTimeAxis* axisTime = nullptr;
    QValueAxis* axisCounters = nullptr;
    QValueAxis* axisTemperature = nullptr;
    QVector<QLineSeries*> counterSeries;
    QLineSeries* temperatureSeries = nullptr;

public slots:
    void SavePictureClick();

private:
    void EnsureSeries();
    void ShowLegend();
    QLineSeries* AddSeries(QValueAxis* axis);
    QString CounterCaption(int index) const;
    void UserMoved();

    std::shared_ptr<const TTrendStore> store_;
    TCounterName counterNames_;
    bool live_ = true;
};
