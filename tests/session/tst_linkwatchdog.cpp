// The watch on a link that takes what it sends without ever answering.
#include "session/linkwatchdog.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

class tst_LinkWatchdog : public QObject
{
    Q_OBJECT
private slots:
    void checks_data();
    void checks();
    void acknowledgedIsAnswered();
    void timerWatchesCounters();
    void stoppedProcessIsNoSilence();
};

using Samples = QList<QPair<qint64, qint64>>; // (in, out) at each check

void tst_LinkWatchdog::checks_data()
{
    // A limit of 1000 ms: a check every 100 ms, so 11 checks with the same unanswered bytes.
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<int>("lostAt"); // index of the check that takes the link for lost; -1: none

    Samples quiet;
    for (int i = 0; i < 30; ++i)
        quiet << qMakePair(qint64(100), qint64(50));
    QTest::newRow("quiet both ways") << quiet << -1;

    Samples unanswered{{100, 50}};
    for (int i = 1; i < 30; ++i)
        unanswered << qMakePair(qint64(100), qint64(60));
    QTest::newRow("sent, never answered") << unanswered << 11;

    Samples keepsSending{{100, 50}};
    for (int i = 1; i < 30; ++i)
        keepsSending << qMakePair(qint64(100), qint64(50 + i));
    QTest::newRow("keeps sending, never answered") << keepsSending << 11;

    Samples answered{{100, 50}};
    for (int i = 1; i < 30; ++i)
        answered << qMakePair(qint64(100 + i / 5), qint64(50 + i));
    QTest::newRow("answered now and then") << answered << -1;

    Samples onlyReceiving{{100, 50}};
    for (int i = 1; i < 30; ++i)
        onlyReceiving << qMakePair(qint64(100 + i), qint64(50));
    QTest::newRow("only receiving") << onlyReceiving << -1;

    // An answer just before the limit starts the count again.
    Samples lateAnswer{{100, 50}};
    for (int i = 1; i <= 10; ++i)
        lateAnswer << qMakePair(qint64(100), qint64(60));
    lateAnswer << qMakePair(qint64(101), qint64(70));
    for (int i = 0; i < 11; ++i)
        lateAnswer << qMakePair(qint64(101), qint64(80));
    QTest::newRow("answered at the last moment") << lateAnswer << 22;
}

void tst_LinkWatchdog::checks()
{
    QFETCH(Samples, samples);
    QFETCH(int, lostAt);
    LinkWatchdog watchdog;
    watchdog.setLimit(1000);
    QCOMPARE(watchdog.checkInterval(), 100);
    int lost = -1;
    for (int i = 0; i < samples.size(); ++i) {
        if (watchdog.check({samples.at(i).first, samples.at(i).second})) {
            lost = i;
            break;
        }
    }
    QCOMPARE(lost, lostAt);
}

// A machine may leave input unanswered; bytes the broker's host acknowledged are no sign of a
// dead link. Once nothing is acknowledged any more, the count runs.
void tst_LinkWatchdog::acknowledgedIsAnswered()
{
    LinkWatchdog watchdog;
    watchdog.setLimit(1000);
    QVERIFY(!watchdog.check({100, 50}));
    for (int i = 1; i <= 30; ++i)
        QVERIFY(!watchdog.check({100, 50 + i}, true));
    int lost = -1;
    for (int i = 1; i <= 30 && lost < 0; ++i) {
        if (watchdog.check({100, 80 + i}, false))
            lost = i;
    }
    QCOMPARE(lost, 11);
}

void tst_LinkWatchdog::timerWatchesCounters()
{
    LinkWatchdog watchdog;
    watchdog.setLimit(300);
    LinkWatchdog::Counters counters{10, 10};
    watchdog.start([&counters] { return counters; });
    QSignalSpy silent(&watchdog, &LinkWatchdog::silent);
    // Quiet both ways: nothing to say.
    QVERIFY(!silent.wait(600));
    counters.out += 5;
    QVERIFY(silent.wait(5000));
    QCOMPARE(silent.first().first().toInt(), 300);
    QVERIFY(!watchdog.isActive()); // once
}

// The count is in checks that ran: a process that stood still for longer than the limit (a
// debugger, SIGSTOP) does not take its own pause for the link's.
void tst_LinkWatchdog::stoppedProcessIsNoSilence()
{
    LinkWatchdog watchdog;
    watchdog.setLimit(1000);
    LinkWatchdog::Counters counters{10, 10};
    watchdog.start([&counters] { return counters; });
    QSignalSpy silent(&watchdog, &LinkWatchdog::silent);
    QTest::qWait(200);
    counters.out += 5;
    QTest::qWait(250); // a check saw the bytes unanswered
    QTest::qSleep(2000); // the event loop stands still, twice the limit
    // The answer is handled a moment after the process goes on.
    QTimer::singleShot(100, &watchdog, [&counters] { counters.in += 5; });
    QVERIFY(!silent.wait(1500));
    watchdog.stop();
}

QTEST_GUILESS_MAIN(tst_LinkWatchdog)
#include "tst_linkwatchdog.moc"
