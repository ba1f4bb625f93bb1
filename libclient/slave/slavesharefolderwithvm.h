#pragma once

#include "slave/zelslavecommand.h"
#include "zelclient_export.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

class QNetworkReply;

/*
 * Shares one local folder with the machine. The command asks the machine's slave service to
 * accept the share; once it has switched the connection to the sftp protocol, a local
 * `sftp-server` is started with that connection as its standard input and output, working in
 * the folder. Bytes the machine sent right behind its answer, which the socket had already
 * read, reach the server first, through a StreamFeeder that then passes the rest of the
 * connection on. The server runs confined with bubblewrap: it sees the folder at its own path,
 * the system's programs and libraries read-only, no network and no other file of the user, and
 * it dies with the client. While the machine answers the request, a trial run of the confined
 * server shows whether the confinement can be set up here (bubblewrap installed, namespaces
 * allowed); where it cannot, the share fails with bubblewrap's reason, unless the program allows
 * unconfined sharing (its setting "Sharing/allow_unconfined_folders", passed on through
 * setAllowUnconfined()). A server or folder that cannot be
 * used fails the share as well. The client's own current directory never changes. Finished
 * servers are reaped by the ChildReaper.
 */
class ZELCLIENT_EXPORT SlaveShareFolderWithVM : public ZELSlaveCommand
{
    Q_OBJECT
public:
    explicit SlaveShareFolderWithVM(const QString &folder);
    ~SlaveShareFolderWithVM() override;

    QString folder() const;
    void run() override;
    void describe(QDebug &dbg) const override;

    // Process id of the started server (bubblewrap when confined), 0 before the start.
    qint64 serverPid() const;

    // Whether a folder may be shared without confinement where bubblewrap cannot confine the
    // server. A choice of the local user for every share of the process, off by default.
    static void setAllowUnconfined(bool allow);
    static bool allowUnconfined();

private:
    enum Confinement { NotChecked, Checking, Works, Unavailable };

    void upgradeAnswered(bool upgraded, int status);

    void fail(const QString &message);
    // Why the server cannot serve the folder, or empty; fills m_canonicalFolder.
    QString unusable();
    void checkConfinement();
    void confinementChecked(Confinement result, const QString &cause);
    void finishShare();
    bool startServer(int connection);
    void serverStarted(pid_t pid);
    // Forks the server (confined or not) on the given standard input and output, with the given
    // standard error (-1: the client's); 0 with errno set on failure.
    pid_t spawn(int input, int output, int errorOutput);

    QString m_folder;
    QString m_sftpServerPath = QStringLiteral("/usr/lib/openssh/sftp-server");
    QString m_canonicalFolder;
    QString m_bwrapPath;
    Confinement m_confinement = NotChecked;
    QString m_confinementCause;
    bool m_confined = true;
    int m_heldConnection = -1;
    // What the machine sent right behind its answer, read by the socket before the hand-over.
    QByteArray m_earlyInput;
    bool m_answered = false;
    qint64 m_serverPid = 0;
    qint64 m_checkPid = 0;
    int m_checkOutput = -1;
};
