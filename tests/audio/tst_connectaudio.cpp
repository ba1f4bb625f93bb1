#include "../slave/logcapture.h"
#include "../slave/slavepeer.h"
#include "endprocess.h"
#include "machinekit.h"
#include "otheruser.h"
#include "temphome.h"

#include "audio/audiorelay.h"
#include "audio/connectaudio.h"
#include "audio/pulseaudio.h"
#include "slave/zelslaveclient.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtEndian>
#include <QtMath>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

// Compressed audio with real PulseAudio daemons: a stand-in for the user's own daemon (its own
// runtime directory, a null sink whose monitor shows what reaches the speakers) and the private
// daemon that the command starts.
class TestConnectAudio : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void soundReachesTheUsersDaemon_data();
    void soundReachesTheUsersDaemon();
    void daemonThatCannotBeUsed_data();
    void daemonThatCannotBeUsed();
    void otherUserIsRefused_data();
    void otherUserIsRefused();
    void sessionChannelLoadsNoModule_data();
    void sessionChannelLoadsNoModule();
    void microphone_data();
    void microphone();
    void startThatCannotServe_data();
    void startThatCannotServe();
    void stopEndsTheDaemonAndRemovesItsDirectory();

private:
    // Result of runProgram(): finished is false when the program was killed after the timeout,
    // exitCode is -1 unless it exited normally, and output holds stdout and stderr merged.
    struct Outcome
    {
        bool finished = false;
        int exitCode = -1;
        QByteArray output;
    };

    // The user's daemon; without sinks it has nowhere to put the session's sound.
    void startUserDaemon(bool withSinks = true);
    // A started command with a relay of its own on a free port; null (and a failed test) otherwise.
    std::unique_ptr<ConnectAudio> startSession(bool microphone);
    // Runs a program to its end while the event loop serves the relay.
    static Outcome runProgram(const QStringList &command, bool asOtherUser);
    static QString tonePath(const TempHome &home);
    // Loudest sample in a raw mono s16le stream from parec once `bytes` arrived (or it ended).
    static int loudestRecorded(const QStringList &parecArguments, int bytes, const std::function<void()> &whileWaiting);
    static quint16 freePort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }
    // One second of a 440 Hz sine at amplitude 12000: 44100 little-endian 16-bit samples, 88200
    // bytes. Recordings count as sound only above 1000, far below that peak.
    static QByteArray toneWav()
    {
        const int rate = 44100;
        QByteArray samples;
        for (int i = 0; i < rate; ++i) {
            const qint16 v = qToLittleEndian(qint16(12000 * qSin(2 * M_PI * 440 * i / rate)));
            samples.append(reinterpret_cast<const char *>(&v), 2);
        }
        return monoWav(samples, rate);
    }

    bool startSessionBus();

    // The members below are owned by the test and released in cleanup(), which runs after every
    // test function and data row.
    TempHome *m_home = nullptr;
    QProcess *m_userDaemon = nullptr;
    QProcess *m_sessionBus = nullptr;
};

// A QSKIP here skips every test in the class when one of the three programs is missing.
void TestConnectAudio::initTestCase()
{
    for (const char *program : {"/usr/bin/pulseaudio", "/usr/bin/paplay", "/usr/bin/parec"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program))));
    }
}

void TestConnectAudio::cleanup()
{
    if (m_userDaemon) {
        endProcess(*m_userDaemon);
        delete m_userDaemon;
        m_userDaemon = nullptr;
    }
    if (m_sessionBus) {
        // The address is removed from the environment before the bus is killed, so nothing started
        // later finds a bus that is gone.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        m_sessionBus->kill();
        m_sessionBus->waitForFinished(5000);
        delete m_sessionBus;
        m_sessionBus = nullptr;
    }
    delete m_home;
    m_home = nullptr;
}

