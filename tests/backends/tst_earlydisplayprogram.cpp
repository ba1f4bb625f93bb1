// The display program starts while the broker still answers the connect request: its connection to
// the listener waits for the tunnel, and is joined to it, or ended with the request.
#include "backendfixture.h"
#include "backends/zelxfreerdpbackend.h"
#include "broker/zelclient.h"
#include "otheruser.h"
#include "parameters/zelconnectionparameters.h"
#include "testbroker.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// What the fixture program sends: byte i is i mod 251.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The machine behind the broker: keeps everything it receives on its one connection and, once it
// has `expected` bytes, answers with `answer` and closes.
class Machine : public QObject
{
public:
    QTcpServer server;
    QPointer<QTcpSocket> connection;
    QByteArray received;
    qint64 expected = 0;
    QByteArray answer;

    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            connection = server.nextPendingConnection();
            connect(connection, &QTcpSocket::readyRead, this, [this] {
                received += connection->readAll();
                if (expected > 0 && received.size() >= expected && !answer.isNull()) {
                    connection->write(answer);
                    connection->disconnectFromHost();
                    answer = QByteArray();
                }
            });
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }
};

// Another local user's program that connects to the listener, says "connected", sends a few bytes
// and prints whatever it receives until the connection ends.
class Intruder
{
public:
    void start(quint16 port)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(OtherUser::program(),
                      OtherUser::arguments({QStringLiteral("bash"), QStringLiteral("-c"),
                                            QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 || exit 2; echo connected; "
                                                           "printf intruder >&3; timeout 20 cat <&3")
                                                .arg(port)}));
    }
    QByteArray output()
    {
        m_output += process.readAllStandardOutput();
        return m_output;
    }

    QProcess process;

private:
    QByteArray m_output;
};

// A broker client that records its signals, as a front end hears them.
struct Front
{
    ZELConnectionParameters parameters;
    ZELClient client;
    QStringList events;

    explicit Front(quint16 port)
    {
        parameters.setHost(QStringLiteral("localhost"));
        parameters.setPort(port);
        parameters.setUsername(QStringLiteral("ann"));
        parameters.setPassword(QStringLiteral("early-Pa55"));
        client.setParameters(&parameters);
        QObject::connect(
            &client, &ZELClient::sslErrors, &client,
            [](QList<QSslError>, QList<QSslCertificate>, bool &go) { go = true; }, Qt::DirectConnection);
        QObject::connect(&client, &ZELClient::connectionError, &client,
                         [this](ZELClient::ConnectionError e, const QString &t) {
                             events << QStringLiteral("connectionError %1 %2").arg(int(e)).arg(t);
                         });
        QObject::connect(&client, &ZELClient::connectionTerminated, &client,
                         [this] { events << QStringLiteral("connectionTerminated"); });
        QObject::connect(&client, &ZELClient::vmConnected, &client,
                         [this](int id) { events << QStringLiteral("vmConnected %1").arg(id); });
    }

    bool connectBroker()
    {
        QSignalSpy established(&client, &ZELClient::connectionEstablished);
        client.connectToZEL();
        return established.wait(30000);
    }
};

} // namespace

Q_DECLARE_METATYPE(TestBroker::Answer)

class TestEarlyDisplayProgram : public FixtureBackendTest
{
    Q_OBJECT
private slots:
    void heldConnectionJoinsTheTunnel();
    void earlyEndWaitsForTheAnswer_data();
    void earlyEndWaitsForTheAnswer();
    void programThatGaveUpStartsAgainForTheTunnel();
    void otherUserIsRefusedWhileWaiting();
};

