// The broker requests as jobs on one connection: each reports exactly one result, with its
// error, text, HTTP status and typed result tied to that request; the connection's certificate
// question, activity and request bytes.
#include "broker/zelauthenticateuserrequest.h"
#include "broker/zelbrokerconnection.h"
#include "broker/zelconnectvmrequest.h"
#include "broker/zelcreateauthtokenrequest.h"
#include "broker/zelpingrequest.h"
#include "broker/zelstopvmrequest.h"
#include "broker/zelvmlistrequest.h"
#include "parameters/zelconnectionparameters.h"
#include "temphome.h"
#include "testbroker.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A connection to a test broker whose certificate is accepted.
struct Fixture
{
    // Field order matters: broker and parameters are declared before connection, so the
    // connection, which holds a pointer to parameters, is destroyed first.
    TestBroker broker;
    ZELConnectionParameters parameters;
    ZELBrokerConnection connection;

    // Returns false if the broker cannot listen or no encrypted connection forms within 30
    // seconds; the credentials set here are the ones later requests send.
    bool open()
    {
        if (!broker.listen())
            return false;
        parameters.setHost(QStringLiteral("localhost"));
        parameters.setPort(broker.port());
        parameters.setUsername(QStringLiteral("alice"));
        parameters.setPassword(QStringLiteral("pw"));
        connection.setParameters(&parameters);
        QObject::connect(
            &connection, &ZELBrokerConnection::sslErrors, &connection,
            [](QList<QSslError>, QList<QSslCertificate>, bool &go) { go = true; }, Qt::DirectConnection);
        QSignalSpy encrypted(&connection, &ZELBrokerConnection::encrypted);
        connection.open();
        return encrypted.wait(30000);
    }
};

// Rows carry these as int; in both switches below any value past Stop counts as Connect.
enum Kind { VmList, Applications, Authenticate, Token, Ping, Stop, Connect };

// Maps each kind to the path its request uses, so the broker's answer is set where the request
// will look.
QString pathOf(int kind)
{
    switch (kind) {
    case VmList:
        return QStringLiteral("/zel/list_of_vm");
    case Applications:
        return QStringLiteral("/zel/list_of_applications");
    case Authenticate:
        return QStringLiteral("/zel/authenticate_user");
    case Token:
        return QStringLiteral("/zel/create_auth_token");
    case Ping:
        return QStringLiteral("/zel/ping");
    case Stop:
        return QStringLiteral("/zel/stop_vm");
    default:
        return QStringLiteral("/zel/connect_to_vm");
    }
}

// The caller owns the result; stop uses id 42 and connect uses id 7, and only connect takes the
// parameters.
ZELBrokerRequest *makeRequest(int kind, ZELBrokerConnection *connection, ZELConnectionParameters *parameters)
{
    switch (kind) {
    case VmList:
        return new ZELVmListRequest(connection, ZELVmListRequest::Machines);
    case Applications:
        return new ZELVmListRequest(connection, ZELVmListRequest::Applications);
    case Authenticate:
        return new ZELAuthenticateUserRequest(connection);
    case Token:
        return new ZELCreateAuthTokenRequest(connection);
    case Ping:
        return new ZELPingRequest(connection);
    case Stop:
        return new ZELStopVmRequest(connection, 42);
    default:
        return new ZELConnectVmRequest(connection, 7, parameters);
    }
}

// The typed result of a finished request, as one line.
QString typedResult(int kind, ZELBrokerRequest *request)
{
    // Each kind gives one string, with "(none)", "(null)" or "no key" standing for a missing
    // result, so all rows compare with a single QCOMPARE.
    switch (kind) {
    case VmList:
    case Applications: {
        QStringList names;
        const auto list = static_cast<ZELVmListRequest *>(request)->vmList();
        for (const ZELClient::VMInfo &info : list)
            names << QStringLiteral("%1:%2:%3:%4").arg(info.id).arg(info.name, info.protocol).arg(info.state);
        return names.join(QLatin1Char(' '));
    }
    case Authenticate: {
        auto *auth = static_cast<ZELAuthenticateUserRequest *>(request);
        // The login is read only when a record exists; otherwise "(none)" shows there was none.
        return auth->hasUserAuthInfo() ? auth->userAuthInfo().login : QStringLiteral("(none)");
    }
    case Token: {
        auto *token = static_cast<ZELCreateAuthTokenRequest *>(request);
        return token->hasToken()
            ? QStringLiteral("%1 %2").arg(token->token().authToken).arg(token->token().authParamsId)
            : QStringLiteral("(none)");
    }
    case Ping: {
        const QString answer = static_cast<ZELPingRequest *>(request)->answer();
        // A null answer is kept apart from an empty one: "(null)" means no answer was taken at
        // all.
        return answer.isNull() ? QStringLiteral("(null)") : answer;
    }
    case Stop:
        // The stop request's own id is its typed result; the rows expect 42 from makeRequest.
        return QString::number(static_cast<ZELStopVmRequest *>(request)->id());
    default: {
        auto *connect = static_cast<ZELConnectVmRequest *>(request);
        // "key " followed by the slave key when one was received, else "no key".
        return connect->hasSlaveKey() ? QStringLiteral("key ") + connect->slaveKey() : QStringLiteral("no key");
    }
    }
}

} // namespace

