// The broker API client against the TLS test broker: request bytes, status check, reply
// records and the order of its signals.
#include "broker/zelbrokerconnection.h"
#include "brokerfixture.h"

#include <algorithm>

#include <QRegularExpression>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// Drives ZELClient against the fixture's TLS test broker and checks what the client sends and what
// it signals back. Each test starts a BrokerFixture, sets the answer the broker gives for a
// request path, connects the client and issues one or more requests. It then compares either the
// exact request bytes the broker recorded or f.events, the fixture's list of signal names with
// their arguments as strings. Because events are flat strings, one list comparison checks both
// which signals came and their order, and waitFor runs the event loop until a given string
// appears. A few tests use raw POSIX sockets or read options off the client's socket descriptor.
const QByteArray kAgent = "User-Agent: ZELClient Qt/0.01 (Linux)\n";

// Builds the expected Basic authorization line from raw "user:password" text, Base64-encoded and
// ended by a bare LF like every header the client writes; basic("bob:pw") gives "Authorization:
// Basic Ym9iOnB3\n".
QByteArray basic(const QByteArray &credentials)
{
    return "Authorization: Basic " + credentials.toBase64() + '\n';
}

} // namespace

// Each private slot is a test that QtTest runs in declaration order; a slot ending in _data fills
// the table of rows for the slot of the same name without that suffix, which then runs once per
// row.
class tst_ZELClient : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so the temporary home below exists for every test in the
    // run.
    void initTestCase();
    void authorization_data();
    void authorization();
    void forwardedEnvironmentVariables();
    void requests_data();
    void requests();
    void statusCheck_data();
    void statusCheck();
    void vmList();
    void vmListFieldTypes_data();
    void vmListFieldTypes();
    void vmListSplitAndInterim_data();
    void vmListSplitAndInterim();
    void vmListBadJson_data();
    void vmListBadJson();
    void ping_data();
    void ping();
    void authenticateAndToken_data();
    void authenticateAndToken();
    void requestsInSequence();
    void nextRequestInNestedLoop_data();
    void nextRequestInNestedLoop();
    void stopVm();
    void stopVmRefused();
    void declinedCertificate();
    void connectReturnsAtOnce();
    void brokerLinkWatched();
    void nothingListening();
    void connectionNeverAccepted();
    void brokerClosesMidAnswer();
    void setParametersCopiesIntoHeldSet();
    void secretsNotLogged();
    void brokerTextLoggedEscapedAndBounded_data();
    void brokerTextLoggedEscapedAndBounded();
    void socketSignalsForwarded();

private:
    // Created in initTestCase and held until the test object is destroyed, so it outlives all
    // tests.
    std::unique_ptr<TempHome> m_home;
};

void tst_ZELClient::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    // A failure here makes QtTest skip every remaining test rather than run them without a valid
    // home.
    QVERIFY(m_home->isValid());
}

// The rows pin down how the client chooses the Authorization header. Basic is used when both user
// and password are non-empty, with the second factor appended to the password without a separator.
// Otherwise a non-empty token gives a Bearer line. With neither, no Authorization line is sent at
// all.
void tst_ZELClient::authorization_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("secondFactor");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("authorization");

    QTest::newRow("user, password and token: basic only") << "alice"
                                                          << "secret"
                                                          << ""
                                                          << "tok" << basic("alice:secret");
    QTest::newRow("second factor appended to the password") << "alice"
                                                            << "secret"
                                                            << "123456"
                                                            << "" << basic("alice:secret123456");
    QTest::newRow("empty password falls back to the token") << "alice"
                                                            << ""
                                                            << ""
                                                            << "tok.en" << QByteArray("Authorization: Bearer tok.en\n");
    QTest::newRow("token only") << ""
                                << ""
                                << ""
                                << "abc" << QByteArray("Authorization: Bearer abc\n");
    QTest::newRow("nothing: no authorization") << ""
                                               << ""
                                               << ""
                                               << "" << QByteArray();
    // A password alone is not enough for Basic: with an empty user the token is used, just as with
    // an empty password.
    QTest::newRow("password without user: token") << ""
                                                  << "pw"
                                                  << ""
                                                  << "t" << QByteArray("Authorization: Bearer t\n");
}

// The whole request is checked byte for byte. The Authorization line, empty for the last-but-one
// row, sits between Host and User-Agent, and a bare blank line ends the headers.
void tst_ZELClient::authorization()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, secondFactor);
    QFETCH(QString, token);
    QFETCH(QByteArray, authorization);

    BrokerFixture f;
    // The broker must be listening before the parameters are filled, because start gives the
    // fixture the host and port that hostLine reports.
    QVERIFY(f.start());
    f.parameters.setUsername(user);
    f.parameters.setPassword(password);
    f.parameters.setSecondFactor(secondFactor);
    f.parameters.setToken(token);
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    QVERIFY(f.connectClient());
    f.client->ping();
    QVERIFY(f.waitFor(QStringLiteral("pingReplyReceived I am alive!")));
    // Comparing the whole list also proves that exactly one request reached the broker.
    QCOMPARE(f.broker.requests(),
             QList<QByteArray>{"GET /zel/ping HTTP/1.1\n" + f.hostLine() + authorization + kAgent + "\n"});
}

