/*
 * Builds the trends window: a span box, the "Aktuální" and save buttons, a chart with a time axis,
 * a counter axis and a temperature axis, and a checkable list that serves as the legend.
 * UpdateChart does most of the work. It adds series for anything new in the store, then picks the
 * time window: in live mode the chosen span ending at the newest sample, otherwise the range the
 * user zoomed or panned to. It then refills each visible series, refreshes the legend and, only in
 * live mode, fits the value axes. The chart view reports each zoom or pan through a callback to
 * UserMoved, which leaves live mode. Choosing a span or pressing "Aktuální" returns to live mode.
 * Each list row holds its series pointer in Qt::UserRole, which ties the row's check box to that
 * series' visibility.
 */
#include "ufTrends.h"

#include "u_Helpers.h"
#include "u_UiHelpers.h"

#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QListWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr qint64 kMinute = 60 * 1000;
// Passed to TTrendSeries::Points as the point limit for each series on every redraw.
constexpr int kMaxPointsPerSeries = 1200; // about two per pixel of a wide window

struct TSpan {
    const char* text;
    qint64 ms;
};
// Each entry becomes a cbSpan item whose data is the span in milliseconds; SetSpanMs selects only
// values that exactly match one of these.
const TSpan kSpans[] = {
    {"1 minuta", kMinute},         {"5 minut", 5 * kMinute},        {"10 minut", 10 * kMinute},
    {"30 minut", 30 * kMinute},    {"1 hodina", 60 * kMinute},      {"3 hodiny", 3 * 60 * kMinute},
    {"6 hodin", 6 * 60 * kMinute}, {"12 hodin", 12 * 60 * kMinute}, {"24 hodin", 24 * 60 * kMinute},
};
// The index into kSpans, which selects its third entry (10 minutes).
constexpr int kDefaultSpan = 2;

// Rubber-band zoom (left button; the right button zooms out), the wheel zooms
// the time around the pointer, the middle button or Shift with the left one pans.
class TTrendChartView : public QChartView {
public:
    // The moved callback runs after each finished pan, each rubber-band or right-click zoom and
    // each wheel step.
    TTrendChartView(QChart* chart, std::function<void()> moved, QWidget* parent)
        : QChartView(chart, parent), moved_(std::move(moved)) {
        setRubberBand(QChartView::RectangleRubberBand);
        setRenderHint(QPainter::Antialiasing);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        // Accepting the press here stops the base class from starting a rubber band for these
        // buttons.
        if (e->button() == Qt::MiddleButton ||
            (e->button() == Qt::LeftButton && (e->modifiers() & Qt::ShiftModifier))) {
            panning_ = true;
            last_ = e->position();
            setCursor(Qt::ClosedHandCursor);
            e->accept();
            return;
        }
        QChartView::mousePressEvent(e);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (panning_) {
            const QPointF d = e->position() - last_;
            last_ = e->position();
            // Only the delta since the previous move is applied, so the pan builds up move by
            // move; the x delta is negated so the plotted content follows the pointer
            // horizontally.
            chart()->scroll(-d.x(), d.y());
            e->accept();
            return;
        }
        QChartView::mouseMoveEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (panning_) {
            panning_ = false;
            unsetCursor();
            moved_();
            e->accept();
            return;
        }
        QChartView::mouseReleaseEvent(e);
        // The base class has just zoomed in (rubber band) or out (right click), so the owner is
        // told; releases of other buttons change nothing.
        if (e->button() == Qt::LeftButton || e->button() == Qt::RightButton) moved_();
    }
    void wheelEvent(QWheelEvent* e) override {
        const QRectF plot = chart()->plotArea();
        // A purely horizontal wheel or an empty plot area is ignored.
        if (e->angleDelta().y() == 0 || plot.width() <= 0) return;
        // 0.8 shows 80% of the current width and 1.25 shows 125%; the two are inverse, so one
        // notch in and one notch out restore the span.
        const double factor = e->angleDelta().y() > 0 ? 0.8 : 1.25;
        // The new rectangle keeps the time under the pointer fixed. For example, with a plot from
        // 0 to 500, the pointer at 200 and factor 0.8, the rectangle spans 40 to 440, and the
        // pointer stays at 40% of its width. The full height is kept, so only the time axis zooms.
        const double x = std::clamp(e->position().x(), plot.left(), plot.right());
        chart()->zoomIn(
            QRectF(x - (x - plot.left()) * factor, plot.top(), plot.width() * factor, plot.height()));
        moved_();
        e->accept();
    }

private:
    std::function<void()> moved_;
    bool panning_ = false;
    QPointF last_;
};

