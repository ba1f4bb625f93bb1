/*
 * Runs each listener test once for NX and once for RDP, against the fixture display program
 * started in "wait" mode. init() installs a message handler that keeps every log line, so a test
 * can wait for and check the listener's refusal message; cleanup() restores the previous handler,
 * stops the backend and drops the tunnel. startBackend() learns the listener port from the
 * arguments the program was started with. The tunnel's far end stands in for the machine, and a
 * QTcpSocket made by the test stands in for the display program.
 */
#include "backendfixture.h"
#include "backends/zelnxbackend.h"
#include "backends/zelxfreerdpbackend.h"
#include "otheruser.h"
#include "parameters/zelconnectionparameters.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// Emptied in init(), so each test function sees only its own messages.
QStringList g_messages;
QtMessageHandler g_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_messages << message;
    g_previousHandler(type, context, message);
}

// Substring match over every message, so a short prefix such as "Refused a connection" matches any
// refusal.
bool logged(const QString &text)
{
    for (const QString &message : qAsConst(g_messages)) {
        if (message.contains(text))
            return true;
    }
    return false;
}

// The listener's port, from the program's last argument.
quint16 listenerPort(const QString &protocol, const QStringList &arguments)
{
    // On an empty argument list, value(-1) gives an empty string, which yields port 0 and fails
    // the callers' "port > 4000" check.
    const QString last = arguments.value(arguments.size() - 1);
    if (protocol == QLatin1String("NX"))
        return last.startsWith(QLatin1String("127.0.0.1:")) ? quint16(last.mid(10).toInt() + 4000) : 0;
    return last.startsWith(QLatin1String("/v:127.0.0.1:")) ? quint16(last.mid(13).toInt()) : 0;
}

/*
 * Another local user's program that connects to the listener, says "connected", sends a few bytes
 * and prints whatever it receives until the connection ends, then the status of that read (124
 * when it was still open after 20 s).
 */
class Intruder
{
public:
    // Runs the shell script through OtherUser, so the connection comes from another uid. Exit
    // status 2 and no "connected" line mean the TCP open failed.
    void start(quint16 port)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(
            OtherUser::program(),
            OtherUser::arguments({QStringLiteral("bash"), QStringLiteral("-c"),
                                  QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 || exit 2; echo connected; "
                                                 "printf intruder >&3; timeout 20 cat <&3; echo \" status $?\"")
                                      .arg(port)}));
    }
    // Output accumulates across calls, and "connected" is printed only after the TCP open
    // succeeded.
    bool connected()
    {
        m_output += process.readAllStandardOutput();
        return m_output.startsWith("connected\n");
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

} // namespace

/*
 * The display program's loopback listener is open to every local user: only the session's own
 * user may connect, and only once at a time. Others are refused and logged, and the session's
 * bytes keep flowing between the display program and the tunnel.
 */
class TestBackendListener : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void otherUserWhileConnected_data();
    void otherUserWhileConnected();
    void secondOwnConnection_data();
    void secondOwnConnection();
    void otherUserBeforeTheProgram_data();
    void otherUserBeforeTheProgram();

private:
    void protocols();
    // Starts a backend of the row's protocol on the fixture program; returns its listener port.
    quint16 startBackend();

    FixtureBackendRun m_run;
    std::unique_ptr<ZELBackend> m_backend;
    ZELConnectionParameters m_params;
};

void TestBackendListener::initTestCase()
{
    QVERIFY(m_run.setUp());
}

void TestBackendListener::init()
{
    QVERIFY(m_run.begin());
    g_messages.clear();
    // Installed per test function and restored in cleanup(), which keeps the previous handler
    // chained.
    g_previousHandler = qInstallMessageHandler(recordMessage);
}

// The handler is restored first, then the backend is stopped and destroyed before the tunnel it
// uses is released.
void TestBackendListener::cleanup()
{
    qInstallMessageHandler(g_previousHandler);
    if (m_backend)
        m_backend->stop();
    m_backend.reset();
    m_run.end();
}

// Shared by every _data function, so each test has an "NX" row and an "RDP" row.
void TestBackendListener::protocols()
{
    QTest::addColumn<QString>("protocol");
    QTest::newRow("NX") << QStringLiteral("NX");
    QTest::newRow("RDP") << QStringLiteral("RDP");
}

quint16 TestBackendListener::startBackend()
{
    // QFETCH needs the "protocol" column, so this may only be called from a test function with
    // protocols() rows.
    QFETCH(QString, protocol);
    if (protocol == QLatin1String("NX"))
        m_backend = m_run.makeBackend<ZELNXBackend>("wait");
    else
        m_backend = m_run.makeBackend<ZELXfreerdpBackend>("wait");
    m_backend->setParameters(&m_params);
    // Returns 0 when the program never wrote its arguments within 30 s or the last argument has
    // another form.
    return listenerPort(protocol, m_run.startAndReadArguments(*m_backend));
}

void TestBackendListener::otherUserWhileConnected_data()
{
    protocols();
}