// The program connects and sends more than any buffer of ours holds before the broker answers:
// none of it reaches the broker's connection before the upgrade, and the machine gets all of it,
// in order, after it.
void TestEarlyDisplayProgram::heldConnectionJoinsTheTunnel()
{
    constexpr int size = 4 * 1024 * 1024;
    Machine machine;
    QVERIFY(machine.listen());
    machine.expected = size;
    machine.answer = pattern(300000).toBase64();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.holdAnswers(QStringLiteral("/zel/connect_to_vm"));
    broker.setAnswer(QStringLiteral("/zel/connect_to_vm"),
                     TestBroker::Answer::upgradeTo({qMakePair(QByteArray("X-ZEL-Slave-Key"), QByteArray("k1"))},
                                                   QStringLiteral("127.0.0.1"), machine.server.serverPort()));

    qputenv("ZEL_FIXTURE_STREAM_BYTES", QByteArray::number(size));
    auto backend = m_run.makeBackend<ZELXfreerdpBackend>("stream");
    SignalLog log(backend.get());
    Front front(broker.port());
    front.client.setBackend(backend.get());
    QVERIFY(front.connectBroker());
    front.client.connectToVM(7);

    // The program is up and connected while the broker still holds its answer.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_run.record() + QStringLiteral(".connected")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(broker.heldCount(), 1, 30000);
    QVERIFY(backend->awaitsTunnel());
    QVERIFY(log.events.isEmpty());
    QVERIFY(machine.received.isEmpty());

    QCOMPARE(broker.releaseHeld(), QByteArray()); // nothing behind the request
    QTRY_COMPARE_WITH_TIMEOUT(machine.received.size(), size, 60000);
    QVERIFY(machine.received == pattern(size));
    QCOMPARE(broker.requests().size(), 1);

    // The machine's answer comes back whole; it is what makes the session established.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_run.record() + QStringLiteral(".received")), 60000);
    QVERIFY(readFile(m_run.record() + QStringLiteral(".received")) == pattern(300000).toBase64());
    QTRY_VERIFY_WITH_TIMEOUT(log.has(QStringLiteral("processExited")), 30000);
    QCOMPARE(log.events,
             (QStringList{"started", "connectionEstablished", "connectionTerminated", "finished", "processExited"}));
    QVERIFY(front.events.contains(QStringLiteral("vmConnected 0")));
    QCOMPARE(front.client.slaveKey(), QStringLiteral("k1"));
}

void TestEarlyDisplayProgram::earlyEndWaitsForTheAnswer_data()
{
    QTest::addColumn<TestBroker::Answer>("answer");
    QTest::addColumn<bool>("programThere");
    QTest::addColumn<QStringList>("heard"); // by the front end
    QTest::addColumn<QStringList>("backendEvents");
    const QString terminated = QStringLiteral("connectionTerminated");
    QTest::newRow("503 after interim, program waiting")
        << TestBroker::Answer::raw(TestBroker::Answer::status(503).withInterim(2).bytes) << true
        << QStringList{"connectionError 5 Server blocked", terminated}
        << QStringList{terminated, "finished", "processExited"};
    QTest::newRow("401, program waiting")
        << TestBroker::Answer::raw(TestBroker::Answer::status(401).bytes) << true
        << QStringList{"connectionError 1 Incorrect username or password.", terminated}
        << QStringList{terminated, "finished", "processExited"};
    // The program's own failure is not what the user hears about: the broker refused first.
    QTest::newRow("503, program missing")
        << TestBroker::Answer::raw(TestBroker::Answer::status(503).bytes) << false
        << QStringList{"connectionError 5 Server blocked", terminated} << QStringList{"finished", "processExited"};
    // Tried again for the tunnel, it fails as it would have without the early start (the
    // teardown is heard first, as for every failure of the backend).
    QTest::newRow("upgrade, program missing")
        << TestBroker::Answer::upgradeTo({}) << false
        << QStringList{terminated, "connectionError 8 Proxy process failed to start"}
        << QStringList{"failed 5 Proxy process failed to start", "finished", "processExited"};
}

