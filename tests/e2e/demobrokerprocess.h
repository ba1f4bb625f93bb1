#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/*
 * A process that is told to end when the test dies, so that an aborted test leaves no broker,
 * client or X server behind.
 */
class TestChildProcess : public QProcess
{
    Q_OBJECT
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override;
};

/*
 * The demo broker (zel-demo-broker) run as a child process for a test: own state directory,
 * request log and slave log, optional JSON configuration, a port chosen by the system.
 */
class DemoBrokerProcess
{
public:
    explicit DemoBrokerProcess(const QByteArray &configJson = {});
    ~DemoBrokerProcess();

    // Starts the broker and waits until it prints its port. False (with output logged) on failure.
    bool start();
    void stop();

    quint16 port() const { return m_port; }
    QString certificateSha1() const { return m_sha1; }
    qint64 pid() const { return m_process.processId(); }
    QByteArray requests() const; // raw bytes of every request received so far
    QByteArray slaveLog() const;
    QByteArray output() const { return m_output; } // what it wrote on standard error
    // Processes started by the broker that are still alive (zombies excluded).
    QList<qint64> liveChildren() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_config;
    TestChildProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
    QString m_sha1;
};

// Live (non-zombie) children of a process, read from /proc.
QList<qint64> liveChildrenOf(qint64 pid);
// Live processes whose parent is `pid` and whose program name is one of `names`.
QList<qint64> liveChildrenNamed(qint64 pid, const QStringList &names);
