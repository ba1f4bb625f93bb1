#pragma once

#include <QObject>
#include <QString>
#include <QTextStream>
#include <QTimer>

#include <memory>

class QJsonDocument;
class QSslSocket;
class ZELClient;
class ZELConnectionParameters;

// How a command ends; the value is the process exit status.
enum class ExitStatus : int {
    Done = 0, // the command completed
    Failed = 1, // the broker reported an error, or the command's own check failed
    SocketError = 2, // a socket or network error, or a broker that fell silent
    CertificateRefused = 3, // the TLS connection was abandoned because of certificate errors
};

/*
 * One run of a headless command against the broker. The run owns a ZELClient holding the borrowed
 * parameter set; start() connects it, and the subclass sends its request once the connection is
 * established and decides the outcome from the client's answer. What every command shares lives
 * here: the certificate decision (the accepted-certificate store, --ssl-no-cert-check and
 * --ssl-save-cert), the broker's error messages, the socket's error text, and the idle limit for a
 * broker that falls silent. The first outcome decided is the one reported: finished() follows once,
 * queued, so a receiver may delete the run. Results go to standard output, everything else to
 * standard error or the log.
 */
class CommandRun : public QObject
{
    Q_OBJECT

public:
    // How long a run waits for the broker to say anything before it gives up with SocketError.
    static constexpr int defaultIdleLimitMs = 60000;

    // logName names the command in the log ("runPing", ...).
    CommandRun(ZELConnectionParameters *parameters, const QString &logName, QObject *parent = nullptr);
    ~CommandRun() override;

    void setIdleLimit(int milliseconds);
    int idleLimit() const;
    // Whether the broker hears the environment variables the user forwards (on by default).
    void setForwardEnvironment(bool forward);

    // Opens the connection to the broker; the outcome arrives as finished().
    void start();

    bool isDecided() const;
    ExitStatus exitStatus() const;

signals:
    void finished(ExitStatus status);

protected:
    ZELClient *client() const;
    ZELConnectionParameters *parameters() const;
    const QString &logName() const;
    QTextStream &out();
    QTextStream &err();

    // Opens the connection to the broker (the client's own by default).
    virtual void connectBroker();
    // The connection to the broker stands: send the command's request.
    virtual void established() = 0;
    // A socket error while the outcome is open (after the events already queued are handled).
    virtual void socketErrorOccurred(const QString &text);
    // An error the client reported while the outcome is open.
    virtual void connectionErrorOccurred(int error, const QString &text);

    // Decides the outcome unless it is decided already; returns false when it was.
    bool finish(ExitStatus status);
    // Writes the message as one line on standard error and decides the outcome.
    bool fail(ExitStatus status, const QString &message);
    // Status of the HTTP reply the client holds; -1 when there is none or it carries no status.
    int replyHttpStatus() const;
    // One line of compact JSON with sorted keys on standard output.
    void printJson(const QJsonDocument &document);
    // From now on a quiet broker is no reason to end the run.
    void stopIdleLimit();

private:
    void restartIdleLimit();

    ZELConnectionParameters *m_parameters;
    QString m_logName;
    QTextStream m_out;
    QTextStream m_err;
    std::unique_ptr<ZELClient> m_client;
    QTimer m_idle;
    ExitStatus m_status = ExitStatus::Done;
    bool m_decided = false;
};
