// One desktop connection as the window and the headless run drive it: the states it passes, its
// one end whatever mix of reports leads there, the certificate question and the backend rule.
#include "backends/zelbackend.h"
#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"
#include "proxyprocess.h"
#include "session/zelsession.h"
#include "temphome.h"
#include "testbroker.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

// Stands in for a display backend: takes the tunnel and lets the test speak for the program.
class StandInBackend : public ZELBackend
{
public:
    using ZELBackend::ZELBackend;
    void start(QTcpSocket *socket) override
    {
        tunnel = socket;
        ++starts;
        setState(Running);
    }
    void stop() override { ++stops; }
    void detachTunnel() override
    {
        ++detaches;
        tunnel = nullptr;
        setState(Detached);
    }
    // The program is joined to the new tunnel at once.
    void attachTunnel(QTcpSocket *socket) override
    {
        tunnel = socket;
        ++attaches;
        setState(Running);
        emit started();
    }
    QString protocolName() const override { return QStringLiteral("NX"); }

    // The display program attached and established the desktop.
    void bringUp(qint64 heard = 100)
    {
        addTotalTraffic(heard, 0);
        emit started();
        emit connectionEstablished();
    }
    // The program's end as a backend reports it: a failure, then the end sequence.
    void end(BackendError error = UnknownError, const QString &failure = QString())
    {
        if (!failure.isEmpty())
            emit failed(error, failure);
        emit finished();
        emit processExited();
    }

    // The program gave up on a silent machine: nxproxy's no-data end, status 0.
    void loseMachine()
    {
        notePeerLost();
        end(UnknownError, QStringLiteral("NX session failed: No data received from remote proxy within 120 seconds."));
        setState(Ended);
    }

    QPointer<QTcpSocket> tunnel;
    int starts = 0;
    int stops = 0;
    int detaches = 0;
    int attaches = 0;
};

const QByteArray kOneMachine = R"([{"id":7,"name":"Office","state":2,"blocked":false,"protocol":"nx"}])";
const QByteArray kTwoMachines = R"([{"id":7,"name":"Office","state":2,"blocked":false,"protocol":"nx"},
    {"id":12,"name":"Windows","state":2,"blocked":false,"protocol":"rdp"}])";

// A broker, a client pointing at it and a session on that client, with everything recorded.
struct Run
{
    TestBroker broker;
    ZELConnectionParameters parameters;
    ZELClient client;
    std::unique_ptr<ZELSession> session;
    QPointer<StandInBackend> backend;
    QStringList states;
    QStringList protocolsAsked;
    int ends = 0;

    static ZELSession::CertificatePolicy acceptAll()
    {
        return [](const QList<QSslError> &, const QList<QSslCertificate> &) {
            return ZELSession::CertificateAnswer::Accept;
        };
    }

    // A null policy leaves the certificate to the client's other receivers.
    bool start(const ZELSession::CertificatePolicy &policy = acceptAll(),
               const std::function<void(ZELSession &)> &before = {})
    {
        if (!broker.listen())
            return false;
        parameters.setHost(QStringLiteral("127.0.0.1"));
        parameters.setPort(broker.port());
        parameters.setUsername(QStringLiteral("demo"));
        parameters.setPassword(QStringLiteral("demo"));
        broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok(kOneMachine));
        broker.setAnswer(QStringLiteral("/zel/connect_to_vm"),
                         TestBroker::Answer::upgradeTo({{"X-ZEL-Slave-Key", "k"}}));
        client.setParameters(&parameters);
        session = std::make_unique<ZELSession>(&client);
        if (policy)
            session->setCertificatePolicy(policy);
        session->setBackendFactory([this](const QString &protocol, QObject *parent) {
            protocolsAsked << protocol;
            auto *made = new StandInBackend(parent);
            backend = made;
            return made;
        });
        QObject::connect(session.get(), &ZELSession::stateChanged, session.get(),
                         [this](ZELSession::State state) { states << ZELSession::stateName(state); });
        QObject::connect(session.get(), &ZELSession::ended, session.get(), [this] { ++ends; });
        if (before)
            before(*session);
        session->start();
        return true;
    }

    bool reach(ZELSession::State state, int timeout = 30000)
    {
        return QTest::qWaitFor([&] { return session->state() == state; }, timeout);
    }

    QString outcome() const
    {
        return QString::fromLatin1(QMetaEnum::fromType<ZELSession::Outcome>().valueToKey(session->outcome()));
    }
};

} // namespace