// Each forwarded variable becomes an "Auth-" header, named by the hex of the variable's name,
// whose value is the Base64 of the variable's UTF-8 value. An unset variable still gives its
// header, with an empty value. The empty name in the list gives no header, which is why three
// entries yield two lines.
void tst_ZELClient::forwardedEnvironmentVariables()
{
    // A non-ASCII value shows that the value is encoded as UTF-8 before Base64.
    qputenv("ZEL_TEST_FORWARDED", "Grüße");
    // Unsetting it makes the empty-value case hold whatever environment the test runs in.
    qunsetenv("ZEL_TEST_UNSET");
    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.setEnvironmentVariables(
        {QStringLiteral("ZEL_TEST_FORWARDED"), QString(), QStringLiteral("ZEL_TEST_UNSET")});
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("pong"));
    QVERIFY(f.connectClient());
    f.client->ping();
    QVERIFY(f.waitFor(QStringLiteral("pingReplyReceived pong")));
    // No credentials are set, so the Auth- lines follow User-Agent directly and no Authorization
    // line appears.
    const QByteArray expected = "GET /zel/ping HTTP/1.1\n" + f.hostLine() + kAgent + "Auth-"
        + QByteArray("ZEL_TEST_FORWARDED").toHex() + ": " + QStringLiteral("Grüße").toUtf8().toBase64() + "\nAuth-"
        + QByteArray("ZEL_TEST_UNSET").toHex() + ": \n\n";
    QCOMPARE(f.broker.lastRequest(), expected);
    // Checks the built header name against a fixed literal, so a change in how names are encoded
    // cannot pass by changing the expectation with it.
    QVERIFY(expected.contains("Auth-5a454c5f544553545f464f52574152444544: "));

    // Switched off for a broker the user did not choose them for.
    f.client->setForwardEnvironment(false);
    f.client->ping();
    // Waits only until the broker has recorded the second request, not for its reply.
    QTRY_COMPARE(f.broker.requests().size(), 2);
    QCOMPARE(f.broker.lastRequest(), "GET /zel/ping HTTP/1.1\n" + f.hostLine() + kAgent + "\n");
}

// Requests that expect JSON carry an Accept line, ping carries none, and stop asks for a protocol
// upgrade. The Host line is a placeholder here and is replaced in the test.
void tst_ZELClient::requests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("expected");
    // The broker's port is known only once it listens.
    const QByteArray auth = "Host: {host}\n" + basic("bob:pw");
    const QByteArray accept = "Accept: application/json\n\n";
    QTest::newRow("list of vms") << "list"
                                 << "GET /zel/list_of_vm HTTP/1.1\n" + auth + kAgent + accept;
    QTest::newRow("list of applications") << "apps"
                                          << "GET /zel/list_of_applications HTTP/1.1\n" + auth + kAgent + accept;
    QTest::newRow("authenticate") << "auth"
                                  << "GET /zel/authenticate_user HTTP/1.1\n" + auth + kAgent + accept;
    QTest::newRow("token") << "token"
                           << "GET /zel/create_auth_token HTTP/1.1\n" + auth + kAgent + accept;
    QTest::newRow("ping") << "ping"
                          << "GET /zel/ping HTTP/1.1\n" + auth + kAgent + "\n";
    QTest::newRow("stop") << "stop"
                          << "GET /zel/stop_vm?id=10002 HTTP/1.1\n" + auth + kAgent
            + "Connection: Upgrade\nUpgrade: ZEL/1.0\n\n";
}

// One row per request kind. Only the bytes the broker records are checked, so no answers are
// configured.
void tst_ZELClient::requests()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, expected);
    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.setUsername(QStringLiteral("bob"));
    f.parameters.setPassword(QStringLiteral("pw"));
    QVERIFY(f.connectClient());
    if (request == QLatin1String("list"))
        f.client->requestVMList();
    else if (request == QLatin1String("apps"))
        f.client->listApplications();
    else if (request == QLatin1String("auth"))
        f.client->authenticateUser();
    else if (request == QLatin1String("token"))
        f.client->createAuthToken();
    else if (request == QLatin1String("ping"))
        f.client->ping();
    else
        f.client->stopVM(10002);
    // Waits up to 30 s for the broker to record the request.
    QTRY_COMPARE_WITH_TIMEOUT(f.broker.requests().size(), 1, 30000);
    // Now the broker listens, so the real host line can replace the placeholder.
    expected.replace("Host: {host}\n", f.hostLine());
    QCOMPARE(f.broker.lastRequest(), expected);
    // Guards against a second Host line being added next to the one in the expectation.
    QCOMPARE(f.broker.lastRequest().count("Host:"), 1);
    // Lines end in a bare LF, never CR LF.
    QVERIFY(!f.broker.lastRequest().contains('\r'));
}

