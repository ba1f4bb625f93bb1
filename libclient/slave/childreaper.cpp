/*
 * Installs a SIGCHLD handler that only writes a byte into a non-blocking pipe and then calls the
 * handler that was installed before it. A socket notifier on the pipe's read end drains the pipe
 * in the event loop and polls every watched pid with a non-blocking waitpid. Each ended child is
 * logged, dropped from the watch list and announced through reaped().
 */
#include "slave/childreaper.h"

#include "zellogging.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int wakeFds[2] = {-1, -1};
// The action found at installation; it is called after the wake-up so that earlier receivers of
// SIGCHLD still run.
struct sigaction previousAction;

void onSigchld(int signal, siginfo_t *info, void *context)
{
    // write() may change errno, and the interrupted code must see its own value.
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up; the byte may be dropped.
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &byte, 1);
    errno = savedErrno;
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction)
            previousAction.sa_sigaction(signal, info, context);
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
    }
}

} // namespace

ChildReaper *ChildReaper::instance()
{
    static ChildReaper *reaper = new ChildReaper;
    return reaper;
}

ChildReaper::ChildReaper()
{
    // Without the pipe no handler is installed, so nothing wakes poll().
    if (::pipe2(wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        qCCritical(lcSlave) << "Cannot create the child reaper's pipe:" << strerror(errno);
        return;
    }
    m_notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        // Several signals may leave several bytes; one drain and one poll serve them all, because
        // poll() checks every watched pid.
        while (::read(wakeFds[0], buffer, sizeof buffer) > 0) { }
        poll();
    });

    struct sigaction action = {};
    action.sa_sigaction = onSigchld;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &action, &previousAction) != 0)
        qCCritical(lcSlave) << "Cannot install the SIGCHLD handler:" << strerror(errno);
}

void ChildReaper::watch(pid_t pid, const QString &name)
{
    m_children.insert(pid, name);
}

bool ChildReaper::isWatching(pid_t pid) const
{
    return m_children.contains(pid);
}

QSet<pid_t> ChildReaper::watched() const
{
    const QList<pid_t> keys = m_children.keys();
    return QSet<pid_t>(keys.begin(), keys.end());
}

void ChildReaper::poll()
{
    QList<QPair<pid_t, int>> ended;
    for (auto it = m_children.cbegin(); it != m_children.cend(); ++it) {
        int status = 0;
        const pid_t result = ::waitpid(it.key(), &status, WNOHANG);
        // A result of 0 means the child still runs. ECHILD means the pid can no longer be waited
        // for, for example because it was reaped elsewhere, so it is dropped with status 0.
        if (result == it.key() || (result < 0 && errno == ECHILD))
            ended.append({it.key(), status});
    }
    // Children are removed only after the loop, so the hash is not changed while it is iterated.
    for (const auto &child : qAsConst(ended)) {
        qCInfo(lcSlave).noquote() << "Reaped" << m_children.value(child.first) << "child process" << child.first
                                  << "status" << child.second;
        m_children.remove(child.first);
        emit reaped(child.first, child.second);
    }
}
