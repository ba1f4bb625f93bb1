/*
 * Picks loopback TCP ports in one of two ways. Either the system assigns a port, or random ports
 * in a range are tried. Each candidate is tested by binding a temporary server, which is closed
 * before the port is returned.
 */
#include "portallocator.h"

#include "zellogging.h"

#include <QHostAddress>
#include <QTcpServer>

#include <random>

quint16 PortAllocator::findAvailablePort()
{
    QTcpServer server;
    qCDebug(lcBackend) << "Finding a random port on localhost...";
    // Port 0 asks the system for any free port; serverPort() gives 0 when listening failed.
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    qCDebug(lcBackend) << "Found port" << port;
    return port;
}

quint16 PortAllocator::findAvailablePort(quint16 low, quint16 high)
{
    if (low > high)
        return 0;
    QTcpServer server;
    // The generator is not seeded, so every call tries the same sequence of candidates.
    std::minstd_rand generator;
    std::uniform_int_distribution<int> distribution(low, high);
    quint16 port = 0;
    // Bounded, so that a loopback interface that refuses everything cannot hang the caller.
    for (int attempt = 0; attempt < maxAttempts && !server.isListening(); ++attempt) {
        port = quint16(distribution(generator));
        qCDebug(lcBackend) << "Trying port" << port;
        const bool ok = server.listen(QHostAddress::LocalHost, port);
        qCDebug(lcBackend).noquote() << "Listening" << (ok ? "successful" : "failed, will try again.");
    }
    if (!server.isListening())
        return 0;
    server.close();
    return port;
}
