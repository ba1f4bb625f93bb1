/*
 * Runs ZELNXBackend through whole sessions with the fixture display program in place of nxproxy.
 * That program writes its arguments and environment to record files and, as ZEL_FIXTURE_MODE says,
 * waits, reports, exits with a code, crashes, logs out or stays silent. m_run, from
 * FixtureBackendTest, builds each backend for a mode, gives it the near end of a tunnel socket
 * pair and reads the records back. SignalLog turns the backend's signals into strings such as
 * "failed 5 …" or "finished", so whole end sequences can be compared. The cases cover the argument
 * list, the listener port, report parsing, how each kind of end is classified, that a session ends
 * once, and traffic accounting.
 */
#include "backendfixture.h"
#include "backends/zelnxbackend.h"
#include "machinelock.h"
#include "parameters/zelconnectionparameters.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <random>
#include <vector>

/*
 * The NX backend against the fixture display program (which records its arguments and
 * environment) and a stand-in X display, so every case runs without a real X server.
 */
class TestZELNXBackend : public FixtureBackendTest
{
    Q_OBJECT
private slots:
    void arguments_data();
    void arguments();
    void environment();
    void xquartzProfileDisplay();
    void rechosenListenerPort();
    void listenerThatNeverBinds();
    void reports();
    void exitClassification_data();
    void exitClassification();
    void silentMachine();
    void crashEndsOnce_data();
    void crashEndsOnce();
    void destructionEmitsNothing();
    void bannerLoggedAsOneLine();
    void stopWhileRunningIsNoFailure();
    void xServerFailureAlone_data();
    void xServerFailureAlone();
    void forwardingAndAccounting();
    void parameterOwnership();
    void defaultsWithoutAnySet();

private:
    std::unique_ptr<ZELNXBackend> makeBackend(const QByteArray &mode) { return m_run.makeBackend<ZELNXBackend>(mode); }
    QStringList startAndReadArguments(ZELNXBackend &backend) { return m_run.startAndReadArguments(backend); }
    quint16 listenerPort(const QStringList &arguments) const;
};

quint16 TestZELNXBackend::listenerPort(const QStringList &arguments) const
{
    const QString last = arguments.value(arguments.size() - 1);
    if (!last.startsWith(QLatin1String("127.0.0.1:")))
        return 0;
    return quint16(last.mid(10).toInt() + 4000);
}

void TestZELNXBackend::arguments_data()
{
    QTest::addColumn<bool>("printing");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QStringList>("middle");
    QTest::addColumn<int>("window"); // the reconnect window in seconds

    // middle is what comes between "slave=PORT" and the listener. Printing adds cups=631 and audio
    // adds media=4713, in that order, before the extra arguments. Extra arguments are split on
    // commas, with empty parts and surrounding spaces kept as they are.
    QTest::newRow("printing and audio") << true << true << QString() << QStringList{"cups=631", "media=4713"} << 120;
    QTest::newRow("plain") << false << false << QString() << QStringList{} << 120;
    QTest::newRow("printing only") << true << false << QString() << QStringList{"cups=631"} << 120;
    QTest::newRow("extra a,b") << false << false << "a,b" << QStringList{"a", "b"} << 120;
    QTest::newRow("extra a,,b") << false << false << "a,,b" << QStringList{"a", "", "b"} << 120;
    QTest::newRow("extra not trimmed") << false << true << " -x , y" << QStringList{"media=4713", " -x ", " y"} << 120;
    // nxproxy's own no-data limit (120 s) never ends a desktop within the reconnect window.
    QTest::newRow("window beyond 120 s") << false << false << "a" << QStringList{"timeout=180", "a"} << 180;
}

