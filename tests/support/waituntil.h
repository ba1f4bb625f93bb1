#pragma once

#include <QEventLoop>
#include <QTimer>

/*
 * Waits until `condition` holds, at most `timeoutMs`, while this thread's event loop runs at full
 * speed. QTRY_* and QTest::qWaitFor sleep 10 ms between rounds of events, so a tunnel pumped by
 * this thread (a forwarder under test, a relay in the test) gains up to 10 ms per hop and a
 * chatty X client needs seconds longer. Here the loop sleeps only in poll(); the condition is
 * checked on every round of a short timer.
 */
template<typename Condition>
bool waitUntil(Condition condition, int timeoutMs)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(20);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start();
    deadline.start(timeoutMs);
    loop.exec();
    return condition();
}
