#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

// Two connected loopback TCP sockets: "near" is the accepted end, "far" the connecting one.
struct SocketPair
{
    QTcpServer server;
    QTcpSocket far;
    QTcpSocket *near = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        far.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!server.waitForNewConnection(30000))
            return false;
        near = server.nextPendingConnection();
        return near && far.waitForConnected(30000);
    }
};