void TestZELNXBackend::arguments()
{
    QFETCH(bool, printing);
    QFETCH(bool, audio);
    QFETCH(QString, extra);
    QFETCH(QStringList, middle);
    QFETCH(int, window);

    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    params.setPrinting(printing);
    params.setAudio(audio);
    params.setNxproxy_extra_args(extra);
    params.setReconnectWindow(window);
    backend->setParameters(&params);
    // A fixed slave port makes "slave=50123" predictable; without it the port comes from the
    // system, as environment checks.
    backend->setSlavePort(50123);

    const QStringList arguments = startAndReadArguments(*backend);
    QVERIFY(!arguments.isEmpty());
    const QStringList expected = QStringList{"-S", "slave=50123"} + middle;
    // Everything but the last argument is compared here, since the listener's port changes from
    // run to run.
    QCOMPARE(arguments.mid(0, arguments.size() - 1), expected);

    // The last argument names the listener by its literal address (a name might reach another
    // user's listener on ::1), 4000 below its port.
    QVERIFY2(arguments.last().startsWith(QLatin1String("127.0.0.1:")), qPrintable(arguments.last()));
    const quint16 port = listenerPort(arguments);
    QVERIFY(port > 4000);
    QSignalSpy started(backend.get(), &ZELBackend::started);
    QTcpSocket program;
    // Connecting as the display program is what moves the backend to started; nothing needs to be
    // written.
    program.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(started.wait(30000));
    backend->stop();
}

void TestZELNXBackend::environment()
{
    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    QVERIFY(!startAndReadArguments(*backend).isEmpty());
    const QStringList env = m_run.recordedEnvironment();
    // NX_CLIENT is the test binary's own path, so the backend names the executable it runs in.
    QVERIFY(env.contains(QStringLiteral("NX_CLIENT=") + QCoreApplication::applicationFilePath()));
    QVERIFY(env.contains(QStringLiteral("DISPLAY=") + m_run.x.name()));
    QVERIFY(env.contains(QStringLiteral("ZEL_FIXTURE_MODE=wait"))); // the rest is inherited
    // The slave port came from the system, not the built-in default.
    QVERIFY(backend->slavePort() != 63640);
    backend->stop();
}

void TestZELNXBackend::xquartzProfileDisplay()
{
    // The XQuartz sequence against stand-ins: nxproxy draws into 127.0.0.1:N whatever "DISPLAY" says.
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("bin"))));
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("libexec"))));
    QFile marker(root.filePath(QStringLiteral("bin/Xquartz")));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QVERIFY(QFile::copy(fixtureProgram(QStringLiteral("launchd_startx")),
                        root.filePath(QStringLiteral("libexec/launchd_startx"))));
    // The launch script starts no server here, so the display the launcher's poll finds is
    // m_run.x, whose number the profile uses.
    qputenv("ZEL_FIXTURE_NO_X", "1");

    auto backend = makeBackend("wait");
    XServerProfile profile = XServerProfile::macOS();
    profile.root = root.path();
    profile.defaultsProgram = fixtureProgram(QStringLiteral("defaults"));
    profile.display = m_run.x.number();
    // The profile is replaced on the backend's own launcher before start(), which is when it is
    // read.
    backend->launcher()->setProfile(profile);
    ZELConnectionParameters params;
    backend->setParameters(&params);
    // A DISPLAY pointing nowhere shows that the macOS profile ignores it. It is put back right
    // after start so later cases see the shared display again.
    qputenv("DISPLAY", ":77");
    const QStringList arguments = startAndReadArguments(*backend);
    qputenv("DISPLAY", m_run.x.name().toUtf8());
    qunsetenv("ZEL_FIXTURE_NO_X");
    QVERIFY(!arguments.isEmpty());
    const QStringList env = m_run.recordedEnvironment();
    QVERIFY(env.contains(QStringLiteral("DISPLAY=127.0.0.1:%1").arg(m_run.x.number())));
    backend->stop();
}

void TestZELNXBackend::rechosenListenerPort()
{
    // The listener's fallback ports come in the same order in every run: runs side by side take
    // turns here.
    MachineLock seededPorts(QStringLiteral("listener-ports"));
    QVERIFY(seededPorts.lock());
    // Hand the listener a first port at or below the offset: it must move to the first port of the
    // seeded sequence that binds.
    const quint16 low = freeLowPort(3999);
    QVERIFY(low != 0);
    // Computed while the lock is held, so the port still binds when the backend reaches it.
    const quint16 expected = firstFreeSeededPort();

    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    backend->setFirstListenPort(low);
    const QStringList arguments = startAndReadArguments(*backend);
    QCOMPARE(arguments.value(arguments.size() - 1), QStringLiteral("127.0.0.1:%1").arg(expected - 4000));
    backend->stop();
}

