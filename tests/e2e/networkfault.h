#pragma once

#include <QString>

/*
 * Real network faults for a whole-session test: the test process moves into a private network
 * namespace of its own (everything it starts inherits it), brings its loopback up with iproute2,
 * and cuts or resets the traffic of one TCP port with nftables rules that only that namespace
 * sees. Nothing outside the test is touched.
 */
class NetworkFault
{
public:
    // Moves the process into a new network namespace with a folder of X sockets of its own (and a
    // user namespace of its own where the process may not do that alone). Call before any thread
    // exists, that is, before the application object. Returns why it could not, empty on success.
    static QString enterPrivateNetwork();

    // Brings loopback up and installs an empty rule table. Returns why it could not, empty on
    // success.
    static QString prepare();

    // Packets to and from `port` vanish: no FIN, no RST, the peers hear nothing.
    static bool drop(quint16 port);
    // Packets to and from `port` are answered with a TCP reset.
    static bool reset(quint16 port);
    // The path is whole again.
    static bool restore();

private:
    static bool nft(const QStringList &arguments, QString *error = nullptr);
};