// Registers Answer with the meta-type system so it can be a QTest data column and be read with
// QFETCH.
Q_DECLARE_METATYPE(TestBroker::Answer)

class tst_ZELBrokerRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneResult_data();
    void oneResult();
    void answersTiedToTheirRequests();
    void deadline_data();
    void deadline();
    void notConnected();
    void refusedBeforeSending();
    void requestBytes();
    void activity();

private:
    // Created once in initTestCase and kept until the test object goes away, so every test
    // function runs with it in place.
    std::unique_ptr<TempHome> m_home;
};

void tst_ZELBrokerRequest::initTestCase()
{
    // initTestCase runs once before any test function, and a failure here stops the whole run.
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
}

// error holds a ZELClient code as int, errorText is null on success, httpStatus is the status the
// request records, result is typedResult's line and interim is the expected number of processing
// signals.
void tst_ZELBrokerRequest::oneResult_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<TestBroker::Answer>("answer");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("interim");

    using A = TestBroker::Answer;
    const int none = int(ZELClient::NoError);
    const int protocol = int(ZELClient::ProtocolError);
    // The expected line shows the first entry's "running" state as 2, and the second entry, which
    // has neither protocol nor state, as protocol nx and state 0.
    QTest::newRow("machines")
        << int(VmList)
        << A::ok(R"([{"id":3,"name":"desk","state":"running","protocol":"rdp"},{"id":4,"name":"lab","blocked":1}])")
        << none << QString() << 200 << "3:desk:rdp:2 4:lab:nx:0" << 0;
    QTest::newRow("applications, empty") << int(Applications) << A::ok("[]") << none << QString() << 200 << "" << 0;
    // A well-formed answer of the wrong shape is a protocol error even though the HTTP status
    // stays 200.
    QTest::newRow("machines, wrong shape")
        << int(VmList) << A::ok(R"({"id":1})") << protocol << "Failed to parse VM list: the answer is not a JSON array"
        << 200 << "" << 0;
    // 401 becomes an authentication error and 503 a blocked server, each with its own text.
    QTest::newRow("machines, 401") << int(VmList) << A::status(401) << int(ZELClient::AuthenticationError)
                                   << "Incorrect username or password." << 401 << "" << 0;
    QTest::newRow("machines, 503") << int(VmList) << A::status(503) << int(ZELClient::ServerBlocked) << "Server blocked"
                                   << 503 << "" << 0;
    QTest::newRow("authenticated") << int(Authenticate) << A::ok(R"({"login":"alice"})") << none << QString() << 200
                                   << "alice" << 0;
    // A refused authentication is not an error for this request: it simply ends with no user
    // record.
    QTest::newRow("authentication refused, no record")
        << int(Authenticate) << A::status(401) << none << QString() << 401 << "(none)" << 0;
    QTest::newRow("login a number") << int(Authenticate) << A::ok(R"({"login":42})") << protocol
                                    << "Failed to parse the user information: \"login\" is not a string" << 200
                                    << "(none)" << 0;
    QTest::newRow("token") << int(Token) << A::ok(R"({"auth_token":"t0k","auth_params_id":9})") << none << QString()
                           << 200 << "t0k 9" << 0;
    // 1.5 is a number but not an integer, so the token is rejected and none is kept.
    QTest::newRow("token id a fraction") << int(Token) << A::ok(R"({"auth_token":"t0k","auth_params_id":1.5})")
                                         << protocol
                                         << "Failed to parse the token: \"auth_params_id\" is not an integer" << 200
                                         << "(none)" << 0;
    QTest::newRow("ping") << int(Ping) << A::ok(" I am alive!\n") << none << QString() << 200 << "I am alive!" << 0;
    // A 500 on ping is no error, but it leaves the answer null.
    QTest::newRow("ping, 500") << int(Ping) << A::status(500) << none << QString() << 500 << "(null)" << 0;
    // Two interim answers come before the final 200; each raises processing once and the stop id
    // stays 42.
    QTest::newRow("stop after interim answers")
        << int(Stop) << A::status(200).withInterim(2) << none << QString() << 200 << "42" << 2;
    QTest::newRow("stop refused") << int(Stop) << A::status(500) << protocol << "Server failure." << 500 << "42" << 0;
    // The final status of a successful connect is 101, and the slave key comes from the upgrade
    // answer's header.
    QTest::newRow("connect, upgraded with a key")
        << int(Connect) << A::upgradeTo({{"X-ZEL-Slave-Key", "s3cr3t"}}).withInterim(1) << none << QString() << 101
        << "key s3cr3t" << 1;
    QTest::newRow("connect, redirected") << int(Connect) << A::status(302) << protocol << "Unexpected HTTP code 302"
                                         << 302 << "no key" << 0;
    // A ping never asks for an upgrade, so a 101 answer to it is a protocol error and leaves no
    // answer.
    QTest::newRow("upgrade nobody asked for")
        << int(Ping) << A::upgradeTo({}) << protocol
        << "Unusable answer from the broker: protocol switch that was not asked for." << 101 << "(null)" << 0;
}

