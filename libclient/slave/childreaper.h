#pragma once

#include "zelclient_export.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <sys/types.h>

class QSocketNotifier;

/*
 * Reaps the processes the library forks itself (the servers of shared folders). The SIGCHLD
 * handler only writes a byte into a pipe and passes the signal on to the handler that was
 * installed before it, so the platform's process class keeps seeing the ends of its own
 * children; the waiting, the bookkeeping and the log happen in the event loop of the thread
 * that created the reaper. Only the processes handed to watch() are waited for.
 */
class ZELCLIENT_EXPORT ChildReaper : public QObject
{
    Q_OBJECT
public:
    // The process-wide reaper; created, and the handler installed, on first use.
    static ChildReaper *instance();

    void watch(pid_t pid, const QString &name);
    bool isWatching(pid_t pid) const;
    QSet<pid_t> watched() const;

signals:
    void reaped(qint64 pid, int status);

private:
    ChildReaper();
    void poll();

    QSocketNotifier *m_notifier = nullptr;
    QHash<pid_t, QString> m_children;
};
