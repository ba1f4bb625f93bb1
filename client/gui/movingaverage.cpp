/*
 * Keeps timestamped byte counts in arrival order and turns them into a per-second rate over the
 * last interval milliseconds.
 */
#include "movingaverage.h"

MovingAverage::MovingAverage(int intervalMs)
    : interval(intervalMs)
{ }

void MovingAverage::add(qint64 value)
{
    add(value, QDateTime::currentDateTimeUtc());
}

void MovingAverage::add(qint64 value, const QDateTime &now)
{
    entries.append(Entry{now, value});
    trimData(now);
}

double MovingAverage::getAverage()
{
    return getAverage(QDateTime::currentDateTimeUtc());
}

double MovingAverage::getAverage(const QDateTime &now)
{
    trimData(now);
    double sum = 0;
    for (const Entry &entry : qAsConst(entries))
        sum += double(entry.value);
    // A window of no length holds nothing: no rate rather than a division by zero.
    if (interval <= 0)
        return 0;
    // With a 2000 ms window holding 3000 and 1000 bytes, the sum 4000 divides by 2.0 seconds,
    // giving 2000 bytes per second.
    return sum / (double(interval) / 1000.0);
}

void MovingAverage::setInterval(int ms)
{
    interval = ms;
}

void MovingAverage::trimData(const QDateTime &now)
{
    const QDateTime cutoff = now.addMSecs(-interval);
    // Only the front is trimmed, so entries must arrive in time order; one exactly at the cutoff
    // stays.
    while (!entries.isEmpty() && entries.first().time < cutoff)
        entries.removeFirst();
}
