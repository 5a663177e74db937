// The trends: the sample store (time window, memory bound, decimation) and the
// window that draws it (series, legend with the latest values, zoom, picture).
#include "u_TrendStore.h"
#include "ufTrends.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFile>
#include <QImage>
#include <QLineSeries>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QValueAxis>
#include <gtest/gtest.h>

namespace {

constexpr qint64 kStart = 1'772'000'000'000; // some day in 2026
constexpr qint64 kMinute = 60'000, kHour = 60 * kMinute;

// Polled every 500 ms from kStart for `ms`, the value rising by one each time.
TTrendSeries Ramp(qint64 ms) {
    TTrendSeries s;
    for (qint64 t = 0; t <= ms; t += 500)
        s.Add(kStart + t, double(t / 500));
    return s;
}

TEST(TrendStore, PointsOfATimeWindowEnterFromTheLeft) {
    const TTrendSeries s = Ramp(20 * kMinute);
    const qint64 end = kStart + 20 * kMinute;
    struct Case {
        qint64 from, to;
        int points; // within the window, plus the one before it
        double first;
    };
    const Case cases[] = {
        {end - kMinute, end, 121 + 1, 2279},
        {end - 10 * kMinute, end, 1201 + 1, 1199},
        {kStart - kHour, end, 2401, 0},              // the whole series, nothing before it
        {end - 10 * kMinute - 250, end, 1202, 1199}, // between two samples
        {end + 1000, end + 5000, 1, 2400},           // after the last: only the line's way in
    };
    for (const Case& c : cases) {
        const QVector<TTrendPoint> p = s.Points(c.from, c.to, 0);
        ASSERT_EQ(p.size(), c.points) << c.from - kStart;
        EXPECT_EQ(p.first().value, c.first) << c.from - kStart;
        EXPECT_LE(p.last().ms, c.to);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](auto& a, auto& b) { return a.ms < b.ms; }));
    }
}

// A day and more at the fastest polling: the store stays within its rings and
// still shows the whole day, older parts from its ten-second buckets.
TEST(TrendStore, MemoryIsBoundedAndTheWholeDayStaysVisible) {
    const TTrendSeries s = Ramp(25 * kHour);
    EXPECT_LE(s.Stored(), TTrendSeries::kRawCapacity + TTrendSeries::kBucketCapacity + 1);
    const qint64 end = kStart + 25 * kHour;
    const QVector<TTrendPoint> day = s.Points(end - 24 * kHour, end, 0);
    ASSERT_FALSE(day.isEmpty());
    EXPECT_LE(day.first().ms, end - 24 * kHour + TTrendSeries::kBucketMs);
    EXPECT_EQ(day.last().ms, end);
    // The last hour as polled, the rest as each bucket's lowest and highest.
    EXPECT_EQ(s.Points(end - kHour + 1000, end, 0).size(), 7200);
    EXPECT_LT(day.size(), 7200 + 2 * 24 * 360 + 2);
}

// Thinned to a few hundred points, a one-sample peak survives both among the
// buckets and among the raw samples, and so does the line's way in.
TEST(TrendStore, DecimationKeepsEveryPeak) {
    TTrendSeries s;
    const qint64 end = kStart + 3 * kHour;
    for (qint64 t = kStart; t <= end; t += 500) {
        double v = 10;
        if (t == kStart + 30 * kMinute) v = 900;   // long before the raw ring
        if (t == end - 10 * kMinute) v = -50;      // among the raw samples
        if (t == end - 3 * kMinute + 500) v = 700; // next to the other raw peak's stretch
        s.Add(t, v);
    }
    for (int maxPoints : {50, 200, 1000}) {
        SCOPED_TRACE(maxPoints);
        const QVector<TTrendPoint> p = s.Points(kStart + 1000, end, maxPoints);
        EXPECT_LE(p.size(), maxPoints + 1);
        auto has = [&](double v) {
            return std::any_of(p.begin(), p.end(), [v](const TTrendPoint& x) { return x.value == v; });
        };
        EXPECT_TRUE(has(900));
        EXPECT_TRUE(has(-50));
        EXPECT_TRUE(has(700));
        EXPECT_LT(p.first().ms, kStart + 1000); // the line's way in
    }
}

TEST(TrendStore, AClockSetBackStartsAnewAndEachPartHasItsSeries) {
    TTrendSeries s = Ramp(kMinute);
    s.Add(kStart - 1000, 5);
    EXPECT_EQ(s.Points(kStart - kHour, kStart + kHour, 0), (QVector<TTrendPoint>{{kStart - 1000, 5}}));

    TTrendStore store;
    TModuleValues v;
    v.counters = {1, 2, 3};
    store.Add(kStart, v);
    v.hasTemperature = true;
    v.temperature = 21.5f;
    v.counters = {};
    store.Add(kStart + 500, v); // a round without counters keeps them
    ASSERT_EQ(store.CounterCount(), 3);
    EXPECT_EQ(store.Counter(2).Latest(), (TTrendPoint{kStart, 3}));
    EXPECT_EQ(store.Temperature().Latest(), (TTrendPoint{kStart + 500, 21.5}));
    EXPECT_EQ(store.LatestMs(), kStart + 500);
}

