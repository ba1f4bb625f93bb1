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
    // A range of loopback ports that this test holds, found from a port the system handed out,
    // so that no other test run can take or block any of them.
    constexpr int width = 8;
    std::vector<std::unique_ptr<QTcpServer>> held;
    quint16 low = 0;
    for (int attempt = 0; attempt < 100 && low == 0; ++attempt) {
        held.clear();
        auto first = std::make_unique<QTcpServer>();
        if (!first->listen(QHostAddress::LocalHost, 0) || first->serverPort() > 65535 - width)
            continue;
        const quint16 start = first->serverPort();
        held.push_back(std::move(first));
        for (int i = 1; i < width; ++i) {
            auto next = std::make_unique<QTcpServer>();
            if (!next->listen(QHostAddress::LocalHost, quint16(start + i)))
                break;
            held.push_back(std::move(next));
        }
        if (held.size() == width)
            low = start;
    }
    QVERIFY(low != 0);
    const quint16 high = quint16(low + width - 1);

    // Keep the first candidate held: the search must move on to the next one in the sequence.
    std::minstd_rand generator;
    std::uniform_int_distribution<int> distribution(low, high);
    const quint16 first = quint16(distribution(generator));
    quint16 expected = first;
    while (expected == first)
        expected = quint16(distribution(generator));
    for (auto &server : held) {
        if (server->serverPort() != first)
            server->close();
    }

    const quint16 port = PortAllocator::findAvailablePort(low, high);
    QCOMPARE(port, expected);
}

void TestPortAllocator::emptyRangeGivesZero()
{
    QCOMPARE(PortAllocator::findAvailablePort(5000, 4000), quint16(0));
}

QTEST_GUILESS_MAIN(TestPortAllocator)
#include "tst_portallocator.moc"
