/*
 * Drives the silence check from a timer: start() stores the counter and acknowledgement sources
 * and resets the count, each tick passes their values to check(), and a true result stops the
 * watch before silent() goes out.
 */
#include "linkwatchdog.h"

LinkWatchdog::LinkWatchdog(QObject *parent)
    : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, &LinkWatchdog::onTimer);
}

void LinkWatchdog::setLimit(int milliseconds)
{
    m_limitMs = qMax(1, milliseconds);
    if (m_timer.isActive())
        m_timer.start(checkInterval());
}

int LinkWatchdog::limit() const
{
    return m_limitMs;
}

int LinkWatchdog::checkInterval() const
{
    // A 10000 ms limit checks every 1000 ms, a 50 ms limit every 5 ms, and anything under 20 ms
    // every 1 ms.
    return qBound(1, m_limitMs / 10, 1000);
}

void LinkWatchdog::start(Source source, Acknowledged acknowledged)
{
    m_source = std::move(source);
    m_acknowledged = std::move(acknowledged);
    m_primed = false;
    m_unansweredChecks = 0;
    m_timer.start(checkInterval());
}

void LinkWatchdog::stop()
{
    m_timer.stop();
    m_source = nullptr;
    m_acknowledged = nullptr;
}

bool LinkWatchdog::isActive() const
{
    return m_timer.isActive();
}

bool LinkWatchdog::check(const Counters &now, bool acknowledged)
{
    // Bytes received, counters that went backwards, or a full acknowledgement start the count
    // again from these values.
    if (!m_primed || now.in != m_answered.in || now.out < m_answered.out || acknowledged) {
        m_primed = true;
        m_answered = now;
        m_unansweredChecks = 0;
        return false;
    }
    if (now.out == m_answered.out)
        return false; // quiet both ways: nothing waits for an answer
    // The first such check comes up to one interval after the bytes left.
    ++m_unansweredChecks;
    // With a 10000 ms limit and 1000 ms interval, the eleventh unanswered check is the first where
    // (11-1)*1000 reaches the limit.
    if (qint64(m_unansweredChecks - 1) * checkInterval() < m_limitMs)
        return false;
    m_unansweredChecks = 0;
    m_answered = now;
    return true;
}

void LinkWatchdog::onTimer()
{
    if (!m_source)
        return;
    if (!check(m_source(), m_acknowledged && m_acknowledged()))
        return;
    // Stopped before the signal, so a receiver that starts the watch again is not undone.
    stop();
    emit silent(m_limitMs);
}
