#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/*
 * A real proxy on loopback between a client and a broker, run by the test with a configuration
 * of its own in a temporary folder: Debian's tinyproxy (HTTP CONNECT, Basic credentials user
 * and password below) or dante's danted (SOCKS5 without authentication). Its log is the proxy's
 * own view of every tunnel; it is kept with the test's output when the proxy ends.
 */
class ProxyProcess
{
public:
    enum class Kind { Http, Socks };

    static const QByteArray user;
    static const QByteArray password; // registered with TestOutput as a secret by start()

    ProxyProcess() = default;
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;

    // Starts the proxy on a free port and returns once it accepts connections. `extra` goes into
    // the configuration: rules that make the proxy refuse.
    bool start(Kind kind, const QByteArray &extra = {});
    quint16 port() const;
    QByteArray log() const;
    // What the proxy program printed, for a failed start.
    QString output();

    // A loopback port nothing listens on right now.
    static quint16 freePort();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_log;
    quint16 m_port = 0;
};
