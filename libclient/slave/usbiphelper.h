#pragma once

#include "zelclient_export.h"

#include <QObject>
#include <QQueue>
#include <QStringList>

#include <functional>

class QProcess;

/*
 * Runs the privileged helper program "zelusbiphelper" for the USB/IP export, one call after the
 * other, without blocking: each call reports its outcome to its callback. The helper is found on
 * the search path and must be owned by root with the set-user-id bit; a call that runs longer
 * than callTimeoutMs is killed and counts as failed. Once idle after finishWhenIdle() the object
 * deletes itself, so that a clean-up can outlive the command that started it.
 */
class ZELCLIENT_EXPORT UsbipHelper : public QObject
{
    Q_OBJECT
public:
    static constexpr int callTimeoutMs = 30000;

    explicit UsbipHelper(QObject *parent = nullptr);
    ~UsbipHelper() override;

    void call(const QStringList &arguments, std::function<void(bool)> done);
    void finishWhenIdle();
    bool isIdle() const;
    // Runs what is queued to its end, waiting for each call: for the end of the process, when
    // no event loop will run again.
    void drain();
    // Drains every helper that was told to finish when idle and has not yet.
    static void drainAll();

    // The helper's path when it is fit to run: on the search path, root's and setuid.
    static QString findHelper();
    static bool check_setuid_root(const QString &path);

private:
    struct Call
    {
        QStringList arguments;
        std::function<void(bool)> done;
    };
    void next();
    void finish(bool ok);

    QQueue<Call> m_calls;
    QProcess *m_process = nullptr;
    std::function<void(bool)> m_current;
    bool m_finishWhenIdle = false;
    bool m_busy = false;
    bool m_failPending = false;
};