void tst_ZELBrokerRequest::oneResult()
{
    QFETCH(int, kind);
    QFETCH(TestBroker::Answer, answer);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(int, httpStatus);
    QFETCH(QString, result);
    QFETCH(int, interim);

    // Each row gets its own broker and connection, so no answer or record carries over between
    // rows.
    Fixture f;
    QVERIFY(f.open());
    f.broker.setAnswer(pathOf(kind), answer);
    std::unique_ptr<ZELBrokerRequest> request(makeRequest(kind, &f.connection, &f.parameters));
    QSignalSpy results(request.get(), &ZELBrokerRequest::result);
    QSignalSpy processing(request.get(), &ZELBrokerRequest::processing);
    request->start();
    QVERIFY(results.wait(30000));
    // The result signal carries the request itself, so one handler can serve many requests.
    QCOMPARE(results.first().first().value<ZELBrokerRequest *>(), request.get());
    QVERIFY(request->isFinished());
    QCOMPARE(int(request->error()), error);
    QCOMPARE(request->errorText(), errorText);
    QCOMPARE(request->httpStatus(), httpStatus);
    QCOMPARE(typedResult(kind, request.get()), result);
    QCOMPARE(processing.count(), interim);
    QCOMPARE(f.broker.requests().size(), 1);
    // Exactly one request reached the broker, on the path that belongs to this kind.
    QCOMPARE(TestBroker::requestPath(f.broker.requests().first()), pathOf(kind));
    // Nothing more is reported, whatever else the connection does.
    QCoreApplication::processEvents();
    QCOMPARE(results.count(), 1);
}

// One request after the other on the same connection: each holds its own answer.
void tst_ZELBrokerRequest::answersTiedToTheirRequests()
{
    Fixture f;
    QVERIFY(f.open());
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::status(500));
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok(R"([{"id":1,"name":"one"}])"));
    ZELPingRequest ping(&f.connection);
    ZELVmListRequest list(&f.connection, ZELVmListRequest::Machines);
    QSignalSpy listDone(&list, &ZELBrokerRequest::result);
    // The list starts only once ping has reported, so the two requests run one after the other on
    // the same connection.
    connect(&ping, &ZELBrokerRequest::result, &list, &ZELBrokerRequest::start);
    ping.start();
    QVERIFY(listDone.wait(30000));
    QCOMPARE(ping.httpStatus(), 500);
    // The 500 and the null answer stay with the ping even after the list request got its 200.
    QVERIFY(ping.answer().isNull());
    QCOMPARE(list.httpStatus(), 200);
    QCOMPARE(list.vmList().size(), 1);
    QCOMPARE(list.vmList().first().name, QStringLiteral("one"));
    QCOMPARE(f.broker.requests().size(), 2);
}

void tst_ZELBrokerRequest::deadline_data()
{
    QTest::addColumn<TestBroker::Answer>("answer");
    QTest::addColumn<bool>("interim");
    // One answer never ends its interim replies, one sends its body slowly, and one stops after
    // the status line; only the first should raise processing.
    QTest::newRow("endless interim answers") << TestBroker::Answer::endlessInterim(10) << true;
    QTest::newRow("trickling body") << TestBroker::Answer::trickle(100000, 10) << false;
    QTest::newRow("silent") << TestBroker::Answer::raw("HTTP/1.1 200 OK\r\n") << false;
}

