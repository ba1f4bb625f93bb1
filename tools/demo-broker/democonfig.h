#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct DemoUser
{
    QString login;
    QString password;
    QString secondFactor; // appended to the password by the client, without separator
    QStringList tokens; // bearer tokens accepted for this user
};

struct DemoMachine
{
    int id = 0;
    QString name;
    QString protocol = QStringLiteral("nx"); // "nx" or "rdp"
    QString state = QStringLiteral("running"); // "stopped", "starting" or "running"
    bool blocked = false;
    QString colour; // background of the machine's desktop
    QList<QStringList> clients; // X clients started on the machine's display, one argument list each
    int bootMs = 0; // extra start time while the client sees "102" answers
    // Behaviour switches for the tests: answer the connect request with this status instead of
    // upgrading (0 = upgrade; a stopped machine answers it after its boot, as one that failed to
    // start), close the tunnel right after the upgrade, end the machine side
    // this long after the tunnel opened (0 = never), and the name of the slave key header.
    int connectStatus = 0;
    bool closeAfterUpgrade = false;
    int dieAfterMs = 0;
    QString slaveKeyHeader = QStringLiteral("X-ZEL-Slave-Key");
    // An NX machine whose proxy expects this session cookie, which no client sends: its
    // negotiation fails (empty = no cookie).
    QString nxCookie;
};

/*
 * The demo broker's users and machines. Read from a JSON file, or the built-in defaults: user
 * "demo" with password "demo" and token "demo-token", user "alice" with a second factor, an NX
 * desktop, an RDP desktop and a stopped machine.
 */
class DemoConfig
{
public:
    static DemoConfig defaults();
    // Reads a JSON file; keys left out keep the defaults. Returns false with a message on failure.
    bool load(const QString &path, QString *error);
    QByteArray toJson() const;

    QList<DemoUser> users;
    QList<DemoMachine> machines;
    QList<DemoMachine> applications;
    // Time between "102" answers while a machine starts; 0: no interim answers at all.
    int processingIntervalMs = 1000;
    // How long a machine whose tunnel dropped is kept for the same user to connect again
    // ("reconnect_grace_s"); 0: stopped at once.
    int reconnectGraceS = 120;
};
