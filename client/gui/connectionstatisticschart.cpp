/*
 * Draws a live bandwidth chart. backendTraffic() feeds each traffic increment of the connected
 * backend into a download and an upload running average, and a timer started by connectBackend()
 * calls updateChart() every updateIntervalMs to sample both averages in KiB/s. Each sample becomes
 * a point on the two rate lines and on the zero line, which bound the filled areas. Its larger
 * rate goes into a ring of recent peaks that sets the value axis through niceScale(), while the
 * time axis trails the clock by windowSeconds; setClock() replaces that clock.
 */
#include "connectionstatisticschart.h"

#include "backends/zelbackend.h"

#include <QPen>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <cmath>

using namespace QtCharts;

ConnectionStatisticsChart::ConnectionStatisticsChart(QGraphicsItem *parent)
    : QChart(QChart::ChartTypeCartesian, parent, Qt::WindowFlags())
    , downloadLine(new QLineSeries)
    , uploadLine(new QLineSeries)
    , zeroLine(new QLineSeries)
    , downloadArea(new QAreaSeries(downloadLine, zeroLine))
    , uploadArea(new QAreaSeries(uploadLine, zeroLine))
    , timeAxis(new QDateTimeAxis)
    , valueAxis(new QValueAxis)
    , downloadAverage(100)
    , uploadAverage(100)
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    setTitle(tr("Bandwidth usage"));
    setAnimationOptions(QChart::NoAnimation);

    downloadLine->setName(tr("Download"));
    downloadArea->setName(tr("Download"));
    uploadLine->setName(tr("Upload"));
    uploadArea->setName(tr("Upload"));
    const QPen downloadPen(Qt::red, 1);
    const QPen uploadPen(Qt::blue, 1);
    downloadLine->setPen(downloadPen);
    downloadArea->setPen(downloadPen);
    uploadLine->setPen(uploadPen);
    uploadArea->setPen(uploadPen);
    // Both rates start at zero and overlap: translucent fills keep the lower one visible.
    downloadArea->setBrush(QColor(255, 0, 0, 70));
    uploadArea->setBrush(QColor(0, 0, 255, 70));

    addSeries(downloadArea);
    addSeries(uploadArea);

    timeAxis->setFormat(QStringLiteral("h:mm:ss"));
    timeAxis->setTickCount(6);
    timeAxis->setTitleText(tr("Time"));
    addAxis(timeAxis, Qt::AlignBottom);
    valueAxis->setLabelFormat(QStringLiteral("%d"));
    valueAxis->setTickCount(scaleTicks);
    valueAxis->setTitleText(tr("KiB/s"));
    valueAxis->setRange(0, minimumScale);
    addAxis(valueAxis, Qt::AlignLeft);
    for (QAbstractSeries *series :
         {static_cast<QAbstractSeries *>(downloadArea), static_cast<QAbstractSeries *>(uploadArea)}) {
        series->attachAxis(timeAxis);
        series->attachAxis(valueAxis);
    }
    // The line series are not drawn themselves; the chart owns them for the areas' sake.
    for (QLineSeries *line : {downloadLine, uploadLine, zeroLine})
        line->setParent(this);

    connect(&updateTimer, &QTimer::timeout, this, &ConnectionStatisticsChart::updateChart);
}

ConnectionStatisticsChart::~ConnectionStatisticsChart()
{
    // Stops the timer and drops the backend's signal, so no update runs on a chart being
    // destroyed.
    disconnectBackend();
}

double ConnectionStatisticsChart::niceScale(double peak)
{
    // The top of the axis is 1, 2, 2.5 or 5 times a power of ten: with five intervals every tick
    // is a round number (2.5 × 10^k over five intervals gives 5 × 10^(k-1)).
    if (!(peak > minimumScale))
        return minimumScale;
    // For a peak of 340 above the minimum: log10 gives 2.53, floor 2, magnitude 100; the tops 100,
    // 200 and 250 are too low, so 500 is returned.
    const double magnitude = std::pow(10.0, std::floor(std::log10(peak)));
    for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        const double top = factor * magnitude;
        if (top >= peak)
            return top;
    }
    return 10.0 * magnitude;
}

void ConnectionStatisticsChart::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

void ConnectionStatisticsChart::connectBackend(ZELBackend *newBackend)
{
    // Only one backend feeds the averages at a time, so the old one's signal is dropped first.
    if (backend)
        disconnectBackend();
    backend = newBackend;
    if (backend)
        connect(backend, &ZELBackend::totalTrafficIncrement, this, &ConnectionStatisticsChart::backendTraffic);
    // One slot per update in the visible window, e.g. 60 s at 500 ms would give 120. Resize keeps
    // the old peaks on a reconnect, and the index wraps to 0 if the ring shrank.
    peakHistory.resize(std::size_t(windowSeconds) * (1000 / updateIntervalMs), 0.0);
    if (peakIndex >= peakHistory.size())
        peakIndex = 0;
    downloadAverage.setInterval(5 * updateIntervalMs);
    uploadAverage.setInterval(5 * updateIntervalMs);
    updateTimer.start(updateIntervalMs);
    const QDateTime now = m_clock();
    timeAxis->setRange(now, now.addSecs(windowSeconds));
}

void ConnectionStatisticsChart::disconnectBackend()
{
    if (backend)
        disconnect(backend, &ZELBackend::totalTrafficIncrement, this, &ConnectionStatisticsChart::backendTraffic);
    updateTimer.stop();
    backend = nullptr;
}

void ConnectionStatisticsChart::backendTraffic(qint64 received, qint64 sent)
{
    // Samples are stamped in UTC, as updateChart() queries the averages in UTC too.
    const QDateTime now = m_clock().toUTC();
    downloadAverage.add(received, now);
    uploadAverage.add(sent, now);
}

void ConnectionStatisticsChart::updateChart()
{
    const QDateTime now = m_clock();
    const qreal x = qreal(now.toMSecsSinceEpoch());
    const double down = downloadAverage.getAverage(now.toUTC()) / 1024.0;
    const double up = uploadAverage.getAverage(now.toUTC()) / 1024.0;

    downloadLine->append(x, down);
    uploadLine->append(x, up);
    zeroLine->append(x, 0);
    for (QLineSeries *line : {downloadLine, uploadLine, zeroLine}) {
        // One point is added to each series per tick, so dropping the oldest keeps all three the
        // same length and the areas aligned.
        if (line->count() > maxPoints)
            line->remove(0);
    }

    if (peakHistory.empty())
        peakHistory.resize(std::size_t(windowSeconds) * (1000 / updateIntervalMs), 0.0);
    peakHistory[peakIndex] = std::max(down, up);
    if (++peakIndex >= peakHistory.size())
        peakIndex = 0;
    // The axis follows the highest sample in the ring, so a burst keeps the scale raised for one
    // window and then falls back, never below minimumScale.
    scaleValue = std::max(*std::max_element(peakHistory.begin(), peakHistory.end()), minimumScale);
    valueAxis->setRange(0, niceScale(scaleValue));
    timeAxis->setRange(now.addSecs(-windowSeconds), now);
}
