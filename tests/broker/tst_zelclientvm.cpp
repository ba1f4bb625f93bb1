// The VM connection: the connect request on the wire, the upgrade answer handing the tunnel to
// the backend, and the session signals.
#include "backends/zelbackend.h"
#include "broker/keyboarddetector.h"
#include "brokerfixture.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace {

// Stands in for a display backend: records the tunnel it is given and lets the test emit.
class FakeBackend : public ZELBackend
{
public:
    using ZELBackend::ZELBackend;
    // Keeps the handed socket in tunnel so the test can compare it with the client's own socket
    // and move bytes through it. Counts the call and switches to Running. A positive heardOnStart
    // is passed to addTotalTraffic at once, as its first argument with 0 as the second, because a
    // 20 ms deadline leaves the test no time to add it later.
    void start(QTcpSocket *socket) override
    {
        tunnel = socket;
        ++starts;
        setState(Running);
        if (heardOnStart > 0)
            addTotalTraffic(heardOnStart, 0);
    }
    // Only counts calls, so displayProgramDeadline can check that the client stopped the backend
    // exactly once.
    void stop() override { ++stops; }
    // A fixed protocol name; no test here reads it.
    QString protocolName() const override { return QStringLiteral("NX"); }
    // The base's own end after a failure: failed(), then stop(), finished() and processExited().
    void failAsBackendsDo(BackendError error, const QString &description) { failAndEnd(error, description); }

    // A QPointer turns null when the socket is destroyed, so a tunnel the client has deleted reads
    // as null instead of dangling.
    QPointer<QTcpSocket> tunnel;
    // How many times start() ran; the tests wait for 1 and check 0 when the broker refuses.
    int starts = 0;
    // How many times stop() ran; checked after the display-program deadline.
    int stops = 0;
    // 0 adds no traffic in start(); 4096 in displayProgramDeadline picks the "program stuck"
    // message over the "machine silent" one.
    qint64 heardOnStart = 0; // bytes the machine sends the display program as soon as it starts
};

} // namespace

// Lets TestBroker::Answer be a QTest data column, as sessionDeadline_data uses it.
Q_DECLARE_METATYPE(TestBroker::Answer)

class tst_ZELClientVM : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectRequestWithoutParameters();
    void connectRequestWithParameters();
    void unknownSpeedSendsAdsl();
    void upgradeStartsBackend_data();
    void upgradeStartsBackend();
    void refusals_data();
    void refusals();
    void brokerClosesAtOnce();
    void noBackend();
    void sessionDeadline_data();
    void sessionDeadline();
    void displayProgramDeadline_data();
    void displayProgramDeadline();
    void backendSignals();
    void backendFailure_data();
    void backendFailure();
    void backendEndsOnce_data();
    void backendEndsOnce();
    void keyboardDetector();

private:
    // Created once in initTestCase and kept for every test function of the case.
    std::unique_ptr<TempHome> m_home;
};

// A TempHome that is not valid fails initTestCase, and with it the whole case.
void tst_ZELClientVM::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
}