class tst_ZELSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void desktopEndsOnce();
    void backendEnds_data();
    void backendEnds();
    void brokerRefusals_data();
    void brokerRefusals();
    void refusedConnection();
    void tunnelLostUnderDesktop();
    void reconnects_data();
    void reconnects();
    void silentLinkReconnects();
    void programLostMachine_data();
    void programLostMachine();
    void certificateQuestion_data();
    void certificateQuestion();
    void certificateRefusedWithoutPolicy();
    void choosingMachine();
    void restartStopsFirst();
    void backendRule_data();
    void backendRule();

private:
    std::unique_ptr<TempHome> m_home;
};

void tst_ZELSession::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
}

// The road of a desktop, state by state, and one end when the display program ends.
void tst_ZELSession::desktopEndsOnce()
{
    Run run;
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
    QCOMPARE(run.protocolsAsked, QStringList{QStringLiteral("nx")});
    run.backend->bringUp();
    QVERIFY(run.reach(ZELSession::Running));
    QVERIFY(run.session->reachedDesktop());
    run.backend->end();
    QVERIFY(run.reach(ZELSession::Ended));
    QTRY_COMPARE(run.ends, 1);
    QCOMPARE(run.outcome(), QStringLiteral("Finished"));
    QCOMPARE(run.states,
             QStringList(
                 {"Connecting", "Authenticating", "StartingMachine", "StartingDisplay", "Running", "Ending", "Ended"}));
    // Nothing arrives after the end, however late the client's reports come.
    emit run.client.connectionError(ZELClient::ServerError, QStringLiteral("late"));
    QTest::qWait(0);
    QCoreApplication::processEvents();
    QCOMPARE(run.ends, 1);
    QCOMPARE(run.outcome(), QStringLiteral("Finished"));
}

void tst_ZELSession::backendEnds_data()
{
    QTest::addColumn<int>("repeats"); // how often the backend runs its end sequence
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("reported");
    QTest::newRow("clean end") << 1 << int(ZELBackend::UnknownError) << QString() << "Finished"
                               << int(ZELClient::NoError);
    QTest::newRow("crash") << 1 << int(ZELBackend::Crash) << "Proxy process crashed"
                           << "Failed" << int(ZELClient::BackendFailure);
    // A crash used to be reported twice (as a crash, then as an exit code): the first cause counts.
    QTest::newRow("crash reported twice") << 2 << int(ZELBackend::Crash) << "Proxy process crashed"
                                          << "Failed" << int(ZELClient::BackendFailure);
    QTest::newRow("X server") << 1 << int(ZELBackend::XServerFailed) << "XQuartz not installed"
                              << "Failed" << int(ZELClient::XServerError);
}

void tst_ZELSession::backendEnds()
{
    QFETCH(int, repeats);
    QFETCH(int, error);
    QFETCH(QString, failure);
    QFETCH(QString, outcome);
    QFETCH(int, reported);
    Run run;
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
    run.backend->bringUp();
    QVERIFY(run.reach(ZELSession::Running));
    for (int i = 0; i < repeats; ++i)
        run.backend->end(ZELBackend::BackendError(error),
                         i == 0 ? failure : QStringLiteral("Process exited with code 9"));
    QVERIFY(run.reach(ZELSession::Ended));
    QTRY_COMPARE(run.ends, 1);
    QCOMPARE(run.outcome(), outcome);
    QCOMPARE(int(run.session->error()), reported);
    QCOMPARE(run.session->errorText(), failure);
    QCOMPARE(run.states.count(QStringLiteral("Ended")), 1);
    QCOMPARE(run.states.count(QStringLiteral("Ending")), 1);
}

