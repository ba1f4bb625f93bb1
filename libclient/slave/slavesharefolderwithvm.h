#pragma once

#include "slave/zelslavecommand.h"
#include "zelclient_export.h"

#include <QString>

class QNetworkReply;

/*
 * Shares one local folder with the machine. The command asks the machine's slave service to
 * accept the share; once it has switched the connection to the sftp protocol, a local
 * `sftp-server` is started with that connection as its standard input and output, working in
 * the folder. The server runs confined with bubblewrap: it sees the folder at its own path,
 * the system's programs and libraries read-only, no network and no other file of the user, and
 * it dies with the client. Where confinement cannot be set up the share fails, unless the
 * settings allow unconfined sharing ("Sharing/allow_unconfined_folders"). The client's own
 * current directory never changes. Finished servers are reaped by the ChildReaper.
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

private slots:
    void http_finished();

private:
    void fail(const QString &message);
    bool startServer();

    QString m_folder;
    QString m_sftpServerPath = QStringLiteral("/usr/lib/openssh/sftp-server");
    int m_acceptedStatus = 101;
    bool m_answered = false;
    qint64 m_serverPid = 0;
};