// Shows the request built when the client's parameter set has been destroyed: every value falls
// back to its default (empty keyboard, link and timezone, 1024x768, all switches 0, USBIP) and no
// Authorization header is sent.
void tst_ZELClientVM::connectRequestWithoutParameters()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    ZELConnectionParameters target;
    target.setHost(QStringLiteral("localhost"));
    target.setPort(broker.port());
    // A client without a parameter set cannot connect; give it one, then take the set away.
    auto holder = std::make_unique<ZELConnectionParameters>();
    holder->setHost(QStringLiteral("localhost"));
    holder->setPort(broker.port());
    ZELClient client;
    client.setParameters(holder.get());
    // Accepts every certificate the test broker shows. DirectConnection makes the handler write go
    // before the emitting code reads it back.
    connect(
        &client, &ZELClient::sslErrors, &client, [](QList<QSslError>, QList<QSslCertificate>, bool &go) { go = true; },
        Qt::DirectConnection);
    QSignalSpy established(&client, &ZELClient::connectionEstablished);
    client.connectToZEL();
    QVERIFY(established.wait(30000));
    // Destroying the set must clear the client's pointer to it, as the next check asserts; the
    // request below is built with no set at all.
    holder.reset();
    QVERIFY(!client.parameters());
    // The id goes into the query unchanged as id=10002.
    client.connectToVM(10002);
    QTRY_COMPARE_WITH_TIMEOUT(broker.requests().size(), 1, 30000);
    // Lines end with a bare line feed. The Host line carries the name and port the request was
    // given, and the User-Agent stays fixed whatever the kernel type in zel.client.os is.
    const QByteArray expected = "GET /zel/connect_to_vm?id=10002&zel.client.type=qt&zel.client.keyboard=&zel.client.os="
        + QSysInfo::kernelType().toUtf8()
        + "&zel.client.nxagent.extra_args=&zel.client.geometry=1024x768&zel.client.fullscreen=0"
          "&zel.client.printing.enabled=0&zel.client.usb.enabled=0&zel.client.usb.implementation=USBIP"
          "&zel.client.link=&zel.client.audio.sound.enable=0&zel.client.audio.microphone.enable=0"
          "&zel.client.audio.compression.enable=0&zel.client.timezone= HTTP/1.1\n"
          "Host: localhost:"
        + QByteArray::number(broker.port())
        + "\nUser-Agent: ZELClient Qt/0.01 (Linux)\nConnection: Upgrade\nUpgrade: ZEL/1.0\n\n";
    QCOMPARE(broker.lastRequest(), expected);
    // Counts the query items of the expected target: id, type, keyboard, os, extra_args, geometry,
    // fullscreen, printing, usb.enabled, usb.implementation, link, sound, microphone, compression
    // and timezone make 15. A parameter added to both strings still fails here.
    QCOMPARE(QUrlQuery(QString::fromUtf8(TestBroker::requestTarget(expected).mid(20))).queryItems().size(), 15);
}

// Each setting becomes one query item. Booleans turn into 1 or 0, QSize(1280, 720) into 1280x720,
// LAN into lan, and the timezone's slash stays unescaped. Username and password become a Basic
// Authorization header, the Base64 of "alice:pw", placed right after the Host line.
void tst_ZELClientVM::connectRequestWithParameters()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.setUsername(QStringLiteral("alice"));
    f.parameters.setPassword(QStringLiteral("pw"));
    f.parameters.setKeyboard(QStringLiteral("pc105/de"));
    f.parameters.setNxagent_extra_args(QStringLiteral("-nocomposite"));
    f.parameters.setGeometry(QSize(1280, 720));
    f.parameters.setFullscreen(true);
    f.parameters.setPrinting(true);
    f.parameters.setUsb_forwarding(true);
    f.parameters.setConnectionSpeed(ZELConnectionParameters::LAN);
    f.parameters.setAudio(true);
    f.parameters.setMicrophone(true);
    f.parameters.setAudioCompression(false);
    f.parameters.setTimezone(QStringLiteral("Europe/Berlin"));
    QVERIFY(f.connectClient());
    f.client->connectToVM(5);
    QTRY_COMPARE_WITH_TIMEOUT(f.broker.requests().size(), 1, 30000);
    const QByteArray expected =
        "GET /zel/connect_to_vm?id=5&zel.client.type=qt&zel.client.keyboard=pc105/de&zel.client.os="
        + QSysInfo::kernelType().toUtf8()
        + "&zel.client.nxagent.extra_args=-nocomposite&zel.client.geometry=1280x720&zel.client.fullscreen=1"
          "&zel.client.printing.enabled=1&zel.client.usb.enabled=1&zel.client.usb.implementation=USBIP"
          "&zel.client.link=lan&zel.client.audio.sound.enable=1&zel.client.audio.microphone.enable=1"
          "&zel.client.audio.compression.enable=0&zel.client.timezone=Europe/Berlin HTTP/1.1\n"
        + f.hostLine() + "Authorization: Basic " + QByteArray("alice:pw").toBase64()
        + "\nUser-Agent: ZELClient Qt/0.01 (Linux)\nConnection: Upgrade\nUpgrade: ZEL/1.0\n\n";
    QCOMPARE(f.broker.lastRequest(), expected);
}