void TestBackendListener::otherUserWhileConnected()
{
    QString why;
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    const quint16 port = startBackend();
    QVERIFY(port > 4000);
    // The spy is made after start; "started" comes when the test's own connection is accepted.
    QSignalSpy started(m_backend.get(), &ZELBackend::started);
    QTcpSocket program;
    program.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(started.wait(30000));
    QTcpSocket &machine = m_run.tunnel->far;

    Intruder intruder;
    intruder.start(port);
    QTRY_VERIFY_WITH_TIMEOUT(intruder.connected(), 30000);
    // The listener has dealt with it, one way or the other.
    QTRY_VERIFY_WITH_TIMEOUT(started.size() > 1 || logged(QStringLiteral("Refused a connection")), 30000);
    QVERIFY2(
        logged(QStringLiteral("Refused a connection to the display listener from uid %1, port ").arg(OtherUser::uid)),
        qPrintable(g_messages.join(QLatin1Char('\n'))));
    QCOMPARE(started.size(), 1);

    // The session goes on in both directions, and none of it reaches the other user.
    machine.write("desktop from the machine");
    program.write("input from the user");
    // 24 is the length of "desktop from the machine"; 19 below is that of "input from the user".
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(24), 30000);
    QCOMPARE(program.readAll(), QByteArray("desktop from the machine"));
    QTRY_COMPARE_WITH_TIMEOUT(machine.bytesAvailable(), qint64(19), 30000);
    QCOMPARE(machine.readAll(), QByteArray("input from the user"));
    // The intruder's script ends only once its connection is closed or its 20 s read times out.
    QTRY_COMPARE_WITH_TIMEOUT(intruder.process.state(), QProcess::NotRunning, 30000);
    const QByteArray seen = intruder.output();
    QVERIFY2(!seen.contains("desktop"), seen.constData());
    QVERIFY2(!seen.contains("status 124"), seen.constData()); // closed at once, not left open
    QCOMPARE(program.state(), QAbstractSocket::ConnectedState);
}

void TestBackendListener::secondOwnConnection_data()
{
    protocols();
}

void TestBackendListener::secondOwnConnection()
{
    const quint16 port = startBackend();
    QVERIFY(port > 4000);
    QSignalSpy started(m_backend.get(), &ZELBackend::started);
    QTcpSocket program;
    program.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(started.wait(30000));

    QTcpSocket second;
    QSignalSpy secondClosed(&second, &QTcpSocket::disconnected);
    quint16 secondPort = 0;
    // The refusal message names the peer's port, which is this socket's local port, captured once
    // it connects.
    connect(&second, &QTcpSocket::connected, this, [&] { secondPort = second.localPort(); });
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(secondClosed.wait(30000));
    // Same user this time, so the logged uid is the test's own effective uid.
    QVERIFY2(logged(QStringLiteral("Refused a connection to the display listener from uid %1, port %2: the display "
                                   "program is already connected")
                        .arg(::geteuid())
                        .arg(secondPort)),
             qPrintable(g_messages.join(QLatin1Char('\n'))));
    QCOMPARE(started.size(), 1);

    m_run.tunnel->far.write("still the first");
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(15), 30000);
    QCOMPARE(program.readAll(), QByteArray("still the first"));
    // The refused second connection got none of the session's bytes.
    QCOMPARE(second.bytesAvailable(), qint64(0));
}

void TestBackendListener::otherUserBeforeTheProgram_data()
{
    protocols();
}

void TestBackendListener::otherUserBeforeTheProgram()
{
    QString why;
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    const quint16 port = startBackend();
    QVERIFY(port > 4000);
    // No display program has connected yet, so the intruder is the first to reach the listener.
    QSignalSpy started(m_backend.get(), &ZELBackend::started);

    Intruder intruder;
    intruder.start(port);
    QTRY_VERIFY_WITH_TIMEOUT(intruder.connected(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(started.size() > 0 || logged(QStringLiteral("Refused a connection")), 30000);
    // The refused connection did not count as the display program.
    QCOMPARE(started.size(), 0);

    // The display program comes later and still gets the tunnel.
    QTcpSocket program;
    program.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(started.wait(30000));
    m_run.tunnel->far.write("desktop");
    // 7 bytes is "desktop"; 4 below is "keys".
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(7), 30000);
    QCOMPARE(program.readAll(), QByteArray("desktop"));
    program.write("keys");
    QTRY_COMPARE_WITH_TIMEOUT(m_run.tunnel->far.bytesAvailable(), qint64(4), 30000);
    QCOMPARE(m_run.tunnel->far.readAll(), QByteArray("keys"));
    QTRY_COMPARE_WITH_TIMEOUT(intruder.process.state(), QProcess::NotRunning, 30000);
    const QByteArray seen = intruder.output();
    QVERIFY2(!seen.contains("desktop") && !seen.contains("status 124"), seen.constData());
}

QTEST_GUILESS_MAIN(TestBackendListener)
#include "tst_backendlistener.moc"