// Fits an axis to the values drawn, with a little room above and below.
void FitAxis(QValueAxis* axis, double lo, double hi, double minRoom) {
    // lo > hi means no sample widened the sentinel range, so the axis falls back to 0..1.
    if (lo > hi) {
        axis->setRange(0, 1);
        return;
    }
    // Counters from 100 to 300 get 10 of room, giving 90..310 before nice numbers; a flat line at
    // 5 gets minRoom 1, giving 4..6.
    const double room = std::max(minRoom, (hi - lo) * 0.05);
    axis->setRange(lo - room, hi + room);
    axis->applyNiceNumbers();
}
} // namespace

TfTrends::TfTrends(std::shared_ptr<const TTrendStore> store, QWidget* parent)
    : QWidget(parent, Qt::Window), store_(std::move(store)) {
    setObjectName(QStringLiteral("fTrends"));
    // Closing the window destroys it, which SavePictureClick must allow for while its dialog runs.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Graf"));
    resize(900, 560);

    cbSpan = new QComboBox(this);
    cbSpan->setObjectName(QStringLiteral("cbSpan"));
    for (const TSpan& s : kSpans)
        cbSpan->addItem(QString::fromUtf8(s.text), QVariant::fromValue(s.ms));
    cbSpan->setCurrentIndex(kDefaultSpan);
    // Any span change returns to live mode and drops a zoom.
    connect(cbSpan, &QComboBox::currentIndexChanged, this, [this] { SetLive(true); });
    cmdLive = new QPushButton(QStringLiteral("Aktuální"), this);
    cmdLive->setObjectName(QStringLiteral("cmdLive"));
    cmdLive->setToolTip(QStringLiteral("Zrušit přiblížení a sledovat nejnovější hodnoty"));
    cmdLive->setEnabled(false);
    connect(cmdLive, &QPushButton::clicked, this, [this] { SetLive(true); });
    cmdSavePicture = new QPushButton(QStringLiteral("Uložit obrázek…"), this);
    cmdSavePicture->setObjectName(QStringLiteral("cmdSavePicture"));
    connect(cmdSavePicture, &QPushButton::clicked, this, &TfTrends::SavePictureClick);
    // Created without a parent; adding it to the body layout reparents it into pnlPicture.
    lstSeries = new QListWidget;
    lstSeries->setObjectName(QStringLiteral("lstSeries"));
    lstSeries->setFixedWidth(230);
    lstSeries->setSelectionMode(QAbstractItemView::NoSelection);
    // ShowLegend blocks this signal, so only check-box changes arrive here; the redraw happens
    // only when the visibility actually changes.
    connect(lstSeries, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        auto* series = static_cast<QLineSeries*>(item->data(Qt::UserRole).value<QObject*>());
        const bool on = item->checkState() == Qt::Checked;
        if (series && series->isVisible() != on) {
            series->setVisible(on);
            UpdateChart();
        }
    });

    // The chart view created below takes ownership of the chart.
    chart = new QChart();
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 4, 4));
    axisTime = new QDateTimeAxis(chart);
    axisTime->setTitleText(QStringLiteral("Čas"));
    axisTime->setTickCount(7);
    chart->addAxis(axisTime, Qt::AlignBottom);
    axisCounters = new QValueAxis(chart);
    axisCounters->setTitleText(QStringLiteral("Čítače"));
    axisCounters->setLabelFormat(QStringLiteral("%.0f"));
    chart->addAxis(axisCounters, Qt::AlignLeft);
    axisTemperature = new QValueAxis(chart);
    axisTemperature->setTitleText(QStringLiteral("Teplota [°C]"));
    axisTemperature->setLabelFormat(QStringLiteral("%.1f"));
    chart->addAxis(axisTemperature, Qt::AlignRight);
    chartView = new TTrendChartView(
        chart, [this] { UserMoved(); }, nullptr);
    chartView->setObjectName(QStringLiteral("chartView"));

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Období:"), this));
    top->addWidget(cbSpan);
    top->addWidget(cmdLive);
    top->addStretch(1);
    top->addWidget(cmdSavePicture);
    // The chart and its legend: what a saved picture shows.
    pnlPicture = new QWidget(this);
    pnlPicture->setObjectName(QStringLiteral("pnlPicture"));
    auto* body = new QHBoxLayout(pnlPicture);
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(chartView, 1);
    body->addWidget(lstSeries);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(pnlPicture, 1);
    UpdateChart();
}