// 9 matches no speed constant. The client logs the critical message and sends adsl; an expected
// message that never arrives fails the test.
void tst_ZELClientVM::unknownSpeedSendsAdsl()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.fromVariantMap({{QStringLiteral("connection_speed"), 9}});
    QVERIFY(f.connectClient());
    // Registered before connectToVM because the message is logged while the request is being
    // built.
    QTest::ignoreMessage(QtCriticalMsg, "Can't convert speed 9 to string, new constant? Please fix me! Assuming ADSL.");
    f.client->connectToVM(1);
    QTRY_COMPARE_WITH_TIMEOUT(f.broker.requests().size(), 1, 30000);
    QVERIFY(f.broker.lastRequest().contains("&zel.client.link=adsl&"));
}

// The first row reads the key under its exact header name after three 102 answers. The second
// shows that the lookup is case-sensitive: the lower-case name leaves slaveKey empty. The third
// has neither an interim answer nor the key.
void tst_ZELClientVM::upgradeStartsBackend_data()
{
    QTest::addColumn<QByteArray>("keyHeader");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("interim");
    QTest::addColumn<bool>("compressedAudio");
    QTest::newRow("exact key header after interim answers") << QByteArray("X-ZEL-Slave-Key") << "s3cr3t" << 3 << true;
    QTest::newRow("lower-case header is not the key") << QByteArray("x-zel-slave-key") << "" << 1 << false;
    QTest::newRow("no interim answer, no key") << QByteArray("X-Other") << "" << 0 << false;
}

// Drives the whole upgrade: the 101 answer, the slave key, the audio port and then raw bytes in
// both directions over the socket the client used for the request.
void tst_ZELClientVM::upgradeStartsBackend()
{
    QFETCH(QByteArray, keyHeader);
    QFETCH(QString, key);
    QFETCH(int, interim);
    QFETCH(bool, compressedAudio);
    BrokerFixture f;
    QVERIFY(f.start());
    f.parameters.setAudio(true);
    f.parameters.setAudioCompression(compressedAudio);
    TestBroker::Answer upgrade = TestBroker::Answer::upgradeTo({qMakePair(keyHeader, QByteArray("s3cr3t"))});
    upgrade.afterUpgrade = "first tunnel bytes";
    // splitInto(7) sends the answer in 7-byte pieces, so status line, headers and the tunnel's
    // first bytes arrive across several reads.
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), upgrade.withInterim(interim).splitInto(7));
    QSslSocket *brokerSide = nullptr;
    // Keeps the broker's end of the tunnel once it opens, for the display-to-broker direction
    // below.
    connect(&f.broker, &TestBroker::tunnelOpened, this, [&](QSslSocket *s) { brokerSide = s; });

    // Listens on 63731 only when compressed audio is on. The backend must then pick another port,
    // which the block below checks.
    QTcpServer squatter;
    if (compressedAudio)
        squatter.listen(QHostAddress::LocalHost, 63731);
    FakeBackend backend;
    // Set before connecting; getBackend must hand back the very same object.
    f.client->setBackend(&backend);
    QCOMPARE(f.client->getBackend(), &backend);
    QVERIFY(f.connectClient());
    // One vmProcessing per 102 answer, so the count must equal the interim column.
    QSignalSpy processing(f.client.get(), &ZELClient::vmProcessing);
    f.client->connectToVM(1);
    QTRY_COMPARE_WITH_TIMEOUT(backend.starts, 1, 30000);
    QTRY_COMPARE(processing.count(), interim);
    // The backend receives the client's own socket, not a second connection.
    QCOMPARE(backend.tunnel.data(), static_cast<QTcpSocket *>(f.client->getSocket()));
    QCOMPARE(backend.parameters(), &f.parameters);
    // "s3cr3t" only when the header name matched exactly, otherwise an empty string.
    QCOMPARE(f.client->slaveKey(), key);
    if (compressedAudio) {
        // A port of this session's own, not a fixed one that another user could have taken first:
        // the well-known one is held here by someone else, and the session's port still listens.
        QVERIFY(backend.audioPort() != quint16(63731));
        QVERIFY(backend.audioPort() != 0);
        QTcpSocket sound;
        sound.connectToHost(QHostAddress::LocalHost, backend.audioPort());
        QVERIFY(sound.waitForConnected(10000));
    } else {
        // Without compression the audio port is the fixed 4713.
        QCOMPARE(backend.audioPort(), quint16(4713));
    }

    // Every byte after the upgrade is the backend's, in order, and the tunnel carries both ways.
    QTRY_VERIFY_WITH_TIMEOUT(brokerSide, 30000);
    // 18 is the length of "first tunnel bytes". All of it must reach the backend, even when the
    // 101 answer and these bytes share a read.
    QTRY_COMPARE_WITH_TIMEOUT(backend.tunnel->bytesAvailable(), qint64(18), 30000);
    QCOMPARE(backend.tunnel->readAll(), QByteArray("first tunnel bytes"));
    backend.tunnel->write("from the display");
    // 16 is the length of "from the display".
    QTRY_COMPARE_WITH_TIMEOUT(brokerSide->bytesAvailable(), qint64(16), 30000);
    QCOMPARE(brokerSide->readAll(), QByteArray("from the display"));
    // A working tunnel must not end the connection.
    QVERIFY(!f.events.contains(QStringLiteral("connectionTerminated")));
}