void TestZELNXBackend::listenerThatNeverBinds()
{
    // The listener's fallback ports come in the same order in every run: runs side by side take
    // turns here.
    MachineLock seededPorts(QStringLiteral("listener-ports"));
    QVERIFY(seededPorts.lock());
    // Occupy the first port and every candidate the listener will try.
    std::vector<std::unique_ptr<QTcpServer>> blockers;
    auto block = [&](quint16 port) {
        auto server = std::make_unique<QTcpServer>();
        server->listen(QHostAddress::LocalHost, port);
        blockers.push_back(std::move(server));
    };
    block(3998);
    // A default-constructed minstd_rand over 4001..65535, drawn maxListenAttempts times,
    // reproduces the candidates the case expects the backend to try.
    std::minstd_rand generator;
    std::uniform_int_distribution<int> distribution(4001, 65535);
    for (int i = 0; i < ZELBackend::maxListenAttempts; ++i)
        block(quint16(distribution(generator)));

    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    backend->setFirstListenPort(3998);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    QVERIFY(exited.wait(30000));
    // Code 5 with the listener text, then the usual end. No program events come in between, since
    // none was started.
    QCOMPARE(log.events,
             QStringList({QStringLiteral("failed 5 Could not open the local listener"), "finished", "processExited"}));
    QVERIFY(!QFile::exists(m_run.record() + QStringLiteral(".args"))); // never started
}

void TestZELNXBackend::reports()
{
    auto backend = makeBackend("report");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    QSignalSpy listeningTcp(backend.get(), &ZELBackend::listeningOnTcpPort);
    QSignalSpy listeningUnix(backend.get(), &ZELBackend::listeningOnUnixSocket);
    QSignalSpy forwardTcp(backend.get(), &ZELBackend::forwardingRemoteConnectionsToTcpPort);
    QSignalSpy forwardUnix(backend.get(), &ZELBackend::forwardingRemoteConnectionsToUnixSocket);
    QSignalSpy forwardDisplay(backend.get(), &ZELBackend::forwardingRemoteConnectionsToDisplay);
    QSignalSpy output(backend.get(), &ZELBackend::standardOutput);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    // Lines whose target is malformed are ignored with the parse warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to parse port type: 'tcp'")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to parse port type: 'pipe'")));

    backend->start(m_run.tunnel->near);
    // Everything is checked after processExited, by which time every report line has been parsed.
    QVERIFY(exited.wait(30000));

    // Split over two writes, parsed once.
    QCOMPARE(listeningTcp.size(), 1);
    // Each signal carries the channel first, then the target: a port, a path, or a host and a
    // port.
    QCOMPARE(listeningTcp.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::Slave);
    QCOMPARE(listeningTcp.at(0).at(1).toUInt(), 46000u);
    QCOMPARE(listeningUnix.size(), 1);
    QCOMPARE(listeningUnix.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::HTTP);
    QCOMPARE(listeningUnix.at(0).at(1).toString(), QStringLiteral("/tmp/http.sock"));
    QCOMPARE(forwardUnix.size(), 1);
    QCOMPARE(forwardUnix.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::CUPS);
    QCOMPARE(forwardUnix.at(0).at(1).toString(), QStringLiteral("/tmp/cups.sock"));
    QCOMPARE(forwardTcp.size(), 1);
    QCOMPARE(forwardTcp.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::Unknown);
    // A channel name the parser does not know still gives a forward, with Unknown as its channel.
    QCOMPARE(forwardTcp.at(0).at(1).toString(), QStringLiteral("localhost"));
    QCOMPARE(forwardTcp.at(0).at(2).toUInt(), 4713u);
    QCOMPARE(forwardDisplay.size(), 1);
    QCOMPARE(forwardDisplay.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::X11);
    // The display forward carries an empty host and port 0.
    QCOMPARE(forwardDisplay.at(0).at(1).toString(), QString());
    QCOMPARE(forwardDisplay.at(0).at(2).toUInt(), 0u);
    QCOMPARE(output.size(), 1);
    // Only output that is not a report line reaches standardOutput, with its newline kept.
    QCOMPARE(output.at(0).at(0).toByteArray(), QByteArray("plain output\n"));
    // The connection events come from report lines and precede the end sequence; no failed is
    // among them.
    QCOMPARE(log.events, QStringList({"connectionEstablished", "connectionTerminated", "finished", "processExited"}));
}

