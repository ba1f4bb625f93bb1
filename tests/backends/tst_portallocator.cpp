#include "backends/portallocator.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <random>
#include <vector>

class TestPortAllocator : public QObject
{
    Q_OBJECT
private slots:
    void freePortIsClosedAgain();
    void rangeFollowsTheSeededOrder();
    void emptyRangeGivesZero();
};

void TestPortAllocator::freePortIsClosedAgain()
{
    const quint16 port = PortAllocator::findAvailablePort();
    QVERIFY(port > 0);
    // Closed again on return, so the caller can take it.
    QTcpServer server;
    QVERIFY2(server.listen(QHostAddress::LocalHost, port), qPrintable(server.errorString()));
}

void TestPortAllocator::rangeFollowsTheSeededOrder()
{
    const quint16 low = 42000, high = 42999;
    std::minstd_rand generator;
    std::uniform_int_distribution<int> distribution(low, high);
    const quint16 first = quint16(distribution(generator));

    // Hold the first candidate: the search must move on to the next one that binds.
    QTcpServer blocker;
    blocker.listen(QHostAddress::LocalHost, first);
    quint16 expected = 0;
    for (int i = 0; i < 100 && expected == 0; ++i) {
        const quint16 candidate = quint16(distribution(generator));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, candidate))
            expected = candidate;
    }
    QVERIFY(expected != 0);

    const quint16 port = PortAllocator::findAvailablePort(low, high);
    QCOMPARE(port, expected);
}

void TestPortAllocator::emptyRangeGivesZero()
{
    QCOMPARE(PortAllocator::findAvailablePort(5000, 4000), quint16(0));
}

QTEST_GUILESS_MAIN(TestPortAllocator)
#include "tst_portallocator.moc"
