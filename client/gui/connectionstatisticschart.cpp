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
    , uploadArea(new QAreaSeries(zeroLine, uploadLine))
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

    addSeries(downloadArea);
    addSeries(uploadArea);

    timeAxis->setFormat(QStringLiteral("h:mm:ss"));
    timeAxis->setTickCount(6);
    timeAxis->setTitleText(tr("Time"));
    addAxis(timeAxis, Qt::AlignBottom);
    valueAxis->setLabelFormat(QStringLiteral("%d"));
    valueAxis->setTickCount(10);
    valueAxis->setTitleText(tr("KiB/s"));
    valueAxis->setRange(-16, 16);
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
    disconnectBackend();
}

void ConnectionStatisticsChart::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

void ConnectionStatisticsChart::connectBackend(ZELBackend *newBackend)
{
    if (backend)
        disconnectBackend();
    backend = newBackend;
    if (backend)
        connect(backend, &ZELBackend::totalTrafficIncrement, this, &ConnectionStatisticsChart::backendTraffic);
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
    uploadLine->append(x, -up);
    zeroLine->append(x, 0);
    for (QLineSeries *line : {downloadLine, uploadLine, zeroLine}) {
        if (line->count() > maxPoints)
            line->remove(0);
    }

    if (peakHistory.empty())
        peakHistory.resize(std::size_t(windowSeconds) * (1000 / updateIntervalMs), 0.0);
    peakHistory[peakIndex] = std::max(down, up);
    if (++peakIndex >= peakHistory.size())
        peakIndex = 0;
    scaleValue = std::max(*std::max_element(peakHistory.begin(), peakHistory.end()), 32.0);
    const double range = std::pow(2.0, std::ceil(std::log2(scaleValue)));
    valueAxis->setRange(-range, range);
    timeAxis->setRange(now.addSecs(-windowSeconds), now);
}