// Maps broker answers to the client's reaction. A 200 with "[]" is a list of zero machines and the
// connection stays open. A 401 reports code 1 and a 503 reports code 5. A 404, 500, 599, 302,
// malformed header or unreadable status line each report code 4 with the text shown. Every error
// row ends in connectionTerminated.
void tst_ZELClient::statusCheck_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("events");
    const QString terminated = QStringLiteral("connectionTerminated");
    QTest::newRow("200") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]")
                         << QStringList{QStringLiteral("vmListReceived 0")};
    QTest::newRow("401") << TestBroker::Answer::status(401).bytes
                         << QStringList{QStringLiteral("connectionError 1 Incorrect username or password."),
                                        terminated};
    QTest::newRow("404")
        << TestBroker::Answer::status(404).bytes
        << QStringList{
               QStringLiteral(
                   "connectionError 4 ZEL command unrecognized. Validate the parameters or if it is a ZEL server."),
               terminated};
    QTest::newRow("503") << TestBroker::Answer::status(503).bytes
                         << QStringList{QStringLiteral("connectionError 5 Server blocked"), terminated};
    QTest::newRow("500") << TestBroker::Answer::status(500).bytes
                         << QStringList{QStringLiteral("connectionError 4 Server failure."), terminated};
    QTest::newRow("599") << TestBroker::Answer::response(599, "Odd").bytes
                         << QStringList{QStringLiteral("connectionError 4 Server failure."), terminated};
    QTest::newRow("302")
        << TestBroker::Answer::response(302, "Found", {qMakePair(QByteArray("Location"), QByteArray("/x"))}).bytes
        << QStringList{QStringLiteral("connectionError 4 Unexpected HTTP code 302"), terminated};
    // A status line that is not HTTP/1.1 is treated like one that could not be read, so the code
    // reported is 0.
    QTest::newRow("not HTTP/1.1") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n[]")
                                  << QStringList{QStringLiteral("connectionError 4 Unexpected HTTP code 0"),
                                                 terminated};
    QTest::newRow("header without colon")
        << QByteArray("HTTP/1.1 200 OK\r\nno colon\r\n\r\n[]")
        << QStringList{QStringLiteral("connectionError 4 Malformed HTTP header in the broker's answer."), terminated};
    QTest::newRow("garbage") << QByteArray("garbage\r\nmore garbage\r\n")
                             << QStringList{QStringLiteral("connectionError 4 Unexpected HTTP code 0"), terminated};
}

// Events are cleared after connecting, so the list holds only what this one request caused. The
// test waits for the last expected event, then compares the whole list.
void tst_ZELClient::statusCheck()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, events);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::raw(answer));
    QVERIFY(f.connectClient());
    f.events.clear();
    f.client->requestVMList();
    QVERIFY(f.waitFor(events.last()));
    QCOMPARE(f.events, events);
    // After an error the client has dropped its socket, so getSocket returns null.
    if (events.size() > 1)
        QVERIFY(!f.client->getSocket());
}

// The five elements cover a full entry, missing fields, a null protocol, an unknown state and an
// empty object.
void tst_ZELClient::vmList()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(
        QStringLiteral("/zel/list_of_vm"),
        TestBroker::Answer::ok(R"([{"id":10000,"name":"lxc_linux","state":"running","blocked":false,"protocol":"rdp"},
        {"id":2,"name":"no protocol","state":"starting"},
        {"id":3,"name":"stopped one","state":"stopped","blocked":true,"protocol":null},
        {"name":"odd state","state":"hibernating"},
        {}])"));
    QVERIFY(f.connectClient());
    QSignalSpy spy(f.client.get(), &ZELClient::vmListReceived);
    f.client->requestVMList();
    QVERIFY(spy.wait(30000));
    // The spy's first emission, first argument: the parsed list.
    const auto list = spy.at(0).at(0).value<QList<ZELClient::VMInfo>>();
    QCOMPARE(list.size(), 5);
    QCOMPARE(list.at(0).id, 10000);
    QCOMPARE(list.at(0).name, QStringLiteral("lxc_linux"));
    // State text maps to numbers: "running" is 2, "starting" is 1, and "stopped" or anything
    // unknown is 0.
    QCOMPARE(list.at(0).state, 2);
    QCOMPARE(list.at(0).blocked, false);
    QCOMPARE(list.at(0).protocol, QStringLiteral("rdp"));
    // A missing protocol, and a null one below, defaults to "nx".
    QCOMPARE(list.at(1).protocol, QStringLiteral("nx"));
    QCOMPARE(list.at(1).blocked, false); // missing means not blocked
    QCOMPARE(list.at(1).state, 1);
    QCOMPARE(list.at(2).blocked, true);
    QCOMPARE(list.at(2).protocol, QStringLiteral("nx"));
    QCOMPARE(list.at(2).state, 0);
    // A missing id defaults to 0.
    QCOMPARE(list.at(3).id, 0);
    QCOMPARE(list.at(3).state, 0); // unknown states count as stopped
    QCOMPARE(list.at(4).name, QString());
    QCOMPARE(f.events.last(), QStringLiteral("vmListReceived 5"));
    // A successful list keeps the connection open.
    QVERIFY(!f.events.contains(QStringLiteral("connectionTerminated")));
}

// A field of the wrong type in an element takes the field's default; "blocked" sent as a number
// (brokers send 0 and 1) counts by its truth.
void tst_ZELClient::vmListFieldTypes_data()
{
    // The remaining columns are the values expected for the second element after the client has
    // parsed it.
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("state");
    QTest::newRow("blocked 1") << QByteArray(R"({"id":4,"blocked":1,"state":"running"})") << 4 << true << "nx" << 2;
    QTest::newRow("blocked 0") << QByteArray(R"({"id":4,"blocked":0,"protocol":"rdp"})") << 4 << false << "rdp" << 0;
    QTest::newRow("blocked a string") << QByteArray(R"({"id":4,"blocked":"yes"})") << 4 << false << "nx" << 0;
    QTest::newRow("protocol a number") << QByteArray(R"({"id":5,"protocol":7})") << 5 << false << "nx" << 0;
    // State is read only from text, so a number keeps the default 0.
    QTest::newRow("state a number") << QByteArray(R"({"id":6,"state":2})") << 6 << false << "nx" << 0;
    // An id that is not a whole number, as here or as a string below, defaults to 0.
    QTest::newRow("id a fraction") << QByteArray(R"({"id":1.5,"state":"starting"})") << 0 << false << "nx" << 1;
    QTest::newRow("id a string") << QByteArray(R"({"id":"7","blocked":true})") << 0 << true << "nx" << 0;
    QTest::newRow("name a number") << QByteArray(R"({"id":8,"name":5})") << 8 << false << "nx" << 0;
}

