#pragma once

#include <QDialog>

class ConnectionStatisticsChart;
class Ui_ConnectionStatistics;
class ZELBackend;

namespace QtCharts {
class QChartView;
}

/*
 * The bandwidth window: a top-level window holding the live chart of one backend's traffic. It
 * follows the backend given to connectToBackend() until disconnectBackend(). Closing it hides it;
 * it never ends the program nor the session.
 */
class ConnectionStatistics : public QDialog
{
    Q_OBJECT
public:
    explicit ConnectionStatistics(QWidget *parent = nullptr);
    ~ConnectionStatistics() override;

    void connectToBackend(ZELBackend *backend);
    void disconnectBackend();
    // The title names the machine whose traffic is shown.
    void setMachineName(const QString &name);
    // Shows the window in front of the others.
    void present();

    ConnectionStatisticsChart *getChart() const { return chart; }

private:
    Ui_ConnectionStatistics *ui;
    ConnectionStatisticsChart *chart;
    QtCharts::QChartView *chartView;
};
