#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QHostAddress>

class QAbstractSocket;

/*
 * Who is at the other end of a loopback TCP connection. Every local user can connect to a port on
 * 127.0.0.1, so a listener that serves one session's display program or sound must tell the
 * session's own processes from other users' before it passes them a byte. On Linux the kernel's
 * socket tables (/proc/net/tcp and tcp6) name the user that owns each socket; the other end of an
 * accepted connection is the socket whose local endpoint is our peer and whose remote endpoint is
 * us. Elsewhere the owner is unknown.
 */
class ZELCLIENT_EXPORT LocalPeer
{
public:
    static constexpr qint64 unknownUid = -1;

    // The user id owning the other end of a connected loopback socket, or unknownUid.
    static qint64 ownerUid(const QAbstractSocket &socket);

    // True when the other end of the connection belongs to this process's user. On platforms
    // without the socket tables the check cannot be made and the answer is true.
    static bool isOwnUser(const QAbstractSocket &socket);

    // The owner of the socket with the given local and remote endpoints in a table of the
    // /proc/net/tcp or /proc/net/tcp6 format, or unknownUid when no line matches. IPv4 endpoints also
    // match their IPv4-mapped IPv6 form.
    static qint64 findOwner(const QByteArray &table, const QHostAddress &local, quint16 localPort,
                            const QHostAddress &remote, quint16 remotePort);
};
