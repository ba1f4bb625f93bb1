#pragma once

#include "demobrokerprocess.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

/*
 * A real nginx in front of a broker, as brokers are deployed: TLS on 127.0.0.1 at a port chosen
 * at run time, HTTP/1.1 to the broker over TLS with "Upgrade" and "Connection" passed on, so that
 * the connect request's upgrade reaches the broker and the tunnel runs through the proxy.
 * Everything nginx writes (configuration, certificate, pid, logs, temporary files) stays in a
 * private temporary directory; it runs in the foreground as a single process, a child of the test.
 */
class NginxProxy
{
public:
    NginxProxy();
    ~NginxProxy();

    // True when the nginx program is installed (Debian: nginx-light).
    static bool available();

    // Starts proxying to https://127.0.0.1:upstreamPort and waits until nginx accepts connections.
    bool start(quint16 upstreamPort);
    void stop();

    quint16 port() const { return m_port; }
    // SHA-1 digest of the proxy's certificate, 40 lower-case hexadecimal characters.
    QString certificateSha1() const { return m_sha1; }
    QString errorString() const { return m_error; }
    QByteArray errorLog() const;
    QByteArray accessLog() const;

private:
    bool writeConfiguration(quint16 upstreamPort);

    QTemporaryDir m_dir;
    TestChildProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
    QString m_sha1;
    QString m_error;
};
