/*
 * Starts a local HTTP or SOCKS proxy on a free loopback port from a generated config file and
 * waits until it accepts connections. On destruction it ends the proxy and keeps its log under the
 * port's name. The password is registered as a secret before any config is written.
 */
#include "proxyprocess.h"

#include "endprocess.h"
#include "testoutput.h"

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

const QByteArray ProxyProcess::user = "alice";
const QByteArray ProxyProcess::password = "Pr0xy-Secret-4711";

namespace {

// A connection within 200 ms counts as listening; the socket closes when it goes out of scope.
bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

quint16 ProxyProcess::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe server closes on return, so the port is only likely
    // to stay free until the proxy binds it.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

ProxyProcess::~ProxyProcess()
{
    endProcess(m_process);
    // Port 0 means no port was ever chosen, so there is no log to keep.
    if (m_port != 0)
        TestOutput::keep(QStringLiteral("proxy-%1.log").arg(m_port), log());
}

bool ProxyProcess::start(Kind kind, const QByteArray &extra)
{
    TestOutput::registerSecret(QStringLiteral("password"), password);
    m_port = freePort();
    const QString config = m_dir.filePath(QStringLiteral("proxy.conf"));
    m_log = m_dir.filePath(QStringLiteral("proxy.log"));
    QByteArray text;
    QString program;
    QStringList arguments;
    if (kind == Kind::Http) {
        program = QStringLiteral("tinyproxy");
        // `extra` is appended after the credentials, so it can add further directives.
        text = "Port " + QByteArray::number(m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + m_log.toUtf8()
            + "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " + user + ' ' + password + '\n' + extra;
        arguments = QStringList{QStringLiteral("-d"), QStringLiteral("-c"), config};
    } else {
        program = QStringLiteral("danted");
        // `extra` goes between the client rule and the socks rule, so rules it adds are checked
        // before the catch-all socks pass.
        text = "logoutput: " + m_log.toUtf8() + "\ninternal: 127.0.0.1 port = " + QByteArray::number(m_port)
            + "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
              "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: connect error\n}\n"
            + extra + "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: connect error\n}\n";
        arguments = QStringList{QStringLiteral("-f"), config, QStringLiteral("-N"), QStringLiteral("1")};
    }
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    const QString path =
        QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (path.isEmpty())
        return false;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(path, arguments);
    if (!m_process.waitForStarted())
        return false;
    // Listening shows in accepting a connection; the probe leaves one line in the log.
    QTRY_LOOP_IMPL(m_process.state() != QProcess::Running || accepts(m_port), 10000, 50);
    return m_process.state() == QProcess::Running && accepts(m_port);
}

quint16 ProxyProcess::port() const
{
    return m_port;
}

QByteArray ProxyProcess::log() const
{
    QFile file(m_log);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString ProxyProcess::output()
{
    return m_process.isOpen() ? QString::fromLocal8Bit(m_process.readAll()) : QString();
}
