#include "nginxproxy.h"

#include "endprocess.h"
#include "testbroker.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QString nginxProgram()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

NginxProxy::NginxProxy()
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, &m_process, [this] { m_output += m_process.readAll(); });
}

NginxProxy::~NginxProxy()
{
    stop();
}

bool NginxProxy::available()
{
    return !nginxProgram().isEmpty();
}

bool NginxProxy::writeConfiguration(quint16 upstreamPort)
{
    const QString dir = m_dir.path();
    const QByteArray d = dir.toUtf8();
    // nginx takes its listening port from the configuration: one the system just handed out is
    // free unless another program takes it first, in which case start() tries another.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        m_error = QStringLiteral("no free port: ") + probe.errorString();
        return false;
    }
    m_port = probe.serverPort();
    probe.close();

    const QByteArray config = "daemon off;\n"
                              "master_process off;\n"
                              "worker_processes 1;\n"
                              "pid "
        + d
        + "/nginx.pid;\n"
          "error_log "
        + d
        + "/error.log info;\n"
          "events { worker_connections 128; }\n"
          "http {\n"
          "    access_log "
        + d
        + "/access.log;\n"
          "    client_body_temp_path "
        + d
        + "/temp/body;\n"
          "    proxy_temp_path "
        + d
        + "/temp/proxy;\n"
          "    fastcgi_temp_path "
        + d
        + "/temp/fastcgi;\n"
          "    uwsgi_temp_path "
        + d
        + "/temp/uwsgi;\n"
          "    scgi_temp_path "
        + d
        + "/temp/scgi;\n"
          "    map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
          "    server {\n"
          "        listen 127.0.0.1:"
        + QByteArray::number(m_port)
        + " ssl;\n"
          "        ssl_certificate "
        + d
        + "/cert.pem;\n"
          "        ssl_certificate_key "
        + d
        + "/key.pem;\n"
          "        location / {\n"
          "            proxy_pass https://127.0.0.1:"
        + QByteArray::number(upstreamPort)
        + ";\n"
          "            proxy_http_version 1.1;\n"
          "            proxy_set_header Upgrade $http_upgrade;\n"
          "            proxy_set_header Connection $connection_upgrade;\n"
          "            proxy_read_timeout 3600s;\n"
          "            proxy_send_timeout 3600s;\n"
          "        }\n"
          "    }\n"
          "}\n";
    QFile file(dir + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
        m_error = QStringLiteral("cannot write ") + file.fileName();
        return false;
    }
    return true;
}

bool NginxProxy::start(quint16 upstreamPort)
{
    const QString program = nginxProgram();
    if (program.isEmpty()) {
        m_error = QStringLiteral("nginx is not installed (Debian: nginx-light)");
        return false;
    }
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath(QStringLiteral("temp"))) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    if (!TestBroker::generateCertificate(m_dir.path(), TestBroker::CertificateKind::Valid, &m_error))
        return false;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(m_dir.path() + QStringLiteral("/cert.pem"));
    if (certificates.isEmpty()) {
        m_error = QStringLiteral("no certificate was generated");
        return false;
    }
    m_sha1 = QString::fromLatin1(certificates.first().digest(QCryptographicHash::Sha1).toHex());

    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!writeConfiguration(upstreamPort))
            return false;
        m_output.clear();
        // "-e" names the error log before the configuration is read, so nothing reaches /var/log.
        m_process.start(program,
                        {QStringLiteral("-p"), m_dir.path() + QLatin1Char('/'), QStringLiteral("-c"),
                         m_dir.path() + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                         m_dir.path() + QStringLiteral("/error.log")});
        if (!m_process.waitForStarted(30000)) {
            m_error = QStringLiteral("nginx did not start: ") + m_process.errorString();
            return false;
        }
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(1000))
                return true;
            m_process.waitForFinished(100);
        }
        const QByteArray log = errorLog();
        stop();
        // Another program took the port between the probe and nginx: try another.
        if (log.contains("Address already in use"))
            continue;
        m_error = QStringLiteral("nginx did not accept connections: ") + QString::fromLocal8Bit(m_output + log);
        return false;
    }
    m_error = QStringLiteral("nginx found no free port");
    return false;
}

void NginxProxy::stop()
{
    endProcess(m_process, 30000);
}

QByteArray NginxProxy::errorLog() const
{
    return readFile(m_dir.path() + QStringLiteral("/error.log"));
}

QByteArray NginxProxy::accessLog() const
{
    return readFile(m_dir.path() + QStringLiteral("/access.log"));
}
