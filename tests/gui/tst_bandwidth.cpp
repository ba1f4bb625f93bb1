// Traffic rates: the moving average behind the window's traffic log and the bandwidth chart's scale.
#include "connectionstatistics.h"
#include "connectionstatisticschart.h"
#include "movingaverage.h"

#include "backends/zelnxbackend.h"

#include <QApplication>
#include <QTest>

#include <QtCharts/QAreaSeries>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <cmath>

using Samples = QList<QPair<int, qint64>>;

class tst_Bandwidth : public QObject
{
    Q_OBJECT
private slots:
    void averageOverWindow_data();
    void averageOverWindow();
    void shorterWindowTrimsOnNextRead();
    void scaleFollowsPeaks();
    void backendTrafficReachesChart();
    void disconnectWithoutBackendStopsTimer();
    void roundTicks_data();
    void roundTicks();
};

void tst_Bandwidth::averageOverWindow_data()
{
    // Samples as (ms after t0, bytes); the average is read at `readAtMs`.
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<int>("readAtMs");
    QTest::addColumn<double>("average");
    using S = Samples;
    QTest::newRow("one sample over the full window, not the elapsed time") << S{{0, 15000}} << 1000 << 1000.0;
    QTest::newRow("two samples summed") << S{{0, 15000}, {2000, 30000}} << 2000 << 3000.0;
    QTest::newRow("sample exactly at the cutoff stays") << S{{0, 15000}} << 15000 << 1000.0;
    QTest::newRow("older sample dropped") << S{{0, 15000}, {10, 30000}} << 15005 << 2000.0;
    QTest::newRow("nothing") << S{} << 0 << 0.0;
}

void tst_Bandwidth::averageOverWindow()
{
    QFETCH(Samples, samples);
    QFETCH(int, readAtMs);
    QFETCH(double, average);
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    MovingAverage moving(15000);
    for (const auto &sample : samples)
        moving.add(sample.second, t0.addMSecs(sample.first));
    QCOMPARE(moving.getAverage(t0.addMSecs(readAtMs)), average);
}

void tst_Bandwidth::shorterWindowTrimsOnNextRead()
{
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    MovingAverage moving(10000);
    moving.add(1000, t0);
    moving.add(1000, t0.addMSecs(900));
    moving.setInterval(1000);
    // Only the second sample lies within the last second.
    QCOMPARE(moving.getAverage(t0.addMSecs(1500)), 1000.0);
}

void tst_Bandwidth::scaleFollowsPeaks()
{
    ConnectionStatisticsChart chart;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    chart.setClock([&now] { return now; });
    ZELNXBackend backend;
    chart.connectBackend(&backend);
    const auto tick = [&] {
        now = now.addMSecs(250);
        chart.updateChart();
    };

    tick();
    QCOMPARE(chart.rateAxis()->min(), 0.0);
    QCOMPARE(chart.rateAxis()->max(), 10.0);
    QCOMPARE(chart.timeAxisOf()->max(), now);

    // 125 KiB/s over the chart's 1.25 s average: the scale ends at the next round number.
    chart.backendTraffic(160000, 0);
    tick();
    QCOMPARE(chart.rateAxis()->max(), 200.0);
    QCOMPARE(chart.rateAxis()->min(), 0.0);

    // Upload counts the same way, drawn upwards as well.
    chart.backendTraffic(0, 400000);
    tick();
    QCOMPARE(chart.rateAxis()->max(), 500.0);
    QCOMPARE(chart.rateAxis()->min(), 0.0);
    const QList<QtCharts::QAbstractSeries *> series = chart.series();
    QCOMPARE(series.size(), 2);
    const auto *upload = qobject_cast<QtCharts::QAreaSeries *>(series.at(1));
    QVERIFY(upload);
    QCOMPARE(upload->name(), QStringLiteral("Upload"));
    QCOMPARE(upload->upperSeries()->points().last().y(), 312.5);
    QCOMPARE(upload->lowerSeries()->points().last().y(), 0.0);
    const auto *download = qobject_cast<QtCharts::QAreaSeries *>(series.at(0));
    QCOMPARE(download->upperSeries()->points().last().y(), 125.0);

    // The upload sample leaves the 1.25 s average at the 7th tick; that peak stays in view for the
    // 30 s window (120 ticks), then the scale falls back.
    for (int tickNumber = 4; tickNumber <= 126; ++tickNumber)
        tick();
    QCOMPARE(chart.rateAxis()->max(), 500.0);
    tick();
    QCOMPARE(chart.rateAxis()->max(), 10.0);
    chart.disconnectBackend();
}

void tst_Bandwidth::backendTrafficReachesChart()
{
    ConnectionStatistics dialog;
    ConnectionStatisticsChart *chart = dialog.getChart();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    chart->setClock([now] { return now; });
    ZELNXBackend backend;
    dialog.connectToBackend(&backend);
    QVERIFY(chart->isUpdating());
    emit backend.totalTrafficIncrement(1280 * 1024, 0); // 1 MiB/s over 1.25 s
    chart->updateChart();
    QCOMPARE(chart->rateAxis()->max(), 2000.0);

    dialog.disconnectBackend();
    QVERIFY(!chart->isUpdating());
    // Detached: further traffic is not counted.
    emit backend.totalTrafficIncrement(0, 64 * 1024 * 1024);
    chart->updateChart();
    QCOMPARE(chart->rateAxis()->max(), 2000.0);
}

void tst_Bandwidth::disconnectWithoutBackendStopsTimer()
{
    ConnectionStatisticsChart chart;
    chart.disconnectBackend();
    QVERIFY(!chart.isUpdating());
    QCOMPARE(chart.rateAxis()->max(), 10.0); // untouched initial range
}

void tst_Bandwidth::roundTicks_data()
{
    QTest::addColumn<double>("peak");
    QTest::addColumn<double>("top");
    QTest::newRow("idle") << 0.0 << 10.0;
    QTest::newRow("below the least scale") << 3.7 << 10.0;
    QTest::newRow("exactly round") << 20.0 << 20.0;
    QTest::newRow("just above") << 20.01 << 25.0;
    QTest::newRow("between 25 and 50") << 31.0 << 50.0;
    QTest::newRow("between 50 and 100") << 51.0 << 100.0;
    QTest::newRow("hundreds") << 125.0 << 200.0;
    QTest::newRow("a gigabit link") << 122070.3 << 200000.0;
}

void tst_Bandwidth::roundTicks()
{
    QFETCH(double, peak);
    QFETCH(double, top);
    QCOMPARE(ConnectionStatisticsChart::niceScale(peak), top);
    // Every tick of the axis is a whole number ending in 0 or 5 (or one of 2, 4, 6, 8 below ten).
    ConnectionStatisticsChart chart;
    chart.rateAxis()->setRange(0, ConnectionStatisticsChart::niceScale(peak));
    QCOMPARE(chart.rateAxis()->tickCount(), ConnectionStatisticsChart::scaleTicks);
    const double step = top / (chart.rateAxis()->tickCount() - 1);
    QCOMPARE(step, std::round(step));
    QVERIFY2(step < 10 || std::fmod(step, 5.0) == 0, qPrintable(QString::number(step)));
}

QTEST_MAIN(tst_Bandwidth)
#include "tst_bandwidth.moc"