// Every non-101 status becomes a connectionError with its code and text. The 503 still counts as a
// refusal after two interim answers, and a 302 is not followed: it is reported as unexpected with
// code 4.
void tst_ZELClientVM::refusals_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error");
    QTest::newRow("401") << TestBroker::Answer::status(401).bytes
                         << "connectionError 1 Incorrect username or password.";
    QTest::newRow("404")
        << TestBroker::Answer::status(404).bytes
        << "connectionError 4 ZEL command unrecognized. Validate the parameters or if it is a ZEL server.";
    QTest::newRow("503 after interim") << TestBroker::Answer::status(503).withInterim(2).bytes
                                       << "connectionError 5 Server blocked";
    QTest::newRow("502") << TestBroker::Answer::status(502).bytes << "connectionError 4 Server failure.";
    QTest::newRow("redirect") << TestBroker::Answer::status(302).bytes << "connectionError 4 Unexpected HTTP code 302";
}

// The events are cleared after connecting so that only the two caused by connect_to_vm remain, and
// they must come in this order: error, then termination.
void tst_ZELClientVM::refusals()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::raw(answer));
    FakeBackend backend;
    f.client->setBackend(&backend);
    QVERIFY(f.connectClient());
    f.events.clear();
    f.client->connectToVM(3);
    QVERIFY(f.waitFor(QStringLiteral("connectionTerminated")));
    QCOMPARE(f.events, (QStringList{error, QStringLiteral("connectionTerminated")}));
    QCOMPARE(backend.starts, 0);
}

// The broker closes without answering. This shows up as a socketError carrying
// RemoteHostClosedError, and neither the backend nor vmConnected is reached.
void tst_ZELClientVM::brokerClosesAtOnce()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::close());
    FakeBackend backend;
    f.client->setBackend(&backend);
    QVERIFY(f.connectClient());
    f.client->connectToVM(3);
    // The number in the event text is the enum value of RemoteHostClosedError.
    QVERIFY(f.waitFor(QStringLiteral("socketError %1").arg(int(QAbstractSocket::RemoteHostClosedError))));
    QCOMPARE(backend.starts, 0);
    QVERIFY(!f.events.contains(QStringLiteral("vmConnected 0")));
}