struct TrendsWindow : ::testing::Test {
    std::shared_ptr<TTrendStore> store = std::make_shared<TTrendStore>();
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
    void Add(qint64 ms, QVector<uint32_t> counters, float celsius) {
        TModuleValues v;
        v.counters = std::move(counters);
        v.hasTemperature = true;
        v.temperature = celsius;
        store->Add(ms, v);
    }
    static QStringList Legend(const TfTrends& w) {
        QStringList out;
        for (int i = 0; i < w.lstSeries->count(); ++i)
            out << w.lstSeries->item(i)->text();
        return out;
    }
};

TEST_F(TrendsWindow, ShowsEachSeriesWithItsLatestValueInTheLegend) {
    for (int i = 0; i <= 120; ++i)
        Add(kStart + i * 500, {uint32_t(1000 + i), 7}, 20.0f + float(i) / 100);
    TfTrends w(store);
    w.SetCounterNames([](int n) { return n == 1 ? QStringLiteral("Čerpadlo") : QString(); });
    w.show();
    w.UpdateChart();
    ASSERT_EQ(w.counterSeries.size(), 2);
    ASSERT_TRUE(w.temperatureSeries);
    EXPECT_EQ(w.cbSpan->currentText(), QStringLiteral("10 minut"));
    EXPECT_EQ(Legend(w), (QStringList{QStringLiteral("Čítač 1 (Čerpadlo): 1\u00A0120"),
                                      QStringLiteral("Čítač 2: 7"), QStringLiteral("Teplota: 21,2 °C")}));
    EXPECT_EQ(w.counterSeries[0]->count(), 121);

    // The next round: the legend follows, the picture moves on.
    Add(kStart + 121 * 500, {1500, 8}, -4.3f);
    w.UpdateChart();
    EXPECT_EQ(Legend(w), (QStringList{QStringLiteral("Čítač 1 (Čerpadlo): 1\u00A0500"),
                                      QStringLiteral("Čítač 2: 8"), QStringLiteral("Teplota: -4,3 °C")}));
    EXPECT_GE(w.axisCounters->max(), 1500);
    EXPECT_LE(w.axisTemperature->min(), -4.3);

    // A series switched off leaves the picture; the axis fits the others.
    w.lstSeries->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(w.counterSeries[0]->isVisible());
    EXPECT_EQ(w.counterSeries[0]->count(), 0);
    EXPECT_LT(w.axisCounters->max(), 1500);
    w.lstSeries->item(0)->setCheckState(Qt::Checked);
    EXPECT_TRUE(w.counterSeries[0]->isVisible());
    EXPECT_GE(w.axisCounters->max(), 1500);

    // One minute shows the last 121 samples and the one before them.
    w.SetSpanMs(kMinute);
    EXPECT_EQ(w.counterSeries[1]->count(), 122);
}

TEST_F(TrendsWindow, ZoomStopsFollowingAndThePictureIsAPng) {
    for (int i = 0; i <= 1200; ++i)
        Add(kStart + i * 500, {uint32_t(i)}, 20);
    TfTrends w(store);
    w.resize(800, 500);
    w.show();
    w.UpdateChart();
    const QRectF plot = w.chart->plotArea();
    w.chart->zoomIn(QRectF(plot.left(), plot.top(), plot.width() / 4, plot.height()));
    w.SetLive(false);
    const qint64 zoomedTo = w.axisTime->max().toMSecsSinceEpoch();
    Add(kStart + 1201 * 500, {5000}, 20);
    w.UpdateChart();
    EXPECT_EQ(w.axisTime->max().toMSecsSinceEpoch(), zoomedTo);
    EXPECT_TRUE(w.cmdLive->isEnabled());
    w.cmdLive->click();
    EXPECT_TRUE(w.Live());
    EXPECT_EQ(w.axisTime->max().toMSecsSinceEpoch(), kStart + 1201 * 500);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("graf.png"));
    ASSERT_TRUE(w.SavePicture(file));
    QImage picture(file, "PNG");
    EXPECT_EQ(picture.size(), w.pnlPicture->size() * w.pnlPicture->devicePixelRatio());
    EXPECT_FALSE(w.SavePicture(dir.filePath(QStringLiteral("no/such/folder/graf.png"))));
}

} // namespace
