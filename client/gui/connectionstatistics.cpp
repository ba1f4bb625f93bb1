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