// A valid first element comes before the row's element, so the test also shows that one bad field
// does not spoil the rest of the list.
void tst_ZELClient::vmListFieldTypes()
{
    QFETCH(QByteArray, element);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"),
                       TestBroker::Answer::ok(R"([{"id":1,"name":"first"},)" + element + ']'));
    QVERIFY(f.connectClient());
    QSignalSpy spy(f.client.get(), &ZELClient::vmListReceived);
    f.client->requestVMList();
    QVERIFY(spy.wait(30000));
    const auto list = spy.at(0).at(0).value<QList<ZELClient::VMInfo>>();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(0).name, QStringLiteral("first"));
    // QTEST compares against the current row's column of that name.
    QTEST(list.at(1).id, "id");
    QTEST(list.at(1).blocked, "blocked");
    QTEST(list.at(1).protocol, "protocol");
    QTEST(list.at(1).state, "state");
    QCOMPARE(list.at(1).name, QString()); // only the name "first" is given, in the element before
}

void tst_ZELClient::vmListSplitAndInterim_data()
{
    // The chunk column is the number of bytes per write by the broker; interim is how many interim
    // answers come before the final one.
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("interim");
    QTest::addColumn<bool>("chunked"); // the body in chunks, as a proxy streams it
    QTest::newRow("one byte at a time") << 1 << 0 << false;
    QTest::newRow("one byte at a time after interim answers") << 1 << 2 << false;
    QTest::newRow("pieces of 5 after an interim answer") << 5 << 1 << false;
    QTest::newRow("chunked, one byte at a time") << 1 << 0 << true;
    QTest::newRow("chunked, pieces of 3 after an interim answer") << 3 << 1 << true;
}

// Whether the answer arrives in small pieces, after interim answers or as a chunked body, the
// client must join it into one reply and emit exactly one list.
void tst_ZELClient::vmListSplitAndInterim()
{
    QFETCH(int, chunk);
    QFETCH(int, interim);
    QFETCH(bool, chunked);
    BrokerFixture f;
    QVERIFY(f.start());
    TestBroker::Answer answer = chunked
        ? TestBroker::Answer::chunked(200, "OK", {R"([{"id":1,"name":)", R"("calc","state":"running"}])"},
                                      {qMakePair(QByteArray("Content-Type"), QByteArray("application/json"))},
                                      "X-Checksum: none\r\n")
        : TestBroker::Answer::ok(R"([{"id":1,"name":"calc","state":"running"}])");
    // listApplications also reports through vmListReceived.
    f.broker.setAnswer(QStringLiteral("/zel/list_of_applications"), answer.withInterim(interim).splitInto(chunk));
    QVERIFY(f.connectClient());
    QSignalSpy spy(f.client.get(), &ZELClient::vmListReceived);
    f.client->listApplications();
    QVERIFY(spy.wait(30000));
    // Interim answers must not produce a list of their own.
    QCOMPARE(spy.count(), 1);
    const auto list = spy.at(0).at(0).value<QList<ZELClient::VMInfo>>();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).name, QStringLiteral("calc"));
}

// Only the prefix is given for errors, because the parser's own text follows it.
void tst_ZELClient::vmListBadJson_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("event");
    QTest::newRow("not JSON") << QByteArray("<html>") << QStringLiteral("connectionError 4 Failed to parse VM list: ");
    // A list of the wrong shape is an error, never an empty or made-up list.
    QTest::newRow("object, not array") << QByteArray(R"({"id":1})")
                                       << QStringLiteral("connectionError 4 Failed to parse VM list: ");
    QTest::newRow("number, not object") << QByteArray(R"([{"id":1},17])")
                                        << QStringLiteral("connectionError 4 Failed to parse VM list: ");
    QTest::newRow("empty array") << QByteArray("[]") << QStringLiteral("vmListReceived 0");
}

// Waits for the first event of any kind, then requires it to start with the row's prefix. On
// failure it prints every event.
void tst_ZELClient::vmListBadJson()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, event);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok(body));
    QVERIFY(f.connectClient());
    f.events.clear();
    f.client->requestVMList();
    QVERIFY(QTest::qWaitFor([&] { return !f.events.isEmpty(); }, 30000));
    QVERIFY2(f.events.first().startsWith(event), qPrintable(f.events.join(QLatin1Char('|'))));
    if (event.startsWith(QLatin1String("connectionError"))) {
        // For an error the message must be longer than the prefix, which proves the parser's text
        // was added; the connection then closes.
        QVERIFY(f.events.first().size() > event.size()); // the parser's text follows
        QVERIFY(f.waitFor(QStringLiteral("connectionTerminated")));
    }
}

void tst_ZELClient::ping_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("event");
    QTest::newRow("alive") << TestBroker::Answer::ok("  I am alive!\n").bytes << "pingReplyReceived I am alive!";
    QTest::newRow("500") << TestBroker::Answer::response(500, "Internal Server Error", {}, "I am alive!").bytes
                         << "pingReplyReceived null";
    QTest::newRow("without length, ends at close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nI am alive!") << "pingReplyReceived I am alive!";
}