// A session bus of the test's own, made the one every daemon started from here finds.
bool TestConnectAudio::startSessionBus()
{
    m_sessionBus = new QProcess;
    m_sessionBus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --print-address=1 makes dbus-daemon write its address on standard output, which the loop
    // below reads up to the first newline.
    m_sessionBus->start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QByteArray address;
    // The wait ends on a full line or when the bus process exits. An exit without a line is
    // reported as failure by the check that follows.
    const bool announced = QTest::qWaitFor(
        [&] {
            address += m_sessionBus->readAllStandardOutput();
            return address.contains('\n') || m_sessionBus->state() == QProcess::NotRunning;
        },
        20000);
    if (!announced || !address.contains('\n'))
        return false;
    // Exported into the test's own environment so that the daemons it starts afterwards inherit
    // this bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.trimmed());
    return true;
}

void TestConnectAudio::startUserDaemon(bool withSinks)
{
    const QString script = m_home->path() + QStringLiteral("/user.pa");
    QFile f(script);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A second null sink stands for the microphone: its monitor is the user's default source.
    f.write("load-module module-native-protocol-unix\n");
    if (withSinks) {
        f.write("load-module module-null-sink sink_name=speakers\n"
                "load-module module-null-sink sink_name=mic\n"
                "set-default-sink speakers\n"
                "set-default-source mic.monitor\n");
    }
    f.close();
    m_userDaemon = new QProcess;
    m_userDaemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -n skips the default script so only user.pa is loaded. --exit-idle-time=-1 keeps the daemon
    // running while no client is connected.
    m_userDaemon->start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--daemonize=no"), QStringLiteral("--log-level=error")});
    const QString native = m_home->runtimeDir() + QStringLiteral("/pulse/native");
    // Both the native socket and the pid file must appear before the daemon counts as up. A
    // failure here returns only from this helper.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(native), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_home->runtimeDir() + QStringLiteral("/pulse/pid")), 20000);
}

void TestConnectAudio::soundReachesTheUsersDaemon_data()
{
    QTest::addColumn<bool>("sessionBus");
    QTest::newRow("no session bus") << false;
    // As on a desktop: the user's daemon owns PulseAudio's name on the session bus.
    QTest::newRow("user's daemon on the session bus") << true;
}

