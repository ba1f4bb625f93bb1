#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

/*
 * One window of the program per user. The first window run holds a lock in a directory only the
 * user can enter (the runtime directory, or a private folder in the temporary directory) and
 * listens on a local socket beside it; a later start finds the lock taken and sends the first one
 * a one-line request ("show", or "link " and a zelclient:// link) instead of opening a second
 * window. The lock is the kernel's (flock), so a copy that crashed leaves nothing that blocks the
 * next start; connections from another user are refused by their peer credentials as well.
 */
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Role {
        Primary, // this run holds the lock and answers later starts
        Secondary, // another copy holds it: ask() it
        Unavailable // no private place for the lock: the run goes on alone
    };
    Q_ENUM(Role)

    // The first copy's answers.
    static const QByteArray shownReply; // it came to the front
    static const QByteArray linkRefusedReply; // it does not follow links

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the user's lock; the holder listens for later starts at once.
    Role claim();
    Role role() const;

    // A later start: sends `request` to the first copy and returns its answer line, or an empty
    // array when it did not answer within `timeoutMs` (it may still be starting: connecting is
    // tried again meanwhile). Runs a local event loop until then.
    QByteArray ask(const QByteArray &request, int timeoutMs = 5000);

    // The private directory of the lock and the socket; empty when there is none that is safe.
    static QString directory();
    // Whether another copy holds the lock now (for runs that never take it themselves).
    static bool otherCopyRunning();

signals:
    // A later start asks for the window.
    void showRequested();
    // A later start was given a link; the first copy answers that it does not follow it.
    void linkRefused(const QString &link);

private:
    void serve(QLocalSocket *socket);
    static int openLock(const QString &directory);

    Role m_role = Role::Unavailable;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