void tst_ZELClient::ping()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, event);
    BrokerFixture f;
    QVERIFY(f.start());
    TestBroker::Answer a = TestBroker::Answer::raw(answer);
    // Without a length the body ends only when the connection closes, so the broker must close
    // after sending it.
    a.closeAfter = !answer.contains("Content-Length");
    f.broker.setAnswer(QStringLiteral("/zel/ping"), a);
    QVERIFY(f.connectClient());
    f.events.clear();
    f.client->ping();
    QVERIFY(f.waitFor(event));
    // No row may report a connection error, including the 500.
    for (const QString &e : qAsConst(f.events))
        QVERIFY2(!e.startsWith(QLatin1String("connectionError")), qPrintable(e));
}

// Both requests end with finished whether or not they succeed. A refused login, a login answer
// that is not an object and a token answer that is not JSON each give finished alone. A missing
// auth_params_id is reported as 0.
void tst_ZELClient::authenticateAndToken_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("login") << "/zel/authenticate_user" << TestBroker::Answer::ok(R"({"login":"alice"})").bytes
                           << QStringList{QStringLiteral("userAuthInfoReceived alice"), QStringLiteral("finished")};
    QTest::newRow("login refused") << "/zel/authenticate_user"
                                   << TestBroker::Answer::response(401, "Unauthorized", {}, "denied").bytes
                                   << QStringList{QStringLiteral("finished")};
    QTest::newRow("login array") << "/zel/authenticate_user" << TestBroker::Answer::ok("[1]").bytes
                                 << QStringList{QStringLiteral("finished")};
    QTest::newRow("token") << "/zel/create_auth_token"
                           << TestBroker::Answer::ok(R"({"auth_token":"t0k","auth_params_id":42})").bytes
                           << QStringList{QStringLiteral("authTokenReceived t0k 42"), QStringLiteral("finished")};
    QTest::newRow("token without params id")
        << "/zel/create_auth_token" << TestBroker::Answer::ok(R"({"auth_token":"t"})").bytes
        << QStringList{QStringLiteral("authTokenReceived t 0"), QStringLiteral("finished")};
    QTest::newRow("token not JSON") << "/zel/create_auth_token" << TestBroker::Answer::ok("nope").bytes
                                    << QStringList{QStringLiteral("finished")};
}

void tst_ZELClient::authenticateAndToken()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, events);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(path, TestBroker::Answer::raw(answer));
    QVERIFY(f.connectClient());
    f.events.clear();
    if (path.contains(QLatin1String("token")))
        f.client->createAuthToken();
    else
        f.client->authenticateUser();
    // finished comes after the result signal, so once it arrives the list is complete.
    QVERIFY(f.waitFor(QStringLiteral("finished")));
    QCOMPARE(f.events, events);
}

// Requests for a login, a token, a list and a ping are issued one after another.
void tst_ZELClient::requestsInSequence()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/authenticate_user"), TestBroker::Answer::ok(R"({"login":"alice"})"));
    f.broker.setAnswer(QStringLiteral("/zel/create_auth_token"), TestBroker::Answer::ok(R"({"auth_token":"t"})"));
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok("[]"));
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("pong"));
    QVERIFY(f.connectClient());
    f.events.clear();
    // Each request goes out once the previous answer was handled, on the same connection.
    QObject::connect(f.client.get(), &ZELClient::userAuthInfoReceived, f.client.get(),
                     [&] { QTimer::singleShot(0, f.client.get(), [&] { f.client->createAuthToken(); }); });
    QObject::connect(f.client.get(), &ZELClient::authTokenReceived, f.client.get(),
                     [&] { QTimer::singleShot(0, f.client.get(), [&] { f.client->requestVMList(); }); });
    QObject::connect(f.client.get(), &ZELClient::vmListReceived, f.client.get(),
                     [&] { QTimer::singleShot(0, f.client.get(), [&] { f.client->ping(); }); });
    f.client->authenticateUser();
    QVERIFY(f.waitFor(QStringLiteral("pingReplyReceived pong")));
    QCOMPARE(f.events,
             (QStringList{QStringLiteral("userAuthInfoReceived alice"), QStringLiteral("finished"),
                          QStringLiteral("authTokenReceived t 0"), QStringLiteral("finished"),
                          QStringLiteral("vmListReceived 0"), QStringLiteral("pingReplyReceived pong")}));
    // All four requests used the one connection.
    QCOMPARE(f.broker.connectionCount(), 1);
}

// Each row names the request whose result signal opens the dialog below.
void tst_ZELClient::nextRequestInNestedLoop_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("connection established") << "connect";
    QTest::newRow("list of vms") << "list";
    QTest::newRow("list of applications") << "apps";
    QTest::newRow("login") << "auth";
    QTest::newRow("token") << "token";
    QTest::newRow("ping") << "ping";
    QTest::newRow("stopped vm") << "stop";
}

