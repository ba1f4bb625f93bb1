#pragma once

#include "zelclient_export.h"

#include <QObject>
#include <QTimer>

#include <functional>

/*
 * Notices a link that went dead while the display program keeps sending: bytes went out and
 * nothing at all came back for the silence limit. The kernel's watch of the socket (keepalive, a
 * limit on unacknowledged data) sees only the next hop, which may be a proxy that still answers,
 * and a limit on unacknowledged data that is checked only as retransmissions back off; this watch
 * sees the far end. A machine may well leave input unanswered (a pointer moved over a still RDP
 * desktop), so sent bytes that the broker's own host acknowledged count as answered. The
 * counters are sampled at every check, so the byte pump pays nothing for it, and the silence is
 * counted in checks that ran: a process that was stopped, or a computer that slept, does not take
 * its own pause for the link's.
 */
class ZELCLIENT_EXPORT LinkWatchdog : public QObject
{
    Q_OBJECT
public:
    // Total bytes received from and sent to the far end so far.
    struct Counters
    {
        qint64 in = 0;
        qint64 out = 0;
    };
    using Source = std::function<Counters()>;
    // Whether the transport vouches for the far end: it acknowledged all that was sent.
    using Acknowledged = std::function<bool()>;

    // Sent bytes unanswered for this long mean a dead link. An NX link answers its proxies' own
    // pings within seconds, so a live link is never that quiet while something waits for an answer.
    static constexpr int defaultLimitMs = 10000;

    explicit LinkWatchdog(QObject *parent = nullptr);

    void setLimit(int milliseconds);
    int limit() const;
    // The time between checks: a tenth of the limit, at most a second.
    int checkInterval() const;

    // Watches the counters from now on; the first check takes their values as they are. Bytes the
    // transport saw acknowledged count as answered.
    void start(Source source, Acknowledged acknowledged = {});
    void stop();
    bool isActive() const;

    // One check with the counters' values; true (once) when the link is taken for lost.
    bool check(const Counters &now, bool acknowledged = false);

signals:
    // The link is taken for lost; the watch has stopped.
    void silent(int limitMs);

private:
    void onTimer();

    QTimer m_timer;
    Source m_source;
    Acknowledged m_acknowledged;
    int m_limitMs = defaultLimitMs;
    bool m_primed = false;
    // The counters when something last came in.
    Counters m_answered;
    // Checks since bytes went out that nothing has answered yet.
    int m_unansweredChecks = 0;
};