void TfTrends::SetModuleName(const QString& name) {
    setWindowTitle(name.isEmpty() ? QStringLiteral("Graf") : QStringLiteral("Graf – ") + name);
}

qint64 TfTrends::SpanMs() const {
    return cbSpan->currentData().toLongLong();
}

void TfTrends::SetSpanMs(qint64 ms) {
    const int i = cbSpan->findData(QVariant::fromValue(ms));
    if (i >= 0) cbSpan->setCurrentIndex(i);
}

void TfTrends::SetLive(bool on) {
    live_ = on;
    cmdLive->setEnabled(!on);
    UpdateChart();
}

void TfTrends::UserMoved() {
    // live_ is cleared before UpdateChart so that it reads the axis range left by the zoom or pan
    // instead of overwriting it with the span.
    live_ = false;
    cmdLive->setEnabled(true);
    UpdateChart();
}

QLineSeries* TfTrends::AddSeries(QValueAxis* axis) {
    // The series shares the time axis with all others; its list row starts checked and carries the
    // series pointer.
    auto* series = new QLineSeries(chart);
    chart->addSeries(series);
    series->attachAxis(axisTime);
    series->attachAxis(axis);
    auto* item = new QListWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
    item->setData(Qt::UserRole, QVariant::fromValue<QObject*>(series));
    lstSeries->addItem(item);
    return series;
}

void TfTrends::EnsureSeries() {
    // The temperature's row stays last.
    while (counterSeries.size() < store_->CounterCount()) {
        counterSeries.append(AddSeries(axisCounters));
        // Once the temperature row exists, a new counter row lands after it, and moving the
        // second-to-last row to the end restores the order. For example, C1,T,C2 becomes C1,C2,T.
        if (temperatureSeries) lstSeries->addItem(lstSeries->takeItem(lstSeries->count() - 2));
    }
    // The temperature series is created once, and only after the store holds a temperature sample.
    if (!temperatureSeries && !store_->Temperature().Empty()) {
        temperatureSeries = AddSeries(axisTemperature);
        QPen pen(QColor(200, 40, 40));
        pen.setWidthF(2.5);
        temperatureSeries->setPen(pen);
    }
}

void TfTrends::ShowLegend() {
    // Blocking signals keeps the text and icon updates from reaching the itemChanged handler.
    QSignalBlocker quiet(lstSeries);
    for (int i = 0; i < lstSeries->count(); ++i) {
        QListWidgetItem* item = lstSeries->item(i);
        auto* series = static_cast<QLineSeries*>(item->data(Qt::UserRole).value<QObject*>());
        // A row is identified by its series pointer: an index in counterSeries, or otherwise the
        // temperature.
        const int counter = int(counterSeries.indexOf(series));
        item->setText(counter >= 0 ? CounterLegend(counter) : TemperatureLegend());
        QPixmap swatch(14, 14);
        swatch.fill(series->pen().color());
        item->setIcon(QIcon(swatch));
    }
}

QString TfTrends::CounterCaption(int index) const {
    // counterNames_ receives the 1-based number. For index 2 with caption "Pump" the result is
    // "Čítač 3 (Pump)"; with an empty caption it is "Čítač 3".
    const QString caption = counterNames_ ? counterNames_(index + 1).trimmed() : QString();
    const QString number = QStringLiteral("Čítač %1").arg(index + 1);
    return caption.isEmpty() ? number : number + QStringLiteral(" (") + caption + QLatin1Char(')');
}

QString TfTrends::CounterLegend(int index) const {
    // An index outside the store, or a counter with no samples, gets its caption without a value.
    if (index < 0 || index >= store_->CounterCount() || store_->Counter(index).Empty())
        return CounterCaption(index);
    return CounterCaption(index) + QStringLiteral(": ") +
           QLocale().toString(qlonglong(store_->Counter(index).Latest().value));
}

QString TfTrends::TemperatureLegend() const {
    const TTrendSeries& t = store_->Temperature();
    if (t.Empty()) return QStringLiteral("Teplota");
    return QStringLiteral("Teplota: ") + QLocale().toString(t.Latest().value, 'f', 1) + QStringLiteral(" °C");
}

