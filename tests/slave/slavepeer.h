#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

/*
 * The machine's slave service as a test sees it: a loopback listener on a free port standing in
 * for the display program's slave port. Every connection's request head (up to the blank line)
 * is recorded byte for byte and answered with scripted bytes (an empty answer keeps the
 * connection silent; closeAfter hangs up). Or every connection is handed to the demo machine's
 * slave handler (zel-demo-slave) as its standard input and output, as the machine's nxproxy
 * does, with the environment given; the handler logs the requests itself.
 */
class SlavePeer : public QObject
{
    Q_OBJECT
public:
    SlavePeer() { connect(&m_server, &QTcpServer::newConnection, this, &SlavePeer::accept); }
    ~SlavePeer() override
    {
        for (const pid_t pid : qAsConst(m_handlers)) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    void close() { m_server.close(); }

    void answerWith(const QByteArray &bytes, bool closeAfter = false)
    {
        m_answer = bytes;
        m_closeAfter = closeAfter;
    }
    void runHandler(const QProcessEnvironment &environment)
    {
        m_handlerEnvironment = environment;
        m_useHandler = true;
    }

    QList<QByteArray> requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }
    // Bytes a scripted connection received after its request head.
    QByteArray streamBytes() const { return m_stream; }
    QList<pid_t> handlers() const { return m_handlers; }
    QTcpSocket *lastSocket() const { return m_last; }

signals:
    void requestReceived(const QByteArray &request);

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            m_last = socket;
            socket->setParent(this);
            if (m_useHandler) {
                startHandler(socket);
                continue;
            }
            auto *head = new QByteArray;
            connect(socket, &QObject::destroyed, this, [head] { delete head; });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, head] {
                if (head->endsWith("\n\n") || head->endsWith("\r\n\r\n")) {
                    if (!m_useHandler)
                        m_stream += socket->readAll();
                    return;
                }
                const QByteArray data = m_useHandler ? socket->peek(socket->bytesAvailable()) : socket->readAll();
                for (int i = 0; i < data.size(); ++i) {
                    head->append(data.at(i));
                    if (head->endsWith("\n\n") || head->endsWith("\r\n\r\n")) {
                        m_requests.append(*head);
                        emit requestReceived(*head);
                        if (!m_useHandler) {
                            m_stream += data.mid(i + 1);
                            if (!m_answer.isEmpty())
                                socket->write(m_answer);
                            if (m_closeAfter)
                                socket->disconnectFromHost();
                        }
                        break;
                    }
                }
            });
        }
    }

    // Like the machine's nxproxy: the handler gets the connection itself as standard input and
    // output; this process lets go of it.
    void startHandler(QTcpSocket *socket)
    {
        const int fd = int(socket->socketDescriptor());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 0);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        QList<QByteArray> env;
        for (const QString &entry : m_handlerEnvironment.toStringList())
            env.append(entry.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        QByteArray program(ZEL_BIN_DIR "/zel-demo-slave");
        char *argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data()) == 0)
            m_handlers.append(pid);
        posix_spawn_file_actions_destroy(&actions);
        socket->close();
    }

    QTcpServer m_server;
    QByteArray m_answer;
    bool m_closeAfter = false;
    bool m_useHandler = false;
    QProcessEnvironment m_handlerEnvironment;
    QList<QByteArray> m_requests;
    QByteArray m_stream;
    QList<pid_t> m_handlers;
    QPointer<QTcpSocket> m_last;
    int m_connections = 0;
};