// A 101 answer with no backend set. The client logs both messages and leaves the connection open.
void tst_ZELClientVM::noBackend()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"),
                       TestBroker::Answer::upgradeTo({qMakePair(QByteArray("X-ZEL-Slave-Key"), QByteArray("k"))}));
    QVERIFY(f.connectClient());
    // Each expected message must be logged, or the test fails.
    QTest::ignoreMessage(QtInfoMsg, "VM connected! Status 101");
    QTest::ignoreMessage(QtCriticalMsg, "No backend to take over the VM connection");
    f.client->connectToVM(3);
    // The key is stored just before the backend is looked at.
    QTRY_COMPARE_WITH_TIMEOUT(f.client->slaveKey(), QStringLiteral("k"), 30000);
    QVERIFY(f.client->getSocket()); // the session does not start and the socket stays open
    QVERIFY(!f.events.contains(QStringLiteral("connectionTerminated")));
}

// The first row never completes its answer; the second completes the upgrade and then stays
// silent. The third column says whether the backend received the tunnel before the deadline ran
// out.
void tst_ZELClientVM::sessionDeadline_data()
{
    QTest::addColumn<TestBroker::Answer>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("started"); // the backend got the tunnel
    // The limit leaves the broker time to send several interim answers, or its upgrade.
    QTest::newRow("interim answers forever")
        << TestBroker::Answer::endlessInterim(20) << "No complete answer from the broker within 0.2 seconds" << false;
    QTest::newRow("silent after the upgrade")
        << TestBroker::Answer::upgradeTo({}) << "No session established through the broker within 0.2 seconds" << true;
}

// A 200 ms request limit; the message text shows it as 0.2 seconds.
void tst_ZELClientVM::sessionDeadline()
{
    QFETCH(TestBroker::Answer, answer);
    QFETCH(QString, text);
    QFETCH(bool, started);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), answer);
    FakeBackend backend;
    f.client->setBackend(&backend);
    f.client->setRequestTimeout(200);
    QVERIFY(f.connectClient());
    QString shown;
    // The error text is read while socketError is being delivered, since the check at the end
    // allows the socket to be gone afterwards.
    connect(f.client.get(), &ZELClient::socketError, this, [&] { shown = f.client->getSocket()->errorString(); });
    f.client->connectToVM(5);
    // The deadline shows up as a socketError carrying SocketTimeoutError, whichever phase it hit.
    QVERIFY(f.waitFor(QStringLiteral("socketError %1").arg(int(QAbstractSocket::SocketTimeoutError))));
    QCOMPARE(shown, text);
    QCOMPARE(backend.starts, started ? 1 : 0);
    QVERIFY(!f.events.contains(QStringLiteral("vmConnected 0")));
    // The connection is cut, so the backend's display program sees its end as well.
    QTRY_COMPARE_WITH_TIMEOUT(f.client->getSocket() ? f.client->getSocket()->state()
                                                    : QAbstractSocket::UnconnectedState,
                              QAbstractSocket::UnconnectedState, 30000);
}

// The message depends on whether any bytes came from the machine. With 0 the machine is blamed;
// with 4096 the display program is blamed. Both show the 20 ms limit as 0.02 seconds.
void tst_ZELClientVM::displayProgramDeadline_data()
{
    QTest::addColumn<qint64>("heard"); // bytes the machine sent to the display program
    QTest::addColumn<QString>("error");
    QTest::newRow("machine silent") << qint64(0)
                                    << "The machine did not answer within 0.02 seconds: check that it is an NX machine";
    QTest::newRow("machine heard, program stuck")
        << qint64(4096) << "The display program did not establish the session within 0.02 seconds";
}