void tst_ZELSession::brokerRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("states");
    const QStringList beforeMachine{"Connecting", "Authenticating", "Ending", "Ended"};
    const QStringList atMachine{"Connecting", "Authenticating", "StartingMachine", "Ending", "Ended"};
    QTest::newRow("wrong password") << "/zel/list_of_vm" << 401 << int(ZELClient::AuthenticationError)
                                    << "Incorrect username or password." << beforeMachine;
    QTest::newRow("blocked") << "/zel/list_of_vm" << 503 << int(ZELClient::ServerBlocked) << "Server blocked"
                             << beforeMachine;
    QTest::newRow("machine does not start")
        << "/zel/connect_to_vm" << 500 << int(ZELClient::ProtocolError) << "Server failure." << atMachine;
}

void tst_ZELSession::brokerRefusals()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QString, text);
    QFETCH(QStringList, states);
    Run run;
    run.broker.setAnswer(path, TestBroker::Answer::status(status));
    QVERIFY(run.start());
    // The fixture's own answers must not replace the one under test.
    run.broker.setAnswer(path, TestBroker::Answer::status(status));
    QVERIFY(run.reach(ZELSession::Ended));
    QTRY_COMPARE(run.ends, 1);
    QCOMPARE(run.outcome(), QStringLiteral("Failed"));
    QCOMPARE(int(run.session->error()), error);
    QCOMPARE(run.session->errorText(), text);
    QCOMPARE(run.states, states);
    QVERIFY(!run.session->reachedDesktop());
}

void tst_ZELSession::refusedConnection()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    ZELConnectionParameters parameters;
    parameters.setHost(QStringLiteral("127.0.0.1"));
    parameters.setPort(port);
    ZELClient client;
    client.setParameters(&parameters);
    ZELSession session(&client);
    QSignalSpy ended(&session, &ZELSession::ended);
    session.start();
    QVERIFY(ended.wait(30000));
    QCOMPARE(session.outcome(), ZELSession::NetworkFailed);
    QCOMPARE(session.errorText(), QStringLiteral("Connection refused"));
    QVERIFY(!ended.wait(50));
}

// The tunnel breaks under a running desktop: the display program's end decides, and a program
// that fails because of it, or does not end at all, makes it a network failure.
void tst_ZELSession::tunnelLostUnderDesktop()
{
    for (const bool programEnds : {true, false}) {
        Run run;
        QVERIFY(run.start());
        run.session->setTunnelGrace(programEnds ? 30000 : 20);
        run.session->setReconnectWindow(0);
        QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
        run.backend->bringUp();
        QVERIFY(run.reach(ZELSession::Running));
        run.broker.dropConnections();
        QTest::qWait(0);
        if (programEnds) {
            // Not at once: the program is given its time to notice.
            QTRY_VERIFY(run.client.getSocket() == nullptr
                        || run.client.getSocket()->state() != QAbstractSocket::ConnectedState);
            QCoreApplication::processEvents();
            QCOMPARE(run.session->state(), ZELSession::Running);
            run.backend->end(ZELBackend::UnknownError, QStringLiteral("Process exited with code 1"));
        }
        QVERIFY(run.reach(ZELSession::Ended));
        QTRY_COMPARE(run.ends, 1);
        QCOMPARE(run.outcome(), QStringLiteral("NetworkFailed"));
        QCOMPARE(run.session->errorText(), QStringLiteral("The remote host closed the connection"));
    }
}

void tst_ZELSession::reconnects_data()
{
    QTest::addColumn<bool>("brokerBack"); // the broker can be reached again within the window
    QTest::addColumn<bool>("machineEnds"); // the machine ended the session as the tunnel closed
    QTest::newRow("back within the window") << true << false;
    QTest::newRow("not back within the window") << false << false;
    QTest::newRow("the machine ended the session") << true << true;
}