// Goes through ZELSlaveClient the way a session does. It checks the private directory and daemon,
// plays a tone into the session's port until the user's speakers carry it, and then ends the
// private daemon with a signal to see the command clean up.
void TestConnectAudio::soundReachesTheUsersDaemon()
{
    QFETCH(bool, sessionBus);
    m_home = new TempHome;
    QVERIFY(m_home->isValid());
    if (sessionBus) {
        if (!QFileInfo(QStringLiteral("/usr/bin/dbus-daemon")).isExecutable())
            QSKIP("dbus-daemon is not installed");
        QVERIFY(startSessionBus());
    }
    startUserDaemon();
    if (QTest::currentTestFailed())
        return;
    if (sessionBus) {
        QProcess query;
        QSignalSpy answered(&query, &QProcess::finished);
        query.start(QStringLiteral("dbus-send"),
                    {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                     QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:org.PulseAudio1")});
        QVERIFY(answered.wait(20000));
        // dbus-send prints "boolean true" when the name has an owner, which proves the user's
        // daemon claimed PulseAudio's bus name.
        QVERIFY(query.readAllStandardOutput().contains("boolean true"));
    }

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    const quint16 audioPort = freePort();
    // Released on every way out, so that a failed check leaves no daemon behind.
    const auto client = std::make_unique<ZELSlaveClient>(peer.port(), QStringLiteral("key"));
    QSignalSpy succeeded(client.get(), &ZELSlaveClient::commandSuccessful);
    QSignalSpy failed(client.get(), &ZELSlaveClient::commandFailed);
    client->connectCompressedAudio(audioPort);
    // Waits for either outcome, so a failure is reported with the captured log instead of as a
    // bare timeout.
    QTRY_VERIFY_WITH_TIMEOUT(succeeded.count() + failed.count() > 0, 40000);
    QVERIFY2(failed.isEmpty(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // The audio command sends nothing on the slave connection.
    QCOMPARE(peer.requests().size(), 0);

    auto *command = qobject_cast<ConnectAudio *>(client->command());
    QVERIFY(command);
    const QString privateDir = command->privateDirectory();
    QVERIFY(!privateDir.isEmpty());
    // Only the user can reach the private directory.
    QCOMPARE(QFileInfo(privateDir).permissions() & 0x0077, QFileDevice::Permissions(0));
    QVERIFY(QFileInfo(privateDir).permissions().testFlag(QFileDevice::ExeOwner));
    // Exactly one generated script is expected in the private directory.
    QVERIFY(QDir(privateDir).entryList({QStringLiteral("pulseaudio-*.pa")}, QDir::Files).size() == 1);
    QVERIFY(command->privateDaemon()->version().majorVersion() > 0);

    // What the machine plays into the session's port comes out of the user's speakers.
    const QString userServer = QStringLiteral("unix:") + m_home->runtimeDir() + QStringLiteral("/pulse/native");
    QProcess recorder;
    // Records the monitor of the user's "speakers" sink as mono 16-bit at 44100 Hz, the same
    // format the loop below decodes.
    recorder.start(QStringLiteral("parec"),
                   {QStringLiteral("--server=") + userServer, QStringLiteral("-d"), QStringLiteral("speakers.monitor"),
                    QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                    QStringLiteral("--rate=44100")});
    QVERIFY(recorder.waitForStarted());
    const QString tone = m_home->path() + QStringLiteral("/tone.wav");
    {
        QFile f(tone);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(toneWav());
    }
    QProcess player;
    player.start(QStringLiteral("paplay"),
                 {QStringLiteral("--server=tcp:127.0.0.1:%1").arg(audioPort), QStringLiteral("--volume=65536"), tone});
    int loudest = 0;
    QByteArray pending;
    // Decodes every complete sample read so far and keeps a trailing odd byte for the next round.
    // For example, 5 pending bytes give two samples and 1 byte left over. The tone is played again
    // whenever paplay has ended and nothing above 1000 has been heard yet.
    auto soundArrived = [&] {
        pending += recorder.readAllStandardOutput();
        for (int i = 0; i + 1 < pending.size(); i += 2) {
            const qint16 s = qFromLittleEndian<qint16>(reinterpret_cast<const uchar *>(pending.constData() + i));
            loudest = qMax(loudest, qAbs(int(s)));
        }
        pending = pending.right(pending.size() % 2);
        if (player.state() == QProcess::NotRunning && loudest <= 1000)
            player.start(
                QStringLiteral("paplay"),
                {QStringLiteral("--server=tcp:127.0.0.1:%1").arg(audioPort), QStringLiteral("--volume=65536"), tone});
        return loudest > 1000;
    };
    QTRY_VERIFY_WITH_TIMEOUT(soundArrived(), 30000);
    recorder.kill();
    recorder.waitForFinished();
    player.kill();
    player.waitForFinished();

    // Ending the session ends the private daemon and removes its directory.
    QSignalSpy stopped(command->privateDaemon(), &PulseAudio::stopped);
    const qint64 daemon = command->privateDaemon()->daemonPid();
    QVERIFY(daemon > 0);
    QVERIFY(QFileInfo::exists(privateDir));
    ::kill(pid_t(daemon), SIGTERM);
    QVERIFY(stopped.wait(20000));
    QTRY_VERIFY(!QFileInfo::exists(privateDir));
}

void TestConnectAudio::daemonThatCannotBeUsed_data()
{
    QTest::addColumn<bool>("userDaemon");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("user daemon not running") << false << QString() << "Failed to find PulseAudio directory";
    QTest::newRow("pulseaudio missing") << true << "/nonexistent/pulseaudio"
                                        << "Process error 0";
    QTest::newRow("pulseaudio crashes") << true << "/bin/false"
                                        << "ended before it was set up";
}

// Each row makes the private daemon unusable in a different way and expects one commandFailed, no
// success, the generic error line and the row's own line. Releasing the command must then leave no
// directory or process behind.
void TestConnectAudio::daemonThatCannotBeUsed()
{
    QFETCH(bool, userDaemon);
    QFETCH(QString, program);
    QFETCH(QString, logLine);

    m_home = new TempHome;
    QVERIFY(m_home->isValid());
    if (userDaemon)
        startUserDaemon();
    if (QTest::currentTestFailed())
        return;

    LogCapture log;
    auto command = std::make_unique<ConnectAudio>(freePort());
    if (program == QLatin1String("SILENT")) {
        // A daemon that starts and never reports anything.
        program = m_home->path() + QStringLiteral("/silent-pulseaudio");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec sleep 600\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        command->setStartTimeoutMs(2000);
    }
    if (!program.isEmpty())
        command->privateDaemon()->setZelPulseaudioPath(program);
    // The spies are made before run(), so a failure reported during run() itself is counted.
    QSignalSpy failed(command.get(), &ZELSlaveCommand::commandFailed);
    QSignalSpy succeeded(command.get(), &ZELSlaveCommand::commandSuccessful);
    command->run();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 40000);
    QCOMPARE(succeeded.count(), 0);
    QVERIFY2(log.contains(QStringLiteral("Pulseaudio returned an error: ")), qPrintable(log.lines().join('\n')));
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Released like the session releases it: nothing of the private daemon stays behind.
    const QString privateDir = command->privateDirectory();
    const qint64 daemon = command->privateDaemon()->daemonPid();
    // Releasing the command is what must clean up, so the values are read first.
    command.reset();
    QVERIFY(privateDir.isEmpty() || !QFileInfo::exists(privateDir));
    // kill() with signal 0 sends nothing and returns -1 when there is no process with that pid to
    // signal.
    if (daemon > 0)
        QCOMPARE(::kill(pid_t(daemon), 0), -1);
}

TestConnectAudio::Outcome TestConnectAudio::runProgram(const QStringList &command, bool asOtherUser)
{
    // The returned output holds stderr as well, so failure messages can be printed with the check.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No cookie or client configuration of the test's user: the peer brings nothing of it.
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    environment.remove(QStringLiteral("PULSE_COOKIE"));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    process.setProcessEnvironment(environment);
    QSignalSpy finished(&process, &QProcess::finished);
    if (asOtherUser)
        process.start(OtherUser::program(), OtherUser::arguments(command));
    else
        process.start(command.first(), command.mid(1));
    Outcome outcome;
    // The isEmpty() check covers a finished signal that was already recorded before wait() began.
    outcome.finished = finished.wait(30000) || !finished.isEmpty();
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A program that crashed, or one killed after the timeout, reports -1 rather than a leftover
    // exit code.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.output = process.readAll();
    return outcome;
}

QString TestConnectAudio::tonePath(const TempHome &home)
{
    // The tone file is written only once per home and reused afterwards.
    const QString tone = home.path() + QStringLiteral("/tone.wav");
    if (!QFileInfo::exists(tone)) {
        QFile f(tone);
        if (f.open(QIODevice::WriteOnly))
            f.write(toneWav());
    }
    return tone;
}

// parec always gets the raw mono s16le 44100 Hz format appended. whileWaiting runs on every poll,
// so the caller can keep a player going. The result is -1 when fewer than `bytes` arrived before
// parec ended or 60 seconds passed.
int TestConnectAudio::loudestRecorded(const QStringList &parecArguments, int bytes,
                                      const std::function<void()> &whileWaiting)
{
    QProcess recorder;
    recorder.start(QStringLiteral("parec"),
                   parecArguments
                       + QStringList{QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                     QStringLiteral("--channels=1"), QStringLiteral("--rate=44100")});
    QByteArray recorded;
    (void)QTest::qWaitFor(
        [&] {
            whileWaiting();
            recorded += recorder.readAllStandardOutput();
            return recorded.size() >= bytes || recorder.state() == QProcess::NotRunning;
        },
        60000);
    recorder.kill();
    recorder.waitForFinished(5000);
    if (recorded.size() < bytes)
        return -1;
    int loudest = 0;
    for (int i = 0; i + 1 < recorded.size(); i += 2) {
        const qint16 sample = qFromLittleEndian<qint16>(reinterpret_cast<const uchar *>(recorded.constData() + i));
        loudest = qMax(loudest, qAbs(int(sample)));
    }
    return loudest;
}

// Uses qWaitFor instead of a QTRY macro so that it can return null on failure. The caller's
// QVERIFY then fails the test. m_home is set here, so cleanup() still removes the home.
std::unique_ptr<ConnectAudio> TestConnectAudio::startSession(bool microphone)
{
    m_home = new TempHome;
    if (!m_home->isValid())
        return nullptr;
    startUserDaemon();
    if (QTest::currentTestFailed())
        return nullptr;
    auto command = std::make_unique<ConnectAudio>(freePort());
    command->setMicrophone(microphone);
    QSignalSpy succeeded(command.get(), &ZELSlaveCommand::commandSuccessful);
    QSignalSpy failed(command.get(), &ZELSlaveCommand::commandFailed);
    command->run();
    if (!QTest::qWaitFor([&] { return succeeded.count() + failed.count() > 0; }, 40000) || !failed.isEmpty()) {
        qWarning("The session's sound did not start");
        return nullptr;
    }
    return command;
}

void TestConnectAudio::otherUserIsRefused_data()
{
    // "server" holds placeholders: PORT becomes the session's sound port and DIR the private
    // directory. "refusedByRelay" is true only for the TCP rows, which go through the relay.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("request");
    QTest::addColumn<bool>("refusedByRelay");
    QTest::newRow("list through the sound port")
        << "tcp:127.0.0.1:PORT" << QStringList{"list", "short", "modules"} << true;
    QTest::newRow("load a module through the sound port")
        << "tcp:127.0.0.1:PORT" << QStringList{"load-module", "module-null-sink", "sink_name=intruder"} << true;
    QTest::newRow("the sound port on ::1") << "tcp6:[::1]:PORT" << QStringList{"list", "short", "modules"} << true;
    QTest::newRow("the daemon's socket in the private directory")
        << "unix:DIR/sound" << QStringList{"list", "short", "modules"} << false;
}

// Another local user reaches neither the session's sound port nor the private daemon's socket.
void TestConnectAudio::otherUserIsRefused()
{
    QFETCH(QString, server);
    QFETCH(QStringList, request);
    QFETCH(bool, refusedByRelay);
    QString why;
    // The test needs a second local account to run pactl as. When none is available, the reason is
    // shown with the skip.
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    // A temporary server on ::1 port 0 probes for IPv6 loopback before the ::1 row runs.
    if (server.startsWith(QLatin1String("tcp6:")) && !QTcpServer().listen(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback here");
    LogCapture log;
    std::unique_ptr<ConnectAudio> command = startSession(false);
    QVERIFY(command);
    server.replace(QLatin1String("PORT"), QString::number(command->audioPort()));
    server.replace(QLatin1String("DIR"), command->privateDirectory());
    // The module list from the daemon's control command is the snapshot compared after the
    // attempt.
    const QString modulesBefore = command->privateDaemon()->sendCommand(QStringLiteral("list-modules"));
    QSignalSpy refused(command->relay(), &AudioRelay::connectionRefused);

    const Outcome outcome =
        runProgram(QStringList{QStringLiteral("pactl"), QStringLiteral("--server=") + server} + request, true);
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.exitCode != 0, outcome.output.constData());
    // Through the Unix socket the refusal does not come from the relay, so only the exit code and
    // the module list are checked for that row.
    if (refusedByRelay) {
        QCOMPARE(refused.count(), 1);
        QVERIFY2(log.contains(QStringLiteral("Refused a sound connection from")), qPrintable(log.lines().join('\n')));
    }
    // The daemon is as it was, and still serves the session.
    QCOMPARE(command->privateDaemon()->sendCommand(QStringLiteral("list-modules")), modulesBefore);
    // Run as the test's own user, the same port must still answer and list a sink whose name
    // contains "ZEL".
    const Outcome own =
        runProgram({QStringLiteral("pactl"), QStringLiteral("--server=tcp:127.0.0.1:%1").arg(command->audioPort()),
                    QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")},
                   false);
    QVERIFY2(own.exitCode == 0 && own.output.contains("ZEL"), own.output.constData());
}

void TestConnectAudio::sessionChannelLoadsNoModule_data()
{
    QTest::addColumn<QStringList>("request");
    QTest::newRow("a sink of its choosing") << QStringList{"load-module", "module-null-sink", "sink_name=planted"};
    QTest::newRow("a tunnel that records the user's microphone")
        << QStringList{"load-module", "module-tunnel-source-new", "server=unix:USER", "source=@DEFAULT_SOURCE@"};
    QTest::newRow("a plugin sink") << QStringList{"load-module", "module-ladspa-sink", "sink_name=evil",
                                                  "plugin=/nonexistent/evil.so", "label=evil"};
}

// What the machine sends through the session's channel cannot make the daemon load code.
void TestConnectAudio::sessionChannelLoadsNoModule()
{
    QFETCH(QStringList, request);
    LogCapture log;
    std::unique_ptr<ConnectAudio> command = startSession(false);
    QVERIFY(command);
    // USER in a row becomes the path of the user's daemon native socket, so the tunnel row points
    // at the real user daemon.
    request.replaceInStrings(QStringLiteral("USER"), m_home->runtimeDir() + QStringLiteral("/pulse/native"));
    const QString modulesBefore = command->privateDaemon()->sendCommand(QStringLiteral("list-modules"));

    const Outcome outcome = runProgram(
        QStringList{QStringLiteral("pactl"), QStringLiteral("--server=tcp:127.0.0.1:%1").arg(command->audioPort())}
            + request,
        false);
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.exitCode != 0, outcome.output.constData());
    QCOMPARE(command->privateDaemon()->sendCommand(QStringLiteral("list-modules")), modulesBefore);
    // Nor can the session's own control socket.
    command->privateDaemon()->sendCommand(QStringLiteral("load-module module-null-sink sink_name=controlled"));
    QCOMPARE(command->privateDaemon()->sendCommand(QStringLiteral("list-modules")), modulesBefore);
}

void TestConnectAudio::microphone_data()
{
    QTest::addColumn<bool>("microphone");
    QTest::newRow("microphone off: nothing to record") << false;
    QTest::newRow("microphone on: the user's microphone") << true;
}

// The machine records the user's microphone only when the microphone is on.
void TestConnectAudio::microphone()
{
    QFETCH(bool, microphone);
    std::unique_ptr<ConnectAudio> command = startSession(microphone);
    QVERIFY(command);
    const QString channel = QStringLiteral("--server=tcp:127.0.0.1:%1").arg(command->audioPort());

    // `pactl list short sources` prints one tab-separated line per source with the name in the
    // second field. Monitor sources are left out, so with the microphone on exactly zel_microphone
    // remains and with it off nothing does.
    const Outcome sources = runProgram(
        {QStringLiteral("pactl"), channel, QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")},
        false);
    QVERIFY2(sources.exitCode == 0, sources.output.constData());
    QStringList recordable;
    for (const QByteArray &line : sources.output.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() > 1 && !fields.at(1).endsWith(".monitor"))
            recordable << QString::fromUtf8(fields.at(1));
    }
    QCOMPARE(recordable, microphone ? QStringList{QStringLiteral("zel_microphone")} : QStringList());

    // The user speaks into the microphone; the machine records the default source of its channel.
    const QString userServer =
        QStringLiteral("--server=unix:") + m_home->runtimeDir() + QStringLiteral("/pulse/native");
    const QString tone = tonePath(*m_home);
    QProcess speaker;
    // Keeps playing the tone into the user's "mic" null sink, whose monitor startUserDaemon() made
    // the user's default source.
    auto keepSpeaking = [&] {
        if (speaker.state() == QProcess::NotRunning)
            speaker.start(QStringLiteral("paplay"), {userServer, QStringLiteral("--device=mic"), tone});
    };
    // Two seconds of what the machine hears.
    const int loudest = loudestRecorded({channel}, 2 * 2 * 44100, keepSpeaking);
    speaker.kill();
    speaker.waitForFinished(5000);
    // -1 would mean that too little audio arrived for either verdict.
    QVERIFY(loudest >= 0);
    if (microphone)
        QVERIFY2(loudest > 1000, qPrintable(QString::number(loudest)));
    else
        QVERIFY2(loudest <= 1000, qPrintable(QString::number(loudest)));
}

void TestConnectAudio::startThatCannotServe_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("sound port taken on 127.0.0.1") << "ipv4"
                                                   << "Cannot listen for the session's sound";
    QTest::newRow("sound port taken on ::1") << "ipv6"
                                             << "Cannot listen for the session's sound";
    // The tunnel to a daemon without sinks fails while it is being set up or after its sink was
    // seen; either way the step fails.
    QTest::newRow("the user's daemon takes no sound") << "no sinks"
                                                      << "did not come up|could not be set up: Sink ZEL does not exist";
}

// A sound server that cannot serve the session is reported as failed, never as set up.
void TestConnectAudio::startThatCannotServe()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, logLine);
    m_home = new TempHome;
    QVERIFY(m_home->isValid());
    startUserDaemon(obstacle != QLatin1String("no sinks"));
    if (QTest::currentTestFailed())
        return;

    // For the port rows the squatter listens on port 0 and its chosen port is handed to the
    // command. For "no sinks" the port stays 0.
    QTcpServer squatter;
    quint16 port = 0;
    if (obstacle == QLatin1String("ipv4")) {
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        port = squatter.serverPort();
    } else if (obstacle == QLatin1String("ipv6")) {
        if (!squatter.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
        port = squatter.serverPort();
    }
    LogCapture log;
    auto command = std::make_unique<ConnectAudio>(port);
    command->setStartTimeoutMs(5000);
    QSignalSpy failed(command.get(), &ZELSlaveCommand::commandFailed);
    QSignalSpy succeeded(command.get(), &ZELSlaveCommand::commandSuccessful);
    command->run();
    // Waits for the first outcome of either kind, then requires it to be a failure and exactly
    // one.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count() + succeeded.count(), 1, 40000);
    QCOMPARE(succeeded.count(), 0);
    QCOMPARE(failed.count(), 1);
    const QString lines = log.lines().join(QLatin1Char('\n'));
    QVERIFY2(lines.contains(QRegularExpression(logLine)), qPrintable(lines));
    const QString privateDir = command->privateDirectory();
    command.reset();
    // The directory may never have been created, so an empty path also passes.
    QVERIFY(privateDir.isEmpty() || !QFileInfo::exists(privateDir));
}

// Stopping the command (as a session's end does) ends the daemon and removes its directory at
// once, without waiting for the command to be released.
void TestConnectAudio::stopEndsTheDaemonAndRemovesItsDirectory()
{
    std::unique_ptr<ConnectAudio> command = startSession(false);
    QVERIFY(command);
    const QString privateDir = command->privateDirectory();
    const qint64 daemon = command->privateDaemon()->daemonPid();
    QVERIFY(QFileInfo::exists(privateDir));
    QVERIFY(daemon > 0);
    QSignalSpy failed(command.get(), &ZELSlaveCommand::commandFailed);
    // Checked immediately after stop() returns, with no waiting, so stop() must end the daemon and
    // remove the directory before it returns.
    command->stop();
    QVERIFY(!QFileInfo::exists(privateDir));
    QCOMPARE(::kill(pid_t(daemon), 0), -1);
    // Stopping is not a failure, so no commandFailed may be emitted.
    QCOMPARE(failed.count(), 0);
    // The port no longer leads anywhere.
    const Outcome outcome =
        runProgram({QStringLiteral("pactl"), QStringLiteral("--server=tcp:127.0.0.1:%1").arg(command->audioPort()),
                    QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")},
                   false);
    // With the daemon gone, pactl through the command's port must fail.
    QVERIFY(outcome.exitCode != 0);
}

QTEST_GUILESS_MAIN(TestConnectAudio)
#include "tst_connectaudio.moc"
