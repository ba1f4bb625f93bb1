/*
 * Reads, writes and removes one password per account under a fixed service name through
 * QtKeychain. Before any job, a KeyringProbe checks whether the keyring would ask the user
 * something. If it would, the read or write is remembered in m_deferred and announced with
 * deferred(). useKeyringNow() later lets the long-lived probe ask, and its answer restarts the
 * remembered operation. m_pending counts probes and jobs in flight, and idle() fires when it
 * returns to zero.
 */
#include "passwordstore.h"

#include "clientlogging.h"

#include <qt5keychain/keychain.h>

PasswordStore::PasswordStore(QObject *parent)
    : QObject(parent)
    , m_keyring(new KeyringProbe(this))
{
    // This answer follows the askUser() call in useKeyringNow(), whose ++m_pending each branch
    // balances with jobEnded().
    connect(m_keyring, &KeyringProbe::userAnswered, this, [this](bool ready) {
        const Deferred what = m_deferred;
        if (!ready) {
            // Dismissed: still waiting, and never moved to the file behind the user's back.
            if (what != None)
                emit deferred(what == DeferredRead ? Read : Write, m_state, m_keyringName);
            jobEnded();
            return;
        }
        m_state = KeyringProbe::Ready;
        m_deferred = None;
        // Restarted with userAsked set, so a failure defers again instead of reporting a failure.
        if (what == DeferredRead)
            startRead(m_deferredAccount, true);
        else if (what == DeferredWrite)
            startWrite(m_deferredAccount, m_deferredPassword, true);
        jobEnded();
    });
}

QString PasswordStore::serviceName()
{
    return QStringLiteral("ZEL_Client");
}

void PasswordStore::jobEnded()
{
    // Every ++m_pending is matched by one call here, so idle() fires once each time the count
    // drops from 1 to 0.
    if (--m_pending == 0)
        emit idle();
}

void PasswordStore::whenKeyringAllows(Operation operation, const std::function<void()> &job)
{
    ++m_pending;
    auto *probe = new KeyringProbe(this);
    connect(probe, &KeyringProbe::finished, this,
            [this, probe, operation, job](KeyringProbe::State state, const QString &name) {
                probe->deleteLater();
                m_state = state;
                m_keyringPath = probe->keyringPath();
                m_keyringName = name;
                // An absent keyring still runs the job.
                if (state == KeyringProbe::Ready || state == KeyringProbe::Absent) {
                    // Without a Secret Service QtKeychain may still find another keychain; when
                    // none answers, the job fails at once.
                    job();
                } else {
                    qCInfo(lcGui).noquote() << "The keyring would ask the user (" << state << "); the" << operation
                                            << "waits for the user's choice";
                    emit deferred(operation, state, name);
                }
                // Counted down after job() has counted its own keychain job, so idle() cannot fire
                // between the probe and the job.
                jobEnded();
            });
    probe->start();
}

void PasswordStore::read(const QString &account)
{
    whenKeyringAllows(Read, [this, account] {
        m_deferred = None;
        startRead(account);
    });
    // A write still waiting keeps priority; a later read does not replace it as the deferred
    // operation.
    if (m_deferred != DeferredWrite) {
        m_deferred = DeferredRead;
        m_deferredAccount = account;
    }
}

void PasswordStore::write(const QString &account, const QString &password)
{
    // Marked before the probe, so the password is kept until the job runs or the store succeeds.
    m_deferred = DeferredWrite;
    m_deferredAccount = account;
    m_deferredPassword = password;
    whenKeyringAllows(Write, [this, account, password] {
        m_deferred = None;
        m_deferredPassword.clear();
        startWrite(account, password);
    });
}

void PasswordStore::remove(const QString &account)
{
    // A removal cancels whatever read or write was waiting, and drops the kept password.
    m_deferred = None;
    m_deferredPassword.clear();
    // A locked keyring keeps the entry: removing it would ask for the keyring's password.
    whenKeyringAllows(Remove, [this, account] { startRemove(account); });
}

void PasswordStore::useKeyringNow()
{
    // With nothing waiting, no question is asked and the counter is untouched.
    if (m_deferred == None)
        return;
    ++m_pending;
    // Asked for now, by the user: the keyring may put its question.
    m_keyring->askUser(m_state, m_keyringPath);
}

void PasswordStore::startRead(const QString &account, bool userAsked)
{
    auto *job = new QKeychain::ReadPasswordJob(serviceName(), this);
    job->setKey(account);
    job->setAutoDelete(true);
    ++m_pending;
    connect(job, &QKeychain::Job::finished, this, [this, job, account, userAsked] {
        if (job->error() == QKeychain::NoError) {
            emit readFinished(account, job->textData(), true);
        } else if (job->error() == QKeychain::EntryNotFound) {
            emit readFinished(account, QString(), false);
        } else if (userAsked) {
            qCInfo(lcGui).noquote() << "The keyring did not give the password:" << job->errorString();
            m_deferred = DeferredRead;
            m_deferredAccount = account;
            emit deferred(Read, m_state, m_keyringName);
        } else {
            // Reported as failed only when the read was not started by the user's choice.
            emit readFailed(account, job->errorString());
        }
        jobEnded();
    });
    job->start();
}

void PasswordStore::startWrite(const QString &account, const QString &password, bool userAsked)
{
    auto *job = new QKeychain::WritePasswordJob(serviceName(), this);
    job->setKey(account);
    job->setTextData(password);
    job->setAutoDelete(true);
    ++m_pending;
    connect(job, &QKeychain::Job::finished, this, [this, job, account, password, userAsked] {
        const bool stored = job->error() == QKeychain::NoError;
        if (stored) {
            m_deferredPassword.clear();
        } else if (userAsked) {
            // Dismissed: the password stays unsaved (never moved to the file behind the user's back)
            // and the offer stays.
            qCInfo(lcGui).noquote() << "The keyring did not store the password:" << job->errorString();
            m_deferred = DeferredWrite;
            m_deferredAccount = account;
            m_deferredPassword = password;
            emit deferred(Write, m_state, m_keyringName);
            // Returns before writeFinished, so listeners only hear that the write is waiting
            // again.
            jobEnded();
            return;
        }
        emit writeFinished(account, password, stored, stored ? QString() : job->errorString());
        jobEnded();
    });
    job->start();
}

void PasswordStore::startRemove(const QString &account)
{
    auto *job = new QKeychain::DeletePasswordJob(serviceName(), this);
    job->setKey(account);
    job->setAutoDelete(true);
    ++m_pending;
    connect(job, &QKeychain::Job::finished, this, [this, job] {
        // A missing entry already counts as removed.
        if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
            qCWarning(lcGui).noquote() << "Could not remove the remembered password from the keychain:"
                                       << job->errorString();
        jobEnded();
    });
    job->start();
}
