#pragma once

#include "democonfig.h"

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

/*
 * The demo broker: a TLS server that answers the client's broker requests from a DemoConfig
 * and turns a connect request into a tunnel to a freshly started machine side. Every
 * connection is served by its own BrokerConnection. A machine whose tunnel dropped is kept for the
 * configured grace period, so that the same user's next connect request for it finds it again.
 */
class MachineSession;
class QTimer;

class DemoBroker : public QTcpServer
{
    Q_OBJECT
public:
    DemoBroker(const DemoConfig &config, const QSslCertificate &certificate, const QSslKey &key,
               const QString &stateDir, QObject *parent = nullptr);

    // Appends the raw bytes of every request received to this file (created readable by the user only).
    void setRequestLog(const QString &path);
    void setSlaveLog(const QString &path);
    // Appends every slave key handed out to this file, one line each ("slave key", a tab, the
    // program's name, a tab, the key in Base64): the test suite scans its logs for them.
    void setSecretLog(const QString &path);
    void logSecret(const QByteArray &kind, const QByteArray &value);
    QString slaveLog() const { return m_slaveLog; }

    // The user named by an "Authorization" header value (Basic or Bearer), or null.
    DemoUser *authenticate(const QByteArray &authorization);
    // A machine or application by id, or null.
    DemoMachine *machine(int id);
    QList<DemoMachine> machines() const { return m_config.machines; }
    QList<DemoMachine> applications() const { return m_config.applications; }
    int processingIntervalMs() const { return m_config.processingIntervalMs; }
    int nextAuthParamsId() { return ++m_authParamsId; }

    // Takes over a machine session whose client went away and stops it when the grace period
    // is over (at once without one) or when it ends by itself.
    void keepSession(const QString &login, int machineId, MachineSession *session);
    // The kept session of this user and machine, handed back to the caller; null when none.
    MachineSession *takeKeptSession(const QString &login, int machineId);
    // With a grace period: another connection that still pipes a tunnel to this user's machine
    // is taken for dropped (a link that died silently looks alive here for a long time), so
    // that its machine is kept for the asking connection. Without one, nothing happens.
    void supersedeTunnels(const QString &login, int machineId, const QObject *asking);

    void logRequest(const QByteArray &raw);
    QString newSessionDir();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct KeptSession
    {
        QString login;
        int machineId = 0;
        MachineSession *session = nullptr;
        QTimer *grace = nullptr;
    };
    void dropKeptSession(MachineSession *session);

    DemoConfig m_config;
    QList<KeptSession> m_kept;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_stateDir;
    QString m_requestLog;
    QString m_slaveLog;
    QString m_secretLog;
    int m_sessions = 0;
    int m_authParamsId = 0;
};