// After the upgrade the backend gets 20 ms to establish the session. Missing it ends the
// connection with BackendFailure, stops the backend and never reports vmConnected.
void tst_ZELClientVM::displayProgramDeadline()
{
    QFETCH(qint64, heard);
    QFETCH(QString, error);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    FakeBackend backend;
    // Heard as the program starts: the deadline is too short for the test to add it later.
    backend.heardOnStart = heard;
    f.client->setBackend(&backend);
    // Before the override the client uses its default, sessionTimeoutMs.
    QCOMPARE(f.client->sessionTimeout(), ZELClient::sessionTimeoutMs);
    f.client->setSessionTimeout(20);
    QVERIFY(f.connectClient());
    f.client->connectToVM(5);
    QTRY_COMPARE_WITH_TIMEOUT(backend.starts, 1, 30000);
    QVERIFY(f.waitFor(QStringLiteral("connectionError %1 %2").arg(int(ZELClient::BackendFailure)).arg(error)));
    QCOMPARE(backend.stops, 1); // the display program is stopped
    QVERIFY(f.events.contains(QStringLiteral("connectionTerminated")));
    QVERIFY(!f.events.contains(QStringLiteral("vmConnected 0")));
}

// Emits the backend's signals by hand and checks how the client translates each one.
void tst_ZELClientVM::backendSignals()
{
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    FakeBackend backend;
    f.client->setBackend(&backend);
    QVERIFY(f.connectClient());
    f.client->connectToVM(77);
    QTRY_COMPARE_WITH_TIMEOUT(backend.starts, 1, 30000);
    f.events.clear();

    // A CUPS port leaves slavePort untouched; only a Slave port, as on the next emit, sets it.
    emit backend.listeningOnTcpPort(ZELBackend::CUPS, 5000);
    QCOMPARE(f.client->slavePort(), quint16(0));
    emit backend.listeningOnTcpPort(ZELBackend::Slave, 43210);
    QCOMPARE(f.client->slavePort(), quint16(43210));

    // connectionEstablished becomes vmConnected; id 77 does not appear in it.
    emit backend.connectionEstablished();
    QVERIFY(f.waitFor(QStringLiteral("vmConnected 0")));
    QCOMPARE(f.events, QStringList{QStringLiteral("vmConnected 0")}); // always 0, whatever was asked for

    // finished ends the connection and the client lets go of its socket.
    emit backend.finished();
    QVERIFY(f.waitFor(QStringLiteral("connectionTerminated")));
    QCOMPARE(f.events.last(), QStringLiteral("connectionTerminated"));
    QVERIFY(!f.client->getSocket());
}

// XServerFailed maps to XServerError; Crash and NotFound both map to BackendFailure.
void tst_ZELClientVM::backendFailure_data()
{
    QTest::addColumn<int>("backendError");
    QTest::addColumn<int>("clientError");
    QTest::newRow("X server") << int(ZELBackend::XServerFailed) << int(ZELClient::XServerError);
    QTest::newRow("crash") << int(ZELBackend::Crash) << int(ZELClient::BackendFailure);
    QTest::newRow("not found") << int(ZELBackend::NotFound) << int(ZELClient::BackendFailure);
}

// A failure is logged as a critical message with the error's name and description, and is reported
// to the front end as connectionError with the mapped code.
void tst_ZELClientVM::backendFailure()
{
    QFETCH(int, backendError);
    QFETCH(int, clientError);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    FakeBackend backend;
    f.client->setBackend(&backend);
    QVERIFY(f.connectClient());
    f.client->connectToVM(1);
    QTRY_COMPARE_WITH_TIMEOUT(backend.starts, 1, 30000);
    f.events.clear();
    // \S+ accepts any single-word error name, so one pattern serves every row.
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^Backend failed with error: \\S+, it broke$")));
    emit backend.failed(ZELBackend::BackendError(backendError), QStringLiteral("it broke"));
    QVERIFY(f.waitFor(QStringLiteral("connectionError %1 it broke").arg(clientError)));
    // The teardown comes first, then the error.
    QCOMPARE(f.events,
             (QStringList{QStringLiteral("connectionTerminated"),
                          QStringLiteral("connectionError %1 it broke").arg(clientError)}));
}

