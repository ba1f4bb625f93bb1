#pragma once

#include "movingaverage.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QtCharts/QChart>

#include <functional>
#include <vector>

class ZELBackend;

namespace QtCharts {
class QAreaSeries;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
} // namespace QtCharts

/*
 * Live chart of a backend's download and upload rates in KiB/s over the last 30 seconds, redrawn
 * four times a second, both drawn upwards from zero. The vertical scale starts at zero and ends at
 * the round number (niceScale) above the highest rate of the window, at least minimumScale, so that
 * its ticks are round numbers too.
 */
class ConnectionStatisticsChart : public QtCharts::QChart
{
    Q_OBJECT
public:
    explicit ConnectionStatisticsChart(QGraphicsItem *parent = nullptr);
    ~ConnectionStatisticsChart() override;

    void connectBackend(ZELBackend *backend);
    void disconnectBackend();

    static constexpr double minimumScale = 10;
    static constexpr int scaleTicks = 6;
    // The top of the rate axis for a peak rate: the next of 1, 2, 2.5, 5 × 10^k (at least minimumScale).
    static double niceScale(double peak);

    QtCharts::QValueAxis *rateAxis() const { return valueAxis; }
    QtCharts::QDateTimeAxis *timeAxisOf() const { return timeAxis; }
    bool isUpdating() const { return updateTimer.isActive(); }
    // The time source of samples and drawing; the system clock unless replaced.
    void setClock(std::function<QDateTime()> clock);

public slots:
    void updateChart();
    void backendTraffic(qint64 received, qint64 sent);

private:
    QTimer updateTimer;
    QtCharts::QLineSeries *downloadLine;
    QtCharts::QLineSeries *uploadLine;
    QtCharts::QLineSeries *zeroLine;
    QtCharts::QAreaSeries *downloadArea;
    QtCharts::QAreaSeries *uploadArea;
    QtCharts::QDateTimeAxis *timeAxis;
    QtCharts::QValueAxis *valueAxis;
    const int updateIntervalMs = 250;
    const int maxPoints = 240;
    QPointer<ZELBackend> backend;
    MovingAverage downloadAverage;
    MovingAverage uploadAverage;
    double scaleValue = minimumScale;
    const int windowSeconds = 30;
    std::vector<double> peakHistory;
    std::size_t peakIndex = 0;
    std::function<QDateTime()> m_clock;
};
