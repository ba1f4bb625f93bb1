/*
 * Finds which user owns the far end of a loopback TCP connection by reading the kernel's socket
 * tables as text. ownerUid() reads /proc/net/tcp and then /proc/net/tcp6 and hands each whole
 * table to findOwner(), which parses every row's endpoints with parseEndpoint() and compares them
 * against the socket's endpoints swapped, treating an IPv4 address and its IPv4-mapped IPv6 form
 * as equal. isOwnUser() compares the found uid with the process's effective uid on Linux and
 * answers true on other platforms.
 */
#include "localpeer.h"

#include "zellogging.h"

#include <QAbstractSocket>
#include <QFile>
#include <QList>
#include <QtEndian>

#include <cstring>
#include <unistd.h>

namespace {

// "0100007F:1F90" -> 127.0.0.1, 8080. The address words are printed in the kernel's byte order,
// which is this machine's.
bool parseEndpoint(const QByteArray &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.indexOf(':');
    if (colon < 0)
        return false;
    const QByteArray hex = text.left(colon);
    bool ok = false;
    *port = quint16(text.mid(colon + 1).toUInt(&ok, 16));
    if (!ok)
        return false;
    // Eight hex digits are one 32-bit IPv4 word.
    if (hex.size() == 8) {
        const quint32 word = hex.toUInt(&ok, 16);
        if (!ok)
            return false;
        uchar bytes[4];
        // The parsed word is copied in host order, which gives back the bytes as the kernel had
        // them in memory, already in network order; reading them as big-endian yields the address
        // value.
        std::memcpy(bytes, &word, sizeof bytes);
        address->setAddress(qFromBigEndian<quint32>(bytes));
        return true;
    }
    // Thirty-two hex digits are four 32-bit words, each copied in host order into the next four of
    // the sixteen address bytes, the same way as the IPv4 case.
    if (hex.size() == 32) {
        Q_IPV6ADDR bytes;
        for (int i = 0; i < 4; ++i) {
            const quint32 word = hex.mid(i * 8, 8).toUInt(&ok, 16);
            if (!ok)
                return false;
            std::memcpy(bytes.c + i * 4, &word, sizeof word);
        }
        address->setAddress(bytes);
        return true;
    }
    // Any other length of address text makes the row unusable.
    return false;
}

bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

} // namespace

qint64 LocalPeer::findOwner(const QByteArray &table, const QHostAddress &local, quint16 localPort,
                            const QHostAddress &remote, quint16 remotePort)
{
    const QList<QByteArray> lines = table.split('\n');
    // The first line holds the column titles.
    for (int n = 1; n < lines.size(); ++n) {
        // simplified() collapses the padding between columns, so each column lands at a fixed
        // index whatever its width; the uid is index 7.
        const QList<QByteArray> fields = lines.at(n).simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        if (fields.size() < 8)
            continue;
        QHostAddress lineLocal;
        QHostAddress lineRemote;
        quint16 lineLocalPort = 0;
        quint16 lineRemotePort = 0;
        if (!parseEndpoint(fields.at(1), &lineLocal, &lineLocalPort)
            || !parseEndpoint(fields.at(2), &lineRemote, &lineRemotePort))
            continue;
        if (lineLocalPort != localPort || lineRemotePort != remotePort || !sameAddress(lineLocal, local)
            || !sameAddress(lineRemote, remote))
            continue;
        bool ok = false;
        // A uid that is not a number, or is negative, does not end the search; later rows are
        // still tried.
        const qint64 uid = fields.at(7).toLongLong(&ok);
        if (ok && uid >= 0)
            return uid;
    }
    return unknownUid;
}

qint64 LocalPeer::ownerUid(const QAbstractSocket &socket)
{
    // Only a connected socket has a peer endpoint to look up.
    if (socket.state() != QAbstractSocket::ConnectedState)
        return unknownUid;
    // The other end's socket has the peer's endpoint as its local one and ours as its remote one.
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const qint64 uid = findOwner(file.readAll(), socket.peerAddress(), socket.peerPort(), socket.localAddress(),
                                     socket.localPort());
        if (uid != unknownUid)
            return uid;
    }
    return unknownUid;
}

bool LocalPeer::isOwnUser(const QAbstractSocket &socket)
{
#ifdef Q_OS_LINUX
    // The effective uid is the one compared, so a set-uid process compares against the user it
    // runs as.
    return ownerUid(socket) == qint64(::geteuid());
#else
    Q_UNUSED(socket)
    return true;
#endif
}
