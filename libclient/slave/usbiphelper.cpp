/*
 * Runs helper calls one at a time through QProcess. call() queues a call and starts next() when
 * nothing runs. next() dequeues the front call, keeps its callback in m_current and starts the
 * process under a timer. The process's end or its failure to start reaches finish(), which clears
 * the busy state, runs the callback and goes on to the next call. After finishWhenIdle() the
 * object deletes itself once the queue runs out; at application teardown, drainAll() runs whatever
 * is still queued synchronously.
 */
#include "slave/usbiphelper.h"

#include "zellogging.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

namespace {

// Clean-ups still running; the end of the process waits for them, so that no device is left
// bound to usbip-host because the event loop stopped first.
QList<QPointer<UsbipHelper>> &finishing()
{
    // Guarded pointers: a helper deleted before the end of the process is skipped.
    static QList<QPointer<UsbipHelper>> helpers;
    return helpers;
}

} // namespace

UsbipHelper::UsbipHelper(QObject *parent)
    : QObject(parent)
{ }

UsbipHelper::~UsbipHelper()
{
    if (m_process) {
        // Disconnecting first keeps the kill's signals from running finish() and a callback during
        // destruction; the kill is then waited for up to one second.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

bool UsbipHelper::check_setuid_root(const QString &path)
{
    struct stat info;
    // A path that cannot be examined counts as unfit without a warning here; findHelper warns.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    bool ok = true;
    // Both conditions are checked, so each unmet one is logged.
    if (!(info.st_mode & S_ISUID)) {
        qCWarning(lcSlave).noquote() << "zelusbiphelper is not setuid:" << path;
        ok = false;
    }
    if (info.st_uid != 0) {
        qCWarning(lcSlave).noquote() << "zelusbiphelper is not owned by root (uid=0):" << path
                                     << ", owner uid:" << info.st_uid;
        ok = false;
    }
    return ok;
}

QString UsbipHelper::findHelper()
{
    const QString path = QStandardPaths::findExecutable(QStringLiteral("zelusbiphelper"));
    if (path.isEmpty()) {
        qCWarning(lcSlave) << "zelusbiphelper not found in PATH";
        return QString();
    }
    if (!check_setuid_root(path)) {
        qCWarning(lcSlave).noquote() << "zelusbiphelper must be setuid and owned by root! Path:" << path;
        return QString();
    }
    return path;
}

void UsbipHelper::call(const QStringList &arguments, std::function<void(bool)> done)
{
    m_calls.enqueue({arguments, std::move(done)});
    // A call made while another runs waits in the queue, so callbacks run in the order of the
    // calls.
    if (!m_busy)
        next();
}

void UsbipHelper::finishWhenIdle()
{
    m_finishWhenIdle = true;
    // An idle helper goes at the next turn of the event loop. Otherwise the post routine is
    // registered once per process, and next() deletes the helper when its queue is empty.
    if (isIdle()) {
        deleteLater();
        return;
    }
    static bool registered = false;
    if (!registered) {
        registered = true;
        qAddPostRoutine(&UsbipHelper::drainAll);
    }
    finishing().append(this);
}

void UsbipHelper::drain()
{
    while (!isIdle()) {
        if (m_process) {
            // waitForFinished delivers the finished signal, whose handler calls finish() and
            // starts the next queued call, so the loop moves on. A call still running after
            // callTimeoutMs is killed.
            if (!m_process->waitForFinished(callTimeoutMs)) {
                m_process->kill();
                m_process->waitForFinished(1000);
            }
        } else if (m_failPending) {
            // The zero-delay timer that would report this will not fire any more, so the failure
            // is reported here.
            m_failPending = false;
            finish(false);
        } else if (!m_busy) {
            next();
        } else {
            // Busy with no process and no pending failure leaves nothing to wait for.
            break;
        }
    }
}

void UsbipHelper::drainAll()
{
    // The copy is walked and the list emptied first, so changes to the list while draining do not
    // disturb the loop.
    const QList<QPointer<UsbipHelper>> helpers = finishing();
    finishing().clear();
    for (const QPointer<UsbipHelper> &helper : helpers) {
        if (helper)
            helper->drain();
    }
}

bool UsbipHelper::isIdle() const
{
    return !m_busy && m_calls.isEmpty();
}

void UsbipHelper::next()
{
    if (m_calls.isEmpty()) {
        if (m_finishWhenIdle)
            deleteLater();
        return;
    }
    const Call call = m_calls.dequeue();
    m_busy = true;
    m_current = call.done;
    // The helper is looked up and checked for each call, so its checks apply to the file as it is
    // at that moment.
    const QString path = findHelper();
    if (path.isEmpty()) {
        // Reported from the event loop, so callbacks never run inside call().
        m_failPending = true;
        QTimer::singleShot(0, this, [this] {
            // drain() may already have reported this failure; the flag keeps it from being
            // reported twice.
            if (!m_failPending)
                return;
            m_failPending = false;
            finish(false);
        });
        return;
    }
    m_process = new QProcess(this);
    // The timer is parented to the process, so it is deleted together with it.
    auto *timer = new QTimer(m_process);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, m_process, [this, path] {
        qCWarning(lcSlave).noquote() << "zelusbiphelper (" + path + ") did not end within" << callTimeoutMs << "ms";
        m_process->kill();
    });
    connect(m_process, &QProcess::finished, this, [this, path](int code, QProcess::ExitStatus status) {
        const QString out = QString::fromLocal8Bit(m_process->readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(m_process->readAllStandardError());
        // Only a normal exit with code 0 succeeds; a process killed after the timeout counts as
        // failed.
        const bool ok = status == QProcess::NormalExit && code == 0;
        if (ok) {
            qCInfo(lcSlave).noquote().nospace()
                << "zelusbiphelper exit code: 0, stdout: <" << out << ">, stderr: <" << err << ">";
        } else {
            qCWarning(lcSlave).noquote().nospace() << "zelusbiphelper failed (" << path << ") with exit code: " << code
                                                   << ", stdout: <" << out << ">, stderr: <" << err << ">";
        }
        m_process->deleteLater();
        m_process = nullptr;
        finish(ok);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this, path](QProcess::ProcessError error) {
        // Other errors are followed by finished, which reports them; a failed start emits no
        // finished, so it ends the call here.
        if (error != QProcess::FailedToStart)
            return;
        qCWarning(lcSlave).noquote() << "zelusbiphelper (" + path + ") could not be started";
        m_process->deleteLater();
        m_process = nullptr;
        finish(false);
    });
    timer->start(callTimeoutMs);
    m_process->start(path, call.arguments);
}

void UsbipHelper::finish(bool ok)
{
    std::function<void(bool)> done = std::move(m_current);
    m_current = nullptr;
    // Busy is cleared before the callback, so a callback that calls call() starts its call at
    // once.
    m_busy = false;
    if (done)
        done(ok);
    // If the callback already started a call, next() is not run again, which would start a second
    // one.
    if (!m_busy)
        next();
}
