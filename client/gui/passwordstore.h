#pragma once

#include <QObject>
#include <QString>

/*
 * Remembered passwords in the desktop's keychain (Secret Service or KWallet, through QtKeychain),
 * one entry per account ("user@server") under the service "ZEL_Client". Every operation starts a
 * job and returns at once; its end arrives as a signal. A keychain that does not answer (no
 * service on the session bus, a locked or refused store) is reported as a failure with its reason,
 * so that the caller can fall back and say so.
 */
class PasswordStore : public QObject
{
    Q_OBJECT
public:
    explicit PasswordStore(QObject *parent = nullptr);

    static QString serviceName();

    void read(const QString &account);
    void write(const QString &account, const QString &password);
    void remove(const QString &account);
    // Jobs started and not yet finished.
    int pendingJobs() const { return m_pending; }

signals:
    // found is false when the keychain answered but holds no entry for the account.
    void readFinished(const QString &account, const QString &password, bool found);
    void readFailed(const QString &account, const QString &reason);
    void writeFinished(const QString &account, const QString &password, bool stored, const QString &reason);
    // The last pending job ended.
    void idle();

private:
    void jobEnded();

    int m_pending = 0;
};
