#pragma once

#include <QDialog>

class ConnectionStatisticsChart;
class Ui_ConnectionStatistics;
class ZELBackend;

namespace QtCharts {
class QChartView;
}

/*
 * The bandwidth dialog: a top-level window holding the live chart of one backend's traffic. It
 * follows the backend given to connectToBackend() until disconnectBackend().
 */
class ConnectionStatistics : public QDialog
{
    Q_OBJECT
public:
    explicit ConnectionStatistics(QWidget *parent = nullptr);
    ~ConnectionStatistics() override;

    void connectToBackend(ZELBackend *backend);
    void disconnectBackend();

    ConnectionStatisticsChart *getChart() const { return chart; }

private:
    Ui_ConnectionStatistics *ui;
    ConnectionStatisticsChart *chart;
    QtCharts::QChartView *chartView;
};