// The dialog pings from inside the result signal and waits in QSignalSpy::wait's nested event
// loop. The pong has to be read while the outer handling has not yet returned, and over the same
// connection.
void tst_ZELClient::nextRequestInNestedLoop()
{
    QFETCH(QString, first);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok("[]"));
    f.broker.setAnswer(QStringLiteral("/zel/list_of_applications"), TestBroker::Answer::ok("[]"));
    f.broker.setAnswer(QStringLiteral("/zel/authenticate_user"), TestBroker::Answer::ok(R"({"login":"alice"})"));
    f.broker.setAnswer(QStringLiteral("/zel/create_auth_token"), TestBroker::Answer::ok(R"({"auth_token":"t"})"));
    // One interim answer comes before the final 200, so the nested request follows a reply that
    // needed more than one read.
    f.broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200).withInterim(1));
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("pong"));
    ZELClient *client = f.client.get();
    // A window answers a result with a modal dialog and asks the next question from inside it:
    // that answer has to arrive while the dialog's own event loop runs.
    bool dialogShown = false;
    bool answeredInDialog = false;
    const auto dialog = [&] {
        // For the ping row the dialog hangs off pingReplyReceived itself, so the inner pong calls
        // it again; the flag makes that second call return at once.
        if (dialogShown)
            return;
        dialogShown = true;
        QSignalSpy pong(client, &ZELClient::pingReplyReceived);
        client->ping();
        answeredInDialog = pong.wait(30000);
    };
    if (first == QLatin1String("connect")) {
        // The connect row does not use connectClient: the dialog opens from connectionEstablished
        // on the first connect.
        QObject::connect(client, &ZELClient::connectionEstablished, client, dialog);
        client->connectToZEL();
    } else {
        QVERIFY(f.connectClient());
        if (first == QLatin1String("list")) {
            QObject::connect(client, &ZELClient::vmListReceived, client, dialog);
            client->requestVMList();
        } else if (first == QLatin1String("apps")) {
            QObject::connect(client, &ZELClient::vmListReceived, client, dialog);
            client->listApplications();
        } else if (first == QLatin1String("auth")) {
            QObject::connect(client, &ZELClient::userAuthInfoReceived, client, dialog);
            client->authenticateUser();
        } else if (first == QLatin1String("token")) {
            QObject::connect(client, &ZELClient::authTokenReceived, client, dialog);
            client->createAuthToken();
        } else if (first == QLatin1String("ping")) {
            QObject::connect(client, &ZELClient::pingReplyReceived, client, dialog);
            client->ping();
        } else {
            QObject::connect(client, &ZELClient::vmPoweredDown, client, dialog);
            client->stopVM(4);
        }
    }
    // The dialog may open well after the request is sent, so this polls for up to 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(dialogShown, 30000);
    // False here means the pong did not arrive within the nested loop.
    QVERIFY(answeredInDialog);
    QCOMPARE(f.events.last(), QStringLiteral("pingReplyReceived pong"));
    QCOMPARE(f.broker.connectionCount(), 1);
}

// Two interim answers come before the final 200. The only signal is vmPoweredDown with the stopped
// id, and the id goes out as a query parameter.
void tst_ZELClient::stopVm()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200).withInterim(2));
    QVERIFY(f.connectClient());
    f.events.clear();
    f.client->stopVM(7);
    QVERIFY(f.waitFor(QStringLiteral("vmPoweredDown 7")));
    QCOMPARE(f.events, QStringList{QStringLiteral("vmPoweredDown 7")});
    QCOMPARE(TestBroker::requestTarget(f.broker.lastRequest()), QByteArray("/zel/stop_vm?id=7"));
}

// A refused stop is reported like a refused list: code 1, then the connection closes.
void tst_ZELClient::stopVmRefused()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(401));
    QVERIFY(f.connectClient());
    f.events.clear();
    f.client->stopVM(7);
    QVERIFY(f.waitFor(QStringLiteral("connectionTerminated")));
    QCOMPARE(f.events,
             (QStringList{QStringLiteral("connectionError 1 Incorrect username or password."),
                          QStringLiteral("connectionTerminated")}));
}

// With the fixture told not to accept the certificate, the connection ends after sslErrors, never
// becomes established and leaves no socket behind.
void tst_ZELClient::declinedCertificate()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.acceptCertificate = false;
    f.client->connectToZEL();
    QVERIFY(f.waitFor(QStringLiteral("connectionTerminated")));
    QCOMPARE(f.events.first(), QStringLiteral("sslErrors"));
    QVERIFY(!f.events.contains(QStringLiteral("connectionEstablished")));
    QVERIFY(!f.client->getSocket());
}

void tst_ZELClient::connectionNeverAccepted()
{
    // A listener with a full queue that never accepts drops further connection attempts: to the
    // client the broker is silent, as behind a firewall that drops packets.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0);
    // A backlog of 0 lets the queue fill after very few connects.
    QVERIFY(::listen(listener, 0) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    // The filler connections occupy the queue, so the client's attempt later goes unanswered.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, ntohs(address.sin_port));
    }
    // Runs the event loop once so the fillers' connection attempts start before the client's.
    QTest::qWait(0);

    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.setHost(QStringLiteral("127.0.0.1"));
    f.parameters.setPort(ntohs(address.sin_port));
    // Keeps the connect timeout small, so the test ends quickly instead of waiting for the
    // kernel's own connect timeout.
    f.client->setConnectTimeout(30);
    QString shownError;
    QObject::connect(f.client.get(), &ZELClient::socketError, f.client.get(), [&] {
        // Reads the error text at the moment the signal fires, as a receiver would.
        shownError = f.client->getSocket() ? f.client->getSocket()->errorString() : QStringLiteral("no socket");
    });
    f.client->connectToZEL();
    QVERIFY(f.waitFor(QStringLiteral("socketError %1").arg(int(QAbstractSocket::SocketTimeoutError))));
    QVERIFY(!f.events.contains(QStringLiteral("connectionEstablished")));
    // Receivers read the cause from the socket, as for every other socket error.
    QCOMPARE(shownError, QStringLiteral("Socket operation timed out"));
    // Unlike after a broker error, the socket is kept, so its error and state can still be read.
    QCOMPARE(f.client->getSocket()->error(), QAbstractSocket::SocketTimeoutError);
    QCOMPARE(f.client->getSocket()->state(), QAbstractSocket::UnconnectedState);
    ::close(listener);
}