void TfTrends::UpdateChart() {
    EnsureSeries();
    qint64 from = 0, to = 0;
    if (live_) {
        // A store with no samples (LatestMs is 0) ends the window at the clock's current time.
        // With a 10-minute span and the latest sample at 12:00:00, the window is 11:50:00 to
        // 12:00:00.
        to = store_->LatestMs() ? store_->LatestMs() : QDateTime::currentMSecsSinceEpoch();
        from = to - SpanMs();
        axisTime->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
    } else {
        from = axisTime->min().toMSecsSinceEpoch();
        to = axisTime->max().toMSecsSinceEpoch();
    }
    // Windows up to an hour show seconds; longer ones show the day and month.
    axisTime->setFormat(to - from <= 60 * kMinute ? QStringLiteral("HH:mm:ss")
                                                  : QStringLiteral("d.M. HH:mm"));

    // These are sentinels: if no sample falls in the window, lo stays above hi, which FitAxis
    // handles.
    double counterLo = std::numeric_limits<double>::max(), counterHi = std::numeric_limits<double>::lowest();
    double tempLo = counterLo, tempHi = counterHi;
    auto show = [&](QLineSeries* series, const TTrendSeries& samples, double& lo, double& hi) {
        QList<QPointF> points;
        // A hidden series is emptied and does not count toward its axis range.
        if (series->isVisible()) {
            for (const TTrendPoint& p : samples.Points(from, to, kMaxPointsPerSeries)) {
                points.append(QPointF(double(p.ms), p.value));
                // Samples before the window that Points returns are still drawn but do not stretch
                // the value axis.
                if (p.ms >= from) {
                    lo = std::min(lo, p.value);
                    hi = std::max(hi, p.value);
                }
            }
        }
        series->replace(points);
    };
    for (int i = 0; i < counterSeries.size(); ++i) {
        show(counterSeries[i], store_->Counter(i), counterLo, counterHi);
        counterSeries[i]->setName(CounterLegend(i));
    }
    if (temperatureSeries) {
        show(temperatureSeries, store_->Temperature(), tempLo, tempHi);
        temperatureSeries->setName(TemperatureLegend());
    }
    ShowLegend();
    // A zoomed picture keeps the values the user chose.
    if (live_) {
        FitAxis(axisCounters, counterLo, counterHi, 1.0);
        FitAxis(axisTemperature, tempLo, tempHi, 0.5);
    }
    // Each value axis stays hidden until a series attached to it exists.
    axisTemperature->setVisible(temperatureSeries != nullptr);
    axisCounters->setVisible(!counterSeries.isEmpty());
}

bool TfTrends::SavePicture(const QString& file) {
    QByteArray png;
    QBuffer buffer(&png);
    // The picture is encoded in memory first, so a failed grab or encoding never touches the file.
    buffer.open(QIODevice::WriteOnly);
    if (!pnlPicture->grab().save(&buffer, "PNG")) return false;
    return ReplaceFileWhole(file, png);
}

void TfTrends::SavePictureClick() {
    // exec runs a nested event loop during which this window may be closed and, through
    // WA_DeleteOnClose, deleted.
    QPointer<TfTrends> self(this);
    QPointer<QFileDialog> sd = new QFileDialog(this);
    sd->setObjectName(QStringLiteral("SD"));
    // The dialog outlives exec so its selected files can still be read; it is deleted explicitly
    // afterwards.
    sd->setAttribute(Qt::WA_DeleteOnClose, false);
    sd->setOption(QFileDialog::DontUseNativeDialog);
    sd->setWindowTitle(QStringLiteral("Uložit graf jako obrázek"));
    sd->setAcceptMode(QFileDialog::AcceptSave);
    sd->setFileMode(QFileDialog::AnyFile);
    sd->setDefaultSuffix(QStringLiteral("png"));
    sd->setNameFilter(QStringLiteral("Obrázek PNG (*.png)"));
    sd->selectFile(QStringLiteral("graf-") +
                   QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                   QStringLiteral(".png"));
    const bool accepted = sd->exec() == QDialog::Accepted;
    // If either object was destroyed during exec, nothing further is touched.
    if (!self || !sd) return;
    const QStringList chosen = sd->selectedFiles();
    delete sd;
    if (!accepted || chosen.isEmpty()) return;
    if (!SavePicture(chosen.first()))
        MsgBoxError(QStringLiteral("Obrázek nelze uložit (") + chosen.first() + QLatin1Char(')'), {}, this);
}