void TestZELNXBackend::exitClassification_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("events");

    const QString fixture = fixtureProgram(QStringLiteral("displayprogram"));
    QTest::newRow("normal exit") << QByteArray("exit:0") << fixture << QStringList{"finished", "processExited"};
    // "failed 0" with the exit code marks any non-zero exit. Code 12 is listed to show it is
    // treated the same as 3.
    QTest::newRow("failure code") << QByteArray("exit:3") << fixture
                                  << QStringList{"failed 0 Process exited with code 3", "finished", "processExited"};
    QTest::newRow("exit 12 is a failure for nxproxy")
        << QByteArray("exit:12") << fixture
        << QStringList{"failed 0 Process exited with code 12", "finished", "processExited"};
    // This mode ends with code 2 and the linking error text instead of the plain exit code.
    QTest::newRow("missing library") << QByteArray("missing-library") << fixture
                                     << QStringList{"failed 2 Linking error detected", "finished", "processExited"};
    // nxproxy ends with 0 after a failed negotiation: its reported errors make it a failure.
    QTest::newRow("negotiation refused, exit 0")
        << QByteArray("refused") << fixture
        << QStringList{"connectionTerminated",
                       "failed 0 NX session failed: The remote NX proxy closed the connection. Wrong version or "
                       "invalid session authentication cookie.",
                       "finished", "processExited"};
    // A normal logout gives established and terminated, then the end with no failure.
    QTest::newRow("session ended normally")
        << QByteArray("logout") << fixture
        << QStringList{"connectionEstablished", "connectionTerminated", "finished", "processExited"};
    // A path that does not exist gives code 5, the same code as a listener that never binds; in
    // both cases no program ran.
    QTest::newRow("program missing") << QByteArray("exit:0") << m_run.scratchPath(QStringLiteral("no-such-nxproxy"))
                                     << QStringList{"failed 5 Proxy process failed to start", "finished",
                                                    "processExited"};
}

void TestZELNXBackend::exitClassification()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, program);
    QFETCH(QStringList, events);

    auto backend = makeBackend(mode);
    // Set in every row; all rows but the missing program use the fixture path.
    backend->setNxproxyBinary(program);
    ZELConnectionParameters params;
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events, events);
    // The end sequence also ends the tunnel.
    QCOMPARE(m_run.tunnel->near->state(), QAbstractSocket::UnconnectedState);
}

// nxproxy gives up on a remote proxy that sent nothing for its no-data limit, and ends with 0:
// a failure, and one of the network.
void TestZELNXBackend::silentMachine()
{
    auto backend = makeBackend("silent");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    // False before any run, so the later true comes from this session's end.
    QVERIFY(!backend->programLostPeer());
    backend->start(m_run.tunnel->near);
    QVERIFY(exited.wait(30000));
    QVERIFY(log.events.contains(
        QStringLiteral("failed 0 NX session failed: No data received from remote proxy within 120 seconds.")));
    QVERIFY(backend->programLostPeer());

    // A program that ends normally has not lost its peer.
    QVERIFY(m_run.begin());
    qputenv("ZEL_FIXTURE_MODE", "logout");
    QSignalSpy exitedAgain(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    QVERIFY(exitedAgain.wait(30000));
    // The flag reflects the latest run; it is not kept from the earlier silent one.
    QVERIFY(!backend->programLostPeer());
}

void TestZELNXBackend::bannerLoggedAsOneLine()
{
    // Static because qInstallMessageHandler takes a plain function pointer, so the lambda cannot
    // capture. Cleared in case the case runs more than once.
    static QStringList messages;
    messages.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        messages << message;
        // Each message still reaches the previous handler, so QtTest handles it as usual.
        previous(type, context, message);
    });
    auto backend = makeBackend("logout");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    QSignalSpy listening(backend.get(), &ZELBackend::listeningOnTcpPort);
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    const bool ended = exited.wait(30000);
    // Restored before any QVERIFY can return early, so a failure does not leave this handler
    // installed.
    qInstallMessageHandler(previous);
    QVERIFY(ended);

    const QStringList banner = messages.filter(QStringLiteral("banner"));
    // The banner becomes a single line: its first line plus a count of the lines left out.
    QCOMPARE(banner,
             QStringList{QStringLiteral("NXproxy banner: NXPROXY - Version 3.5.99.26 (2 more lines not logged)")});
    QVERIFY(messages.filter(QStringLiteral("Copyright")).isEmpty());
    QVERIFY(messages.filter(QStringLiteral("All rights reserved")).isEmpty());
    // Report lines, before and after the banner, are still logged and parsed.
    QVERIFY(messages.contains(
        QStringLiteral("Proxy ERR Line: Loop: WARNING! Overriding remote NX port '0' with new value '1'.")));
    QVERIFY(messages.contains(QStringLiteral("Proxy ERR Line: Info: Established X server connection.")));
    // Report parsing goes on around the banner: the listening report still gives exactly one
    // signal.
    QCOMPARE(listening.size(), 1);
}