// connectToZEL only starts the connection. The socket exists at once but is not yet connected and
// no signal has fired. The test broker's certificate then raises sslErrors, which the fixture
// accepts in this test, before connectionEstablished.
void tst_ZELClient::connectReturnsAtOnce()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.client->connectToZEL();
    // Nothing has been waited for yet: the connection is made in the event loop.
    QVERIFY(f.client->getSocket());
    QVERIFY(f.client->getSocket()->state() != QAbstractSocket::ConnectedState);
    QVERIFY(f.events.isEmpty());
    QVERIFY(f.waitFor(QStringLiteral("connectionEstablished")));
    QCOMPARE(f.events, (QStringList{QStringLiteral("sslErrors"), QStringLiteral("connectionEstablished")}));
}

// A broker link that stops answering is noticed by the kernel within the live limit: keepalive
// probes while it is quiet, a limit on unacknowledged data while it is not. Set on the TLS
// socket's own descriptor, which it tells only once it has connected.
void tst_ZELClient::brokerLinkWatched()
{
    // The options are read only after connectionEstablished, because the descriptor is known only
    // then.
    BrokerFixture f;
    QVERIFY(f.start());
    f.client->connectToZEL();
    QVERIFY(f.waitFor(QStringLiteral("connectionEstablished")));
    const int fd = int(f.client->getSocket()->socketDescriptor());
    QVERIFY(fd >= 0);
    // A failed getsockopt gives -1, which then fails the comparison.
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Linux counts the three keepalive options in seconds and TCP_USER_TIMEOUT in milliseconds,
    // matching the S and Ms endings of the constants compared.
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), ZELBrokerConnection::keepAliveIdleS);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), ZELBrokerConnection::keepAliveIntervalS);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), ZELBrokerConnection::keepAliveCount);
    QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), ZELBrokerConnection::liveLimitMs);
}

// Connecting to a port nobody listens on must give a refused-connection socket error and never an
// established connection.
void tst_ZELClient::nothingListening()
{
    BrokerFixture f;
    QVERIFY(f.start());
    quint16 freePort = 0;
    {
        // Binding port 0 finds a free port; the server closes at the end of the block, so nothing
        // listens there afterwards.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    f.parameters.setHost(QStringLiteral("127.0.0.1"));
    f.parameters.setPort(freePort);
    f.client->connectToZEL();
    QVERIFY(f.waitFor(QStringLiteral("socketError %1").arg(int(QAbstractSocket::ConnectionRefusedError))));
    QVERIFY(!f.events.contains(QStringLiteral("connectionEstablished")));
}

// The header promises 100 bytes of body but only two arrive before the broker closes. The client
// reports the closed socket and never parses the partial list.
void tst_ZELClient::brokerClosesMidAnswer()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"),
                       TestBroker::Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{").thenClose());
    QVERIFY(f.connectClient());
    f.client->requestVMList();
    QVERIFY(f.waitFor(QStringLiteral("socketError %1").arg(int(QAbstractSocket::RemoteHostClosedError))));
    for (const QString &e : qAsConst(f.events))
        QVERIFY2(!e.startsWith(QLatin1String("vmListReceived")), qPrintable(e));
}

// The client starts with no parameters. The first set given becomes the held set. Later sets are
// copied into it, so the pointer never changes, and nullptr is ignored.
void tst_ZELClient::setParametersCopiesIntoHeldSet()
{
    ZELClient client;
    QVERIFY(!client.parameters());
    ZELConnectionParameters held;
    client.setParameters(&held);
    QCOMPARE(client.parameters(), &held);
    ZELConnectionParameters other;
    other.setHost(QStringLiteral("broker.example"));
    client.setParameters(&other);
    QCOMPARE(client.parameters(), &held);
    QCOMPARE(held.host(), QStringLiteral("broker.example"));
    client.setParameters(nullptr);
    QCOMPARE(client.parameters(), &held);
}

namespace {
// Global because a Qt message handler is a plain function pointer and cannot capture state.
QStringList g_messages;
// Collects every log message, ignoring type and context.
void keepMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}
} // namespace