void tst_ZELBrokerRequest::deadline()
{
    QFETCH(TestBroker::Answer, answer);
    QFETCH(bool, interim);
    Fixture f;
    QVERIFY(f.open());
    f.broker.setAnswer(QStringLiteral("/zel/stop_vm"), answer);
    ZELStopVmRequest request(&f.connection, 1);
    // 150 is in milliseconds, which the error text renders as 0.15 seconds.
    request.setTimeout(150);
    QSignalSpy results(&request, &ZELBrokerRequest::result);
    QSignalSpy processing(&request, &ZELBrokerRequest::processing);
    request.start();
    QVERIFY(results.wait(30000));
    QCOMPARE(request.error(), ZELClient::Timeout);
    QCOMPARE(request.errorText(), QStringLiteral("No complete answer from the broker within 0.15 seconds"));
    // -1 means no complete status was taken before the deadline, even where a status line had
    // arrived.
    QCOMPARE(request.httpStatus(), -1);
    QCOMPARE(processing.count() > 0, interim);
    QCoreApplication::processEvents();
    QCOMPARE(results.count(), 1);
}

void tst_ZELBrokerRequest::notConnected()
{
    ZELBrokerConnection connection;
    // The connection was never opened, so the request cannot be sent at all.
    ZELPingRequest request(&connection);
    QSignalSpy results(&request, &ZELBrokerRequest::result);
    QTest::ignoreMessage(QtCriticalMsg, "No connection to the broker; request not sent: \"/zel/ping\"");
    // The result is reported from within start(), so the count is checked with no wait;
    // ignoreMessage requires exactly this critical log.
    request.start();
    QCOMPARE(results.count(), 1);
    QCOMPARE(request.error(), ZELClient::InternalError);
    QCOMPARE(request.httpStatus(), -1);
}

// A value that would end a header line is never written: the broker sees no request.
void tst_ZELBrokerRequest::refusedBeforeSending()
{
    Fixture f;
    QVERIFY(f.open());
    // The username is cleared and the token carries a line break followed by a second request
    // line.
    f.parameters.setUsername(QString());
    f.parameters.setToken(QStringLiteral("t\r\nGET /zel/stop_vm?id=7 HTTP/1.1"));
    ZELVmListRequest request(&f.connection, ZELVmListRequest::Machines);
    QSignalSpy results(&request, &ZELBrokerRequest::result);
    QTest::ignoreMessage(QtCriticalMsg,
                         "The token contains a control character (such as a line break); it was not sent.");
    // The token is checked before anything is written, so start() reports the failure at once.
    request.start();
    QCOMPARE(results.count(), 1);
    QCOMPARE(request.error(), ZELClient::ProtocolError);
    QCOMPARE(request.errorText(),
             QStringLiteral("The token contains a control character (such as a line break); it was not sent."));
    // Lets any bytes that did get written reach the broker before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(f.broker.requests().size(), 0);
}

void tst_ZELBrokerRequest::requestBytes()
{
    Fixture f;
    QVERIFY(f.open());
    // The second factor is appended to the password in the Basic credentials, which gives
    // "alice:pw123456" before base64.
    f.parameters.setSecondFactor(QStringLiteral("123456"));
    f.broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200));
    ZELStopVmRequest request(&f.connection, 42);
    QSignalSpy results(&request, &ZELBrokerRequest::result);
    request.start();
    QVERIFY(results.wait(30000));
    // The recorded bytes also show the stop id in the query and the fixed User-Agent, Connection
    // and Upgrade headers every request sends.
    QCOMPARE(f.broker.requests().first(),
             "GET /zel/stop_vm?id=42 HTTP/1.1\nHost: localhost:" + QByteArray::number(f.broker.port())
                 + "\nAuthorization: Basic " + QByteArray("alice:pw123456").toBase64()
                 + "\nUser-Agent: ZELClient Qt/0.01 (Linux)\nConnection: Upgrade\nUpgrade: ZEL/1.0\n\n");
}

// Every answer from the broker, interim ones included, shows as activity on the connection.
void tst_ZELBrokerRequest::activity()
{
    Fixture f;
    QVERIFY(f.open());
    // Three interim answers and the final one, sent a byte at a time so each arrives in its own
    // read.
    f.broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200).withInterim(3).splitInto(1));
    QSignalSpy activity(&f.connection, &ZELBrokerConnection::activity);
    ZELStopVmRequest request(&f.connection, 1);
    QSignalSpy results(&request, &ZELBrokerRequest::result);
    request.start();
    QVERIFY(results.wait(30000));
    QCOMPARE(request.error(), ZELClient::NoError);
    // One byte at a time: at least one report per interim answer and one for the final one.
    QVERIFY2(activity.count() >= 4, qPrintable(QString::number(activity.count())));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which gives the event loop the spies
// and QTRY macros need.
QTEST_GUILESS_MAIN(tst_ZELBrokerRequest)
#include "tst_zelbrokerrequest.moc"