// Each row lists the ends the backend or front end produces and the events the front end must see.
// Repeated or trailing ends such as a second failed, finished after failed, or processExited add
// nothing, and "failAndEnd" runs the base class's own failure path.
void tst_ZELClientVM::backendEndsOnce_data()
{
    QTest::addColumn<QStringList>("ends"); // what the backend (or the front end) does, in order
    QTest::addColumn<QStringList>("expected");
    const QString terminated = QStringLiteral("connectionTerminated");
    // The failure events carry the mapped client code and the description "it broke".
    const QString crashed = QStringLiteral("connectionError %1 it broke").arg(int(ZELClient::BackendFailure));
    const QString xFailed = QStringLiteral("connectionError %1 it broke").arg(int(ZELClient::XServerError));
    QTest::newRow("crash, then finished and exited")
        << QStringList{"failed crash", "finished", "processExited"} << QStringList{terminated, crashed};
    QTest::newRow("the base's own failure sequence") << QStringList{"failAndEnd"} << QStringList{terminated, crashed};
    QTest::newRow("X server failure, then finished")
        << QStringList{"failed xserver", "finished", "processExited"} << QStringList{terminated, xFailed};
    QTest::newRow("failure reported twice")
        << QStringList{"failed crash", "failed crash", "finished"} << QStringList{terminated, crashed};
    QTest::newRow("finished and exited") << QStringList{"finished", "processExited"} << QStringList{terminated};
    QTest::newRow("finished twice") << QStringList{"finished", "finished"} << QStringList{terminated};
    QTest::newRow("front end disconnects, then the backend ends")
        << QStringList{"disconnect", "finished", "processExited"} << QStringList{terminated};
}

// However the backend reports its end, the front end hears it once: one connectionTerminated and,
// for a failure, one connectionError.
void tst_ZELClientVM::backendEndsOnce()
{
    // Every row starts from a running session with the events cleared, so only the ends are
    // counted.
    QFETCH(QStringList, ends);
    QFETCH(QStringList, expected);
    BrokerFixture f;
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    FakeBackend backend;
    f.client->setBackend(&backend);
    QVERIFY(f.connectClient());
    f.client->connectToVM(1);
    QTRY_COMPARE_WITH_TIMEOUT(backend.starts, 1, 30000);
    f.events.clear();
    // Only rows with a failure have a second expected event; they are the ones that log.
    if (expected.size() > 1) // the failure is logged once
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^Backend failed with error: \\S+, it broke$")));
    // Each name maps to one action; a name not listed does nothing.
    for (const QString &end : qAsConst(ends)) {
        if (end == QLatin1String("failed crash"))
            emit backend.failed(ZELBackend::Crash, QStringLiteral("it broke"));
        else if (end == QLatin1String("failed xserver"))
            emit backend.failed(ZELBackend::XServerFailed, QStringLiteral("it broke"));
        else if (end == QLatin1String("failAndEnd"))
            backend.failAsBackendsDo(ZELBackend::Crash, QStringLiteral("it broke"));
        else if (end == QLatin1String("finished"))
            emit backend.finished();
        else if (end == QLatin1String("processExited"))
            emit backend.processExited();
        else if (end == QLatin1String("disconnect"))
            f.client->disconnectFromZEL();
    }
    // Waiting for the last expected event covers rows where it comes after the termination.
    QVERIFY(f.waitFor(expected.last()));
    // Every report was queued while the ends were emitted: one more round delivers any left.
    QCoreApplication::processEvents();
    QCOMPARE(f.events, expected);
}

// With no detection code built in, the detector logs an info message and answers "empty/empty".
void tst_ZELClientVM::keyboardDetector()
{
    QTest::ignoreMessage(QtInfoMsg, "No keyboard detection code built in, falling back to empty answer");
    QCOMPARE(KeyboardDetector::getKeyboardLayout(), QStringLiteral("empty/empty"));
}

// Runs the case under a QCoreApplication; the moc include below is needed because the test class
// declares Q_OBJECT in this source file.
QTEST_GUILESS_MAIN(tst_ZELClientVM)
#include "tst_zelclientvm.moc"
