#include "passwordstore.h"

#include "clientlogging.h"

#include <qt5keychain/keychain.h>

PasswordStore::PasswordStore(QObject *parent)
    : QObject(parent)
{ }

QString PasswordStore::serviceName()
{
    return QStringLiteral("ZEL_Client");
}

void PasswordStore::jobEnded()
{
    if (--m_pending == 0)
        emit idle();
}

void PasswordStore::read(const QString &account)
{
    auto *job = new QKeychain::ReadPasswordJob(serviceName(), this);
    job->setKey(account);
    job->setAutoDelete(true);
    ++m_pending;
    connect(job, &QKeychain::Job::finished, this, [this, job, account] {
        if (job->error() == QKeychain::NoError)
            emit readFinished(account, job->textData(), true);
        else if (job->error() == QKeychain::EntryNotFound)
            emit readFinished(account, QString(), false);
        else
            emit readFailed(account, job->errorString());
        jobEnded();
    });
    job->start();
}

void PasswordStore::write(const QString &account, const QString &password)
{
    auto *job = new QKeychain::WritePasswordJob(serviceName(), this);
    job->setKey(account);
    job->setTextData(password);
    job->setAutoDelete(true);
    ++m_pending;
    connect(job, &QKeychain::Job::finished, this, [this, job, account, password] {
        const bool stored = job->error() == QKeychain::NoError;
        emit writeFinished(account, password, stored, stored ? QString() : job->errorString());
        jobEnded();
    });
    job->start();
}

void PasswordStore::remove(const QString &account)
{
    auto *job = new QKeychain::DeletePasswordJob(serviceName(), this);
    job->setKey(account);
    job->setAutoDelete(true);
    ++m_pending;
    connect(job, &QKeychain::Job::finished, this, [this, job] {
        if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
            qCWarning(lcGui).noquote() << "Could not remove the remembered password from the keychain:"
                                       << job->errorString();
        jobEnded();
    });
    job->start();
}