void TestZELNXBackend::crashEndsOnce_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("programMissing");
    QTest::addColumn<bool>("stopAtStart");
    QTest::addColumn<QStringList>("events");
    // The log line of the program's own exit, when it comes after the end; empty when there is none.
    QTest::addColumn<QString>("laterExit");

    // A crash used to end the session twice: once for the process error and once more for the
    // exit that follows it, each with failed(), finished() and processExited().
    QTest::newRow("crash") << QByteArray("crash") << false << false
                           << QStringList{"failed 3 Proxy process crashed", "finished", "processExited"}
                           << QStringLiteral("NXproxy exited with code 9");
    // A non-zero exit with no crash ends once through the exit path, with no later exit line to
    // wait for.
    QTest::newRow("exit code failure") << QByteArray(
        "exit:3") << false << false << QStringList{"failed 0 Process exited with code 3", "finished", "processExited"}
                                       << QString();
    // Uses programMissing, so the fixture never runs and no later exit can follow.
    QTest::newRow("start failure") << QByteArray("exit:0") << true << false
                                   << QStringList{"failed 5 Proxy process failed to start", "finished", "processExited"}
                                   << QString();
    // stop() twice, straight after start() and before the X server step is done. The second call
    // adds nothing, and no failure is reported.
    QTest::newRow("stop during start, twice")
        << QByteArray("exit:0") << false << true << QStringList{"finished", "processExited"} << QString();
}

void TestZELNXBackend::crashEndsOnce()
{
    QFETCH(QByteArray, mode);
    QFETCH(bool, programMissing);
    QFETCH(bool, stopAtStart);
    QFETCH(QStringList, events);
    QFETCH(QString, laterExit);

    // Collects log messages so the case can wait for the program's own exit line that comes after
    // the crash.
    MessageLog messages;
    auto backend = makeBackend(mode);
    if (programMissing)
        backend->setNxproxyBinary(m_run.scratchPath(QStringLiteral("no-such-nxproxy")));
    ZELConnectionParameters params;
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    // A fresh backend is Idle; start() moves it synchronously to StartingXServer.
    QCOMPARE(backend->state(), ZELBackend::Idle);
    backend->start(m_run.tunnel->near);
    if (stopAtStart) {
        QCOMPARE(backend->state(), ZELBackend::StartingXServer);
        backend->stop();
        backend->stop();
        // Stopping lasts from stop() until the event loop delivers the end.
        QCOMPARE(backend->state(), ZELBackend::Stopping);
        QVERIFY(log.events.isEmpty()); // the end comes from the event loop
    }
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events, events);
    // Ended is reached by the time processExited is seen.
    QCOMPARE(backend->state(), ZELBackend::Ended);

    // Whatever was still on its way (the program's own exit after its crash, a queued end) has
    // been handled: nothing more comes.
    if (!laterExit.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(messages.contains(laterExit), 30000);
    // Delivers all posted events and runs the loop once, so anything queued after the end has had
    // its chance to emit.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(log.events, events);
    // One processExited, even though a crash is followed by the program's own exit.
    QCOMPARE(exited.size(), 1);
    if (stopAtStart)
        QVERIFY(!QFile::exists(m_run.record() + QStringLiteral(".args"))); // never started

    // Stopping an ended session ends nothing more.
    backend->stop();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(log.events, events);
}

