#pragma once

#include "keyringprobe.h"

#include <QObject>
#include <QString>

#include <functional>

/*
 * Remembered passwords in the desktop's keychain (Secret Service or KWallet, through QtKeychain),
 * one entry per account ("user@server") under the service "ZEL_Client". Every operation starts a
 * job and returns at once; its end arrives as a signal. A keychain that does not answer (no
 * service on the session bus, a refused store) is reported as a failure with its reason, so that
 * the caller can fall back and say so.
 *
 * The store never makes the keyring ask the user on its own: each operation first asks the Secret
 * Service whether it would (a locked keyring, or none set up). Then the operation waits, deferred()
 * tells why, and useKeyringNow() runs it when the user chooses to, with the keyring's question.
 */
class PasswordStore : public QObject
{
    Q_OBJECT
public:
    enum Operation { Read, Write, Remove };
    Q_ENUM(Operation)

    explicit PasswordStore(QObject *parent = nullptr);

    static QString serviceName();

    void read(const QString &account);
    void write(const QString &account, const QString &password);
    void remove(const QString &account);
    // Runs the deferred read or write now, letting the keyring ask the user.
    void useKeyringNow();
    bool hasDeferred() const { return m_deferred != None; }
    // Jobs started and not yet finished.
    int pendingJobs() const { return m_pending; }
    // What the last look at the keyring found, and the keyring's name.
    KeyringProbe::State keyringState() const { return m_state; }
    QString keyringName() const { return m_keyringName; }

signals:
    // found is false when the keychain answered but holds no entry for the account.
    void readFinished(const QString &account, const QString &password, bool found);
    void readFailed(const QString &account, const QString &reason);
    void writeFinished(const QString &account, const QString &password, bool stored, const QString &reason);
    // The operation waits for the user: the keyring is locked or not set up (state).
    void deferred(PasswordStore::Operation operation, KeyringProbe::State state, const QString &keyringName);
    // The last pending job ended.
    void idle();

private:
    enum Deferred { None, DeferredRead, DeferredWrite };
    // Probes the keyring, then runs `job` unless the keyring would ask the user.
    void whenKeyringAllows(Operation operation, const std::function<void()> &job);
    // userAsked: run by useKeyringNow(); a failure (the user dismissed the keyring's question)
    // leaves the operation waiting instead of reporting it failed.
    void startRead(const QString &account, bool userAsked = false);
    void startWrite(const QString &account, const QString &password, bool userAsked = false);
    void startRemove(const QString &account);
    void jobEnded();

    int m_pending = 0;
    KeyringProbe::State m_state = KeyringProbe::Absent;
    QString m_keyringName;
    QString m_keyringPath;
    // Puts the keyring's question when the user asks for it.
    KeyringProbe *m_keyring;
    Deferred m_deferred = None;
    QString m_deferredAccount;
    QString m_deferredPassword;
};