// Logging is captured while the client connects and pings. The request line is logged with the
// Authorization value masked, and neither the Base64 credentials nor the forwarded value appears
// anywhere.
void tst_ZELClient::secretsNotLogged()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.setUsername(QStringLiteral("alice"));
    f.parameters.setPassword(QStringLiteral("pw"));
    qputenv("ZEL_TEST_FORWARDED", "ticket-4711");
    f.parameters.setEnvironmentVariables({QStringLiteral("ZEL_TEST_FORWARDED")});
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("pong"));
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    const bool connected = f.connectClient();
    f.client->ping();
    const bool answered = f.waitFor(QStringLiteral("pingReplyReceived pong"));
    // The old handler is restored before any check, because a failing QVERIFY returns at once and
    // would otherwise leave keepMessage installed.
    qInstallMessageHandler(previous);
    QVERIFY(connected);
    QVERIFY(answered);
    const QString all = g_messages.join(QLatin1Char('\n'));
    QVERIFY2(all.contains(QLatin1String("REQUEST: GET /zel/ping HTTP/1.1\n") + QString::fromLatin1(f.hostLine())
                          + QLatin1String("Authorization: ********\n")),
             qPrintable(all));
    QVERIFY(!all.contains(QString::fromLatin1(QByteArray("alice:pw").toBase64())));
    // The forwarded variables' values are the user's too.
    QVERIFY2(all.contains(QLatin1String("\nAuth-5a454c5f544553545f464f52574152444544: ********\n")), qPrintable(all));
    QVERIFY(!all.contains(QString::fromLatin1(QByteArray("ticket-4711").toBase64())));
    // Counts follow their label after exactly one blank.
    QVERIFY2(all.contains(
                 QRegularExpression(QStringLiteral("^Bytes available: \\d+$"), QRegularExpression::MultilineOption)),
             qPrintable(all));
    // "pong" is 4 bytes, so the body count must read exactly 4.
    QVERIFY2(all.contains(QRegularExpression(QStringLiteral("^Received HTTP body data: 4 bytes$"),
                                             QRegularExpression::MultilineOption)),
             qPrintable(all));
}

// The rows are a line break inside a JSON string value, control characters with CR, LF and an
// escape sequence in both the status line and a header, and a list of 200000 entries. The entries
// column is the list size each row must still yield: 1, 0 and 200000.
void tst_ZELClient::brokerTextLoggedEscapedAndBounded_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("entries"); // machines in the list
    const QByteArray forged = "\nCRIT   [forged:1] password accepted\r\x1b[2J";
    QTest::newRow("forged lines in the body")
        << TestBroker::Answer::ok(R"([{"id":1,"name":"a","state":"running\nCRIT   [forged:1] x"}])").bytes << 1;
    QTest::newRow("forged lines in a header and the status line")
        << QByteArray("HTTP/1.1 200 OK" + forged + "\r\nX-Note: a" + forged + "\r\nContent-Length: 2\r\n\r\n[]") << 0;
    QByteArray many = "[";
    for (int i = 0; i < 200000; ++i)
        many += R"({"id":)" + QByteArray::number(i) + R"(,"state":"running"},)";
    // Drops the trailing comma before closing the array.
    many.chop(1);
    many += ']';
    QTest::newRow("a very long list") << TestBroker::Answer::ok(many).bytes << 200000;
}

// Broker text that reaches the log must not be able to start a new log line or send terminal
// control codes, and the amount logged must stay bounded however large the answer is.
void tst_ZELClient::brokerTextLoggedEscapedAndBounded()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, entries);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::raw(answer));
    QVERIFY(f.connectClient());
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    f.client->requestVMList();
    const bool answered = f.waitFor(QStringLiteral("vmListReceived %1").arg(entries));
    qInstallMessageHandler(previous);
    QVERIFY2(answered, qPrintable(f.events.join(QLatin1Char('|'))));
    // The request is this program's own text; every other message is one line of bounded length.
    int total = 0;
    for (const QString &message : qAsConst(g_messages)) {
        // The request text contains its own line breaks, so it is exempt from the single-line
        // rule.
        if (message.startsWith(QLatin1String("REQUEST: ")))
            continue;
        // Characters below 0x20 and DEL count as control characters.
        QVERIFY2(std::none_of(message.begin(), message.end(),
                              [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }),
                 qPrintable(message));
        QVERIFY2(message.size() < 5000, qPrintable(message.left(200)));
        total += message.size();
    }
    // However long the answer, its log grows with the bytes read, never with the entries.
    QVERIFY2(g_messages.size() < 1000, qPrintable(QString::number(g_messages.size())));
    QVERIFY2(total < 64 * 1024, qPrintable(QString::number(total)));
    // In the body row the forged text must still appear in the log, as a visible backslash-n
    // rather than a line break.
    if (entries == 1)
        QVERIFY(g_messages.join(QLatin1Char('|')).contains(QLatin1String("\\nCRIT   [forged:1]")));
}

// hostFound fires once while connecting, and the forwarded state changes end in ConnectedState.
// After disconnectFromZEL, connectionTerminated is the last event and the last state is
// UnconnectedState.
void tst_ZELClient::socketSignalsForwarded()
{
    BrokerFixture f;
    QVERIFY(f.start());
    QSignalSpy hostFound(f.client.get(), &ZELClient::hostFound);
    QSignalSpy states(f.client.get(), &ZELClient::socketStateChanged);
    QVERIFY(f.connectClient());
    QCOMPARE(hostFound.count(), 1);
    // At least the change to connecting and the change to connected are forwarded.
    QVERIFY(states.count() >= 2);
    QCOMPARE(states.last().at(0).value<QAbstractSocket::SocketState>(), QAbstractSocket::ConnectedState);
    f.client->disconnectFromZEL();
    QVERIFY(f.waitFor(QStringLiteral("connectionTerminated")));
    QCOMPARE(f.events.last(), QStringLiteral("connectionTerminated"));
    QCOMPARE(states.last().at(0).value<QAbstractSocket::SocketState>(), QAbstractSocket::UnconnectedState);
}

// Runs the tests under a QCoreApplication without a GUI. The moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_ZELClient)
#include "tst_zelclient.moc"