// A connection lost under a running desktop is built again: a new connection, the same
// credentials, a new tunnel for the same machine, handed to the backend that waited for it.
void tst_ZELSession::reconnects()
{
    QFETCH(bool, brokerBack);
    QFETCH(bool, machineEnds);
    Run run;
    QStringList attempts;
    QVERIFY(run.start(Run::acceptAll(), [&attempts](ZELSession &session) {
        session.setReconnectWindow(400);
        session.setRetryInterval(20);
        QObject::connect(&session, &ZELSession::reconnecting, &session,
                         [&attempts](int attempt, const QString &reason) {
                             attempts << QStringLiteral("%1 %2").arg(attempt).arg(reason);
                         });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
    run.backend->bringUp();
    QVERIFY(run.reach(ZELSession::Running));
    const int requestsBefore = run.broker.requests().size();
    if (!brokerBack)
        run.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
    run.broker.dropConnections();

    if (machineEnds) {
        // The display program ends by itself, without a failure: the session ends with it, nothing
        // is tried again.
        run.backend->end();
        QVERIFY(run.reach(ZELSession::Ended));
        QCOMPARE(run.outcome(), QStringLiteral("Finished"));
        QVERIFY(attempts.isEmpty());
        QCOMPARE(run.broker.requests().size(), requestsBefore);
        return;
    }
    if (brokerBack) {
        QTRY_COMPARE_WITH_TIMEOUT(run.backend->attaches, 1, 30000);
        QVERIFY(run.reach(ZELSession::Running));
        QCOMPARE(run.backend->detaches, 1);
        QCOMPARE(run.backend->starts, 1);
        QCOMPARE(attempts.size(), 1);
        QCOMPARE(attempts.first(), QStringLiteral("1 The remote host closed the connection"));
        // The same machine, with the same credentials, through a new connection.
        const QList<QByteArray> requests = run.broker.requests();
        QCOMPARE(requests.size(), requestsBefore + 1);
        QCOMPARE(TestBroker::requestTarget(requests.last()),
                 TestBroker::requestTarget(requests.at(requestsBefore - 1)));
        QVERIFY(requests.last().contains("Authorization: Basic " + QByteArray("demo:demo").toBase64()));
        QVERIFY(run.backend->tunnel && run.backend->tunnel->state() == QAbstractSocket::ConnectedState);
        QCOMPARE(run.ends, 0);
        run.backend->end();
        QVERIFY(run.reach(ZELSession::Ended));
        QCOMPARE(run.outcome(), QStringLiteral("Finished"));
    } else {
        QVERIFY(run.reach(ZELSession::Ended));
        QCOMPARE(run.outcome(), QStringLiteral("NetworkFailed"));
        QCOMPARE(run.session->errorText(), QStringLiteral("Connection to the broker lost; gave up after 0.4 s"));
        QVERIFY(attempts.size() >= 2);
        QCOMPARE(run.backend->attaches, 0);
        // Nothing of the session is left running.
        QCOMPARE(run.backend->stops, 1);
    }
    QCOMPARE(run.states.count(QStringLiteral("Reconnecting")), 1);
    QTRY_COMPARE(run.ends, 1);
}

// The display program keeps sending and nothing comes back, while the socket itself reports
// nothing (the proxy on the way still answers TCP): the connection is taken for lost and rebuilt.
void tst_ZELSession::silentLinkReconnects()
{
    ProxyProcess proxy;
    QVERIFY2(proxy.start(ProxyProcess::Kind::Http), qPrintable(proxy.output()));
    Run run;
    run.parameters.setProxy(
        QStringLiteral("http://%1:%2@127.0.0.1:%3")
            .arg(QString::fromLatin1(ProxyProcess::user), QString::fromLatin1(ProxyProcess::password))
            .arg(proxy.port()));
    QStringList attempts;
    QVERIFY(run.start(Run::acceptAll(), [&attempts](ZELSession &session) {
        session.setReconnectWindow(5000);
        session.setRetryInterval(20);
        session.setSilenceLimit(300);
        QObject::connect(&session, &ZELSession::reconnecting, &session,
                         [&attempts](int attempt, const QString &reason) {
                             attempts << QStringLiteral("%1 %2").arg(attempt).arg(reason);
                         });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
    run.backend->bringUp();
    QVERIFY(run.reach(ZELSession::Running));
    // Both ways quiet: no reason to doubt the link.
    QTest::qWait(600);
    QCOMPARE(run.session->state(), ZELSession::Running);
    // Answered traffic keeps it alive.
    for (int i = 0; i < 8; ++i) {
        run.backend->addTotalTraffic(10, 10);
        QTest::qWait(50);
    }
    QCOMPARE(run.session->state(), ZELSession::Running);
    run.backend->addTotalTraffic(0, 10);
    QTRY_COMPARE_WITH_TIMEOUT(attempts.size(), 1, 10000);
    QCOMPARE(attempts.first(),
             QStringLiteral("1 Nothing came back from the broker for 0.3 s while the display program sent"));
    QTRY_COMPARE_WITH_TIMEOUT(run.backend->attaches, 1, 30000);
    QVERIFY(run.reach(ZELSession::Running));
    QCOMPARE(run.backend->detaches, 1);
    run.backend->end();
    QVERIFY(run.reach(ZELSession::Ended));
    QCOMPARE(run.outcome(), QStringLiteral("Finished"));
}

void tst_ZELSession::programLostMachine_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("reconnecting") << 5000 << "Finished";
    QTest::newRow("reconnecting off") << 0 << "NetworkFailed";
}

// The display program gives up on a machine that sent nothing for its own limit (nxproxy's
// no-data end, exit status 0): a network failure, rebuilt within the window, never a plain failure.
void tst_ZELSession::programLostMachine()
{
    QFETCH(int, window);
    QFETCH(QString, outcome);
    Run run;
    QVERIFY(run.start(Run::acceptAll(), [window](ZELSession &session) {
        session.setReconnectWindow(window);
        session.setRetryInterval(20);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
    run.backend->bringUp();
    QVERIFY(run.reach(ZELSession::Running));
    run.backend->loseMachine();
    if (window > 0) {
        // The backend gets the new tunnel.
        QTRY_COMPARE_WITH_TIMEOUT(run.backend->starts + run.backend->attaches, 2, 30000);
        QVERIFY(run.reach(ZELSession::Running));
        QCOMPARE(run.states.count(QStringLiteral("Reconnecting")), 1);
        run.backend->end();
    }
    QVERIFY(run.reach(ZELSession::Ended));
    QCOMPARE(run.outcome(), outcome);
    if (window == 0)
        QCOMPARE(run.session->errorText(),
                 QStringLiteral("NX session failed: No data received from remote proxy within 120 seconds."));
}

void tst_ZELSession::certificateQuestion_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("states");
    QTest::newRow("accepted") << true << "Finished"
                              << QStringList{"Connecting",
                                             "AwaitingCertificate",
                                             "Connecting",
                                             "Authenticating",
                                             "StartingMachine",
                                             "StartingDisplay",
                                             "Running",
                                             "Ending",
                                             "Ended"};
    QTest::newRow("refused") << false << "CertificateRefused"
                             << QStringList{"Connecting", "AwaitingCertificate", "Ending", "Ended"};
}

// The question never waits inside the handshake: the session asks, the connection is given up,
// and an accepted certificate connects again without asking twice.
void tst_ZELSession::certificateQuestion()
{
    QFETCH(bool, accept);
    QFETCH(QString, outcome);
    QFETCH(QStringList, states);
    Run run;
    QList<QSslCertificate> asked;
    const auto ask = [](const QList<QSslError> &, const QList<QSslCertificate> &) {
        return ZELSession::CertificateAnswer::Ask;
    };
    QVERIFY(run.start(ask, [&asked](ZELSession &session) {
        QObject::connect(&session, &ZELSession::certificateQuestion, &session,
                         [&asked](const QList<QSslError> &, const QList<QSslCertificate> &chain) { asked << chain; });
    }));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 30000);
    QCOMPARE(asked.first(), run.broker.certificate());
    QCOMPARE(run.session->state(), ZELSession::AwaitingCertificate);
    QVERIFY(run.broker.requests().isEmpty());
    run.session->answerCertificate(accept);
    if (accept) {
        QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
        run.backend->bringUp();
        QVERIFY(run.reach(ZELSession::Running));
        run.backend->end();
    }
    QVERIFY(run.reach(ZELSession::Ended));
    QTRY_COMPARE(run.ends, 1);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(run.outcome(), outcome);
    QCOMPARE(run.states, states);
}

// Without a policy of its own the session goes with what the client's other receivers decided.
void tst_ZELSession::certificateRefusedWithoutPolicy()
{
    Run run;
    QObject::connect(
        &run.client, &ZELClient::sslErrors, &run.client,
        [](const QList<QSslError> &, const QList<QSslCertificate> &, bool &accept) { accept = false; },
        Qt::DirectConnection);
    QVERIFY(run.start(nullptr));
    QVERIFY(run.reach(ZELSession::Ended));
    QCOMPARE(run.outcome(), QStringLiteral("CertificateRefused"));
    QVERIFY(run.broker.requests().isEmpty());
}

void tst_ZELSession::choosingMachine()
{
    for (const bool pick : {true, false}) {
        Run run;
        QList<ZELClient::VMInfo> offered;
        QVERIFY(run.start());
        run.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok(kTwoMachines));
        QObject::connect(run.session.get(), &ZELSession::machinesOffered, run.session.get(),
                         [&offered](const QList<ZELClient::VMInfo> &machines) { offered = machines; });
        QVERIFY(run.reach(ZELSession::ChoosingMachine));
        QCOMPARE(offered.size(), 2);
        QCOMPARE(offered.at(1).protocol, QStringLiteral("rdp"));
        if (!pick) {
            run.session->chooseMachine(-1, QString());
            QVERIFY(run.reach(ZELSession::Ended));
            QCOMPARE(run.outcome(), QStringLiteral("Cancelled"));
            QCOMPARE(run.broker.requests().size(), 1);
            continue;
        }
        run.session->chooseMachine(12, QStringLiteral("rdp"));
        QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
        QCOMPARE(run.protocolsAsked, QStringList{QStringLiteral("rdp")});
        QVERIFY(TestBroker::requestTarget(run.broker.lastRequest()).startsWith("/zel/connect_to_vm?id=12&"));
        run.session->cancel();
        QVERIFY(run.reach(ZELSession::Ended));
        QCOMPARE(run.outcome(), QStringLiteral("Cancelled"));
        QCOMPARE(run.backend->stops, 1);
    }
}

// "Restart session": the known machine is stopped first, then connected; no list is asked for.
void tst_ZELSession::restartStopsFirst()
{
    Run run;
    run.broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::ok("{}"));
    QVERIFY(run.start(Run::acceptAll(), [](ZELSession &session) {
        session.setMachine(7, QStringLiteral("nx"));
        session.setRestartMachine(true);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(run.backend && run.backend->tunnel, 30000);
    QStringList paths;
    for (const QByteArray &request : run.broker.requests())
        paths << QString::fromLatin1(TestBroker::requestTarget(request));
    QCOMPARE(paths.size(), 2);
    QCOMPARE(paths.at(0), QStringLiteral("/zel/stop_vm?id=7"));
    QVERIFY(paths.at(1).startsWith(QLatin1String("/zel/connect_to_vm?id=7&")));
}

void tst_ZELSession::backendRule_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("backend");
    QTest::newRow("rdp") << "rdp"
                         << "RDP";
    QTest::newRow("RDP in capitals") << "RDP"
                                     << "RDP";
    QTest::newRow("nx") << "nx"
                        << "NX";
    QTest::newRow("none given") << QString() << "NX";
    QTest::newRow("unknown") << "spice"
                             << "NX";
}

// One rule for the window and the headless run.
void tst_ZELSession::backendRule()
{
    QFETCH(QString, protocol);
    QFETCH(QString, backend);
    QObject parent;
    ZELBackend *made = ZELSession::create(protocol, &parent);
    QCOMPARE(made->protocolName(), backend);
    QCOMPARE(made->parent(), &parent);
}

QTEST_GUILESS_MAIN(tst_ZELSession)
#include "tst_zelsession.moc"
