#include "connectionstatistics.h"

#include "connectionstatisticschart.h"
#include "ui_connectionstatistics.h"

#include <QtCharts/QChartView>

ConnectionStatistics::ConnectionStatistics(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_ConnectionStatistics)
    , chart(new ConnectionStatisticsChart)
{
    ui->setupUi(this);
    // A window of its own beside the desktop: closing it only hides it, never ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowFlag(Qt::Window);
    // The view takes the chart over.
    chartView = new QtCharts::QChartView(chart, ui->graphFrame);
    chartView->setRenderHint(QPainter::Antialiasing);
    ui->graphLayout->addWidget(chartView);
}

ConnectionStatistics::~ConnectionStatistics()
{
    delete ui;
}

void ConnectionStatistics::connectToBackend(ZELBackend *backend)
{
    chart->connectBackend(backend);
}

void ConnectionStatistics::disconnectBackend()
{
    chart->disconnectBackend();
}

void ConnectionStatistics::setMachineName(const QString &name)
{
    setWindowTitle(name.isEmpty() ? tr("Bandwidth usage") : tr("Bandwidth usage — %1").arg(name));
}

void ConnectionStatistics::present()
{
    // Asked for from above a full-screen desktop: brought to the front, not opened behind it.
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}