void TestZELNXBackend::destructionEmitsNothing()
{
    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QVERIFY(!startAndReadArguments(*backend).isEmpty());
    // Waits until the program runs as a child, so the destruction below ends a live process.
    QTRY_COMPARE_WITH_TIMEOUT(backend->state(), ZELBackend::StartingProgram, 30000);
    // Destruction ends the session without any signal. Flushing the queued events afterwards shows
    // that none was posted either.
    backend.reset();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY2(log.events.isEmpty(), qPrintable(log.events.join(QLatin1String(", "))));
}

void TestZELNXBackend::stopWhileRunningIsNoFailure()
{
    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    QVERIFY(!startAndReadArguments(*backend).isEmpty());
    // Called while the program runs: the end gives finished and processExited and no failed,
    // although the program is ended from outside.
    backend->stop();
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events, QStringList({"finished", "processExited"}));
}

void TestZELNXBackend::xServerFailureAlone_data()
{
    QTest::addColumn<bool>("xquartz");
    QTest::newRow("XQuartz not installed") << true;
    QTest::newRow("session display without a socket") << false;
}

void TestZELNXBackend::xServerFailureAlone()
{
    QFETCH(bool, xquartz);
    QTemporaryDir emptyRoot;
    auto backend = makeBackend("wait");
    // An empty root, in which the macOS profile finds no server binary.
    XServerProfile profile = XServerProfile::macOS();
    profile.root = emptyRoot.path();
    QString error = QStringLiteral("XQuartz not installed");
    if (!xquartz) {
        const int number = freeDisplayNumber();
        QVERIFY(number > 0);
        qputenv("DISPLAY", QStringLiteral(":%1").arg(number).toUtf8());
        profile = XServerProfile::linuxSession();
        // A short limit keeps the case quick; the expected text carries it, e.g. ":42" with 200
        // ms.
        profile.waitLimitMs = 200;
        error = QStringLiteral("The X display ':%1' did not accept connections within 200 ms").arg(number);
    }
    backend->launcher()->setProfile(profile);
    SignalLog log(backend.get());
    QSignalSpy failed(backend.get(), &ZELBackend::failed);
    backend->start(m_run.tunnel->near);
    // In both rows the X server failure gives only failed, with code 7; finished and processExited
    // do not follow.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
    // Put back so later cases see the shared display again.
    qputenv("DISPLAY", m_run.x.name().toUtf8());
    const QStringList expected{QStringLiteral("failed 7 ") + error};
    QCOMPARE(log.events, expected);
    // Unlike an end of the program, which closes the tunnel, an X server failure leaves it
    // connected.
    QCOMPARE(m_run.tunnel->near->state(), QAbstractSocket::ConnectedState);
    // That was the session's end: stopping it afterwards ends nothing more.
    QCOMPARE(backend->state(), ZELBackend::Ended);
    backend->stop();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(log.events, expected);
}