// Whatever the early start meets before the broker has answered, the answer decides what is
// reported, as without it; a refused request ends the waiting program.
void TestEarlyDisplayProgram::earlyEndWaitsForTheAnswer()
{
    QFETCH(TestBroker::Answer, answer);
    QFETCH(bool, programThere);
    QFETCH(QStringList, heard);
    QFETCH(QStringList, backendEvents);
    MessageLog messages;
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.holdAnswers(QStringLiteral("/zel/connect_to_vm"));
    broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), answer);

    auto backend = m_run.makeBackend<ZELXfreerdpBackend>("stream");
    if (!programThere)
        backend->setXfreerdpBinary(m_run.scratchPath(QStringLiteral("no-such-xfreerdp")));
    SignalLog log(backend.get());
    Front front(broker.port());
    front.client.setBackend(backend.get());
    QVERIFY(front.connectBroker());
    front.client.connectToVM(3);
    qint64 pid = 0;
    if (programThere) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_run.record() + QStringLiteral(".connected")), 30000);
        pid = readFile(m_run.record() + QStringLiteral(".connected")).toLongLong();
        QVERIFY(pid > 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(messages.contains(QStringLiteral("Xfreerdp ended before the tunnel came")), 30000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(broker.heldCount(), 1, 30000);
    QVERIFY(log.events.isEmpty() || log.events == QStringList{QStringLiteral("connectionTerminated")});
    QVERIFY(front.events.isEmpty());

    broker.releaseHeld();
    QTRY_COMPARE_WITH_TIMEOUT(front.events, heard, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(log.has(QStringLiteral("processExited")), 30000);
    QCOMPARE(log.events, backendEvents);
    QVERIFY(!backend->awaitsTunnel());
    QCOMPARE(broker.requests().size(), 1);
    if (pid > 0) {
        // The waiting program was ended.
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(QStringLiteral("/proc/%1").arg(pid)).exists()
                                     || readFile(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z "),
                                 30000);
    }
}

// A program that stops waiting for the machine (it would give up after its own time limit) is
// not a failed session: it is started again when the tunnel is there.
void TestEarlyDisplayProgram::programThatGaveUpStartsAgainForTheTunnel()
{
    constexpr int size = 100000;
    Machine machine;
    QVERIFY(machine.listen());
    machine.expected = size;
    machine.answer = "welcome";
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.holdAnswers(QStringLiteral("/zel/connect_to_vm"));
    broker.setAnswer(QStringLiteral("/zel/connect_to_vm"),
                     TestBroker::Answer::upgradeTo({}, QStringLiteral("127.0.0.1"), machine.server.serverPort()));

    qputenv("ZEL_FIXTURE_STREAM_BYTES", QByteArray::number(size));
    auto backend = m_run.makeBackend<ZELXfreerdpBackend>("stream");
    SignalLog log(backend.get());
    Front front(broker.port());
    front.client.setBackend(backend.get());
    QVERIFY(front.connectBroker());
    front.client.connectToVM(3);
    const QString first = m_run.record();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(first + QStringLiteral(".connected")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(broker.heldCount(), 1, 30000);
    // The program gives up (as xfreerdp would, ended by a signal).
    m_run.newRecord();
    QVERIFY(::kill(pid_t(readFile(first + QStringLiteral(".connected")).toLongLong()), SIGTERM) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.has(QStringLiteral("connectionTerminated")), 30000);

    QCOMPARE(broker.releaseHeld(), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_run.record() + QStringLiteral(".connected")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(machine.received.size(), size, 60000);
    QVERIFY(machine.received == pattern(size));
    QTRY_VERIFY_WITH_TIMEOUT(log.has(QStringLiteral("processExited")), 30000);
    QCOMPARE(readFile(m_run.record() + QStringLiteral(".received")), QByteArray("welcome"));
    QCOMPARE(log.events,
             (QStringList{"connectionTerminated", "started", "connectionEstablished", "connectionTerminated",
                          "finished", "processExited"}));
    QVERIFY(!front.events.filter(QStringLiteral("connectionError")).size());
}

// While the tunnel is awaited, only the session's own program is held: another user's connection
// is refused as at any other time, and gets nothing of the session.
void TestEarlyDisplayProgram::otherUserIsRefusedWhileWaiting()
{
    QString why;
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    MessageLog messages;
    auto backend = m_run.makeBackend<ZELXfreerdpBackend>("wait");
    SignalLog log(backend.get());
    backend->startBeforeTunnel();
    const QString args = m_run.record() + QStringLiteral(".args");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(args), 30000);
    const QString last = readLines(args).value(readLines(args).size() - 1);
    QVERIFY2(last.startsWith(QLatin1String("/v:127.0.0.1:")), qPrintable(last));
    const quint16 port = quint16(last.mid(13).toUInt());

    Intruder intruder;
    intruder.start(port);
    QTRY_VERIFY_WITH_TIMEOUT(
        messages.contains(
            QStringLiteral("Refused a connection to the display listener from uid %1").arg(OtherUser::uid)),
        30000);
    QTRY_COMPARE_WITH_TIMEOUT(intruder.process.state(), QProcess::NotRunning, 30000);

    // The session's own program (the test, as the same user) is held, then joined.
    QTcpSocket program;
    program.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY_WITH_TIMEOUT(messages.contains(QStringLiteral("connected before the tunnel exists")), 30000);
    program.write("request");
    QSignalSpy started(backend.get(), &ZELBackend::started);
    backend->attachTunnel(m_run.tunnel->near);
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 30000);
    QTcpSocket &machine = m_run.tunnel->far;
    QTRY_COMPARE_WITH_TIMEOUT(machine.bytesAvailable(), qint64(7), 30000);
    QCOMPARE(machine.readAll(), QByteArray("request"));
    machine.write("desktop from the machine");
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(24), 30000);
    QVERIFY2(!intruder.output().contains("desktop"), intruder.output().constData());
    QCOMPARE(log.events, (QStringList{"started", "connectionEstablished"}));
    backend->stop();
}

QTEST_GUILESS_MAIN(TestEarlyDisplayProgram)
#include "tst_earlydisplayprogram.moc"
