#pragma once

#include <QDateTime>
#include <QList>
#include <QtGlobal>

/*
 * Bytes per second over a sliding time window: add() records a byte count with the current time,
 * getAverage() sums what lies inside the window and divides by the full window length (so the
 * first seconds of a connection read low). The overloads taking `now` exist for callers that keep
 * their own clock.
 */
class MovingAverage
{
public:
    struct Entry
    {
        QDateTime time; // UTC
        qint64 value = 0;
    };

    explicit MovingAverage(int intervalMs);

    void add(qint64 value);
    void add(qint64 value, const QDateTime &now);
    double getAverage();
    double getAverage(const QDateTime &now);

    int getInterval() const { return interval; }
    // Entries outside the new window go at the next add() or getAverage().
    void setInterval(int ms);

private:
    void trimData(const QDateTime &now);

    QList<Entry> entries;
    int interval;
};