void TestZELNXBackend::forwardingAndAccounting()
{
    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    backend->setParameters(&params);
    QSignalSpy increments(backend.get(), &ZELBackend::totalTrafficIncrement);
    QSignalSpy statistics(backend.get(), &ZELBackend::statisticsUpdated);
    QSignalSpy states(backend.get(), &ZELBackend::stateChanged);
    // listenerPort gives 0 on a malformed argument, which the next check rejects.
    const quint16 port = listenerPort(startAndReadArguments(*backend));
    QVERIFY(port > 4000);

    QTcpSocket program;
    QSignalSpy started(backend.get(), &ZELBackend::started);
    program.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(started.wait(30000));

    // In is what flows from the tunnel to the program, out the other way, so the totals are 16 and
    // 15.
    m_run.tunnel->far.write("from the machine"); // 16 bytes in
    program.write("to the machine!"); // 15 bytes out
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(16), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(m_run.tunnel->far.bytesAvailable(), qint64(15), 30000);

    QCOMPARE(backend->statistics().totalIn, qint64(16));
    QCOMPARE(backend->statistics().totalOut, qint64(15));
    QCOMPARE(backend->bytesRead(), qint64(15)); // program to tunnel
    QCOMPARE(backend->bytesWritten(), qint64(16)); // tunnel to program
    // However the transfers were split into increments, their sum must match the totals.
    qint64 in = 0, out = 0;
    for (const QList<QVariant> &increment : qAsConst(increments)) {
        in += increment.at(0).toLongLong();
        out += increment.at(1).toLongLong();
    }
    QCOMPARE(in, qint64(16));
    QCOMPARE(out, qint64(15));
    // Each increment comes with one statistics update, so the two spies count the same.
    QCOMPARE(statistics.size(), increments.size());
    const auto last = statistics.last().at(0).value<ZELBackend::Statistics>();
    QCOMPARE(last.totalIn, qint64(16));
    QCOMPARE(last.totalOut, qint64(15));

    // addStat keeps per-channel counts.
    QSignalSpy channel(backend.get(), &ZELBackend::channelStatIncrement);
    // Two calls on one channel add up: in 3 + 1 = 4 and out 4 + 1 = 5, with one
    // channelStatIncrement per call.
    backend->addStat(ZELBackend::CUPS, 3, 4);
    backend->addStat(ZELBackend::CUPS, 1, 1);
    QCOMPARE(backend->statistics().channels.value(ZELBackend::CUPS).in, qint64(4));
    QCOMPARE(backend->statistics().channels.value(ZELBackend::CUPS).out, qint64(5));
    QCOMPARE(channel.size(), 2);
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->stop();
    // stop() clears the byte count at once, before the end is delivered.
    QCOMPARE(backend->bytesRead(), qint64(0));
    QVERIFY(exited.wait(30000));
    QList<ZELBackend::State> passed;
    for (const QList<QVariant> &change : qAsConst(states))
        passed << change.at(0).value<ZELBackend::State>();
    // Each state appears once, in order; Idle is absent because it is the state the backend starts
    // in, with no change signal.
    QCOMPARE(passed,
             (QList<ZELBackend::State>{ZELBackend::StartingXServer, ZELBackend::StartingProgram, ZELBackend::Running,
                                       ZELBackend::Stopping, ZELBackend::Ended}));
}

void TestZELNXBackend::parameterOwnership()
{
    // The backend borrows the caller's set: nxproxy gets what the set holds when it starts.
    auto backend = makeBackend("wait");
    auto callerSet = std::make_unique<ZELConnectionParameters>();
    callerSet->setNxproxy_extra_args(QStringLiteral("given"));
    backend->setParameters(callerSet.get());
    // getParameters returns the caller's own pointer.
    QCOMPARE(backend->getParameters(), callerSet.get());
    callerSet->setNxproxy_extra_args(QStringLiteral("changed later"));
    QStringList arguments = startAndReadArguments(*backend);
    // "changed later" shows the arguments are built from the set at start, not from what it held
    // when it was handed over.
    QCOMPARE(
        arguments.mid(0, 3),
        QStringList({"-S", QStringLiteral("slave=%1").arg(backend->slavePort()), QStringLiteral("changed later")}));
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->stop();
    QVERIFY(exited.wait(30000));
    QCOMPARE(callerSet->nxproxy_extra_args(), QStringLiteral("changed later")); // never written to

    // A borrowed set that goes away is no longer read: the next start uses the defaults.
    callerSet.reset();
    // parameters() gives null once the set is destroyed, so the next start falls back to the
    // defaults instead of reading it.
    QCOMPARE(backend->parameters(), nullptr);
    // Clears the records for the second start with the same backend.
    QVERIFY(m_run.begin());
    QTest::ignoreMessage(QtWarningMsg, "No connection parameters set, using the defaults");
    arguments = startAndReadArguments(*backend);
    QCOMPARE(arguments.mid(0, 2), QStringList({"-S", QStringLiteral("slave=%1").arg(backend->slavePort())}));
    // Three arguments: -S, slave=PORT and the listener. The defaults add no printing, audio or
    // extra arguments.
    QCOMPARE(arguments.size(), 3);
    backend->stop();
}

void TestZELNXBackend::defaultsWithoutAnySet()
{
    auto backend = makeBackend("wait");
    QTest::ignoreMessage(QtWarningMsg, "No connection parameters set, using the defaults");
    const QStringList arguments = startAndReadArguments(*backend);
    QCOMPARE(arguments.size(), 3);
    QCOMPARE(arguments.mid(0, 2), QStringList({"-S", QStringLiteral("slave=%1").arg(backend->slavePort())}));
    // After a start without any set, getParameters returns a non-null set of defaults.
    QVERIFY(backend->getParameters() != nullptr);
    backend->stop();
}

QTEST_GUILESS_MAIN(TestZELNXBackend)
#include "tst_zelnxbackend.moc"
