#include "../slave/logcapture.h"
#include "../slave/slavepeer.h"
#include "temphome.h"

#include "audio/connectaudio.h"
#include "audio/pulseaudio.h"
#include "slave/zelslaveclient.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QtEndian>
#include <QtMath>
#include <QtTest>

#include <csignal>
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

private:
    void startUserDaemon();
    static quint16 freePort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }
    static QByteArray toneWav()
    {
        const int rate = 44100;
        QByteArray samples;
        for (int i = 0; i < rate; ++i) {
            const qint16 v = qint16(12000 * qSin(2 * M_PI * 440 * i / rate));
            samples.append(reinterpret_cast<const char *>(&v), 2);
        }
        QByteArray wav("RIFF");
        auto u32 = [&wav](quint32 v) {
            const quint32 le = qToLittleEndian(v);
            wav.append(reinterpret_cast<const char *>(&le), 4);
        };
        auto u16 = [&wav](quint16 v) {
            const quint16 le = qToLittleEndian(v);
            wav.append(reinterpret_cast<const char *>(&le), 2);
        };
        u32(36 + samples.size());
        wav += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        wav += "data";
        u32(samples.size());
        return wav + samples;
    }

    bool startSessionBus();

    TempHome *m_home = nullptr;
    QProcess *m_userDaemon = nullptr;
    QProcess *m_sessionBus = nullptr;
};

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
        m_userDaemon->terminate();
        if (!m_userDaemon->waitForFinished(5000))
            m_userDaemon->kill();
        m_userDaemon->waitForFinished(5000);
        delete m_userDaemon;
        m_userDaemon = nullptr;
    }
    if (m_sessionBus) {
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
    m_sessionBus->start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QByteArray address;
    const bool announced = QTest::qWaitFor(
        [&] {
            address += m_sessionBus->readAllStandardOutput();
            return address.contains('\n') || m_sessionBus->state() == QProcess::NotRunning;
        },
        20000);
    if (!announced || !address.contains('\n'))
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.trimmed());
    return true;
}

void TestConnectAudio::startUserDaemon()
{
    const QString script = m_home->path() + QStringLiteral("/user.pa");
    QFile f(script);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("load-module module-native-protocol-unix\n"
            "load-module module-null-sink sink_name=speakers\n"
            "set-default-sink speakers\n");
    f.close();
    m_userDaemon = new QProcess;
    m_userDaemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_userDaemon->start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--daemonize=no"), QStringLiteral("--log-level=error")});
    const QString native = m_home->runtimeDir() + QStringLiteral("/pulse/native");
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
        QVERIFY(query.readAllStandardOutput().contains("boolean true"));
    }

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    const quint16 audioPort = freePort();
    auto *client = new ZELSlaveClient(peer.port(), QStringLiteral("key"));
    QSignalSpy succeeded(client, &ZELSlaveClient::commandSuccessful);
    QSignalSpy failed(client, &ZELSlaveClient::commandFailed);
    client->connectCompressedAudio(audioPort);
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
    QVERIFY(QDir(privateDir).entryList({QStringLiteral("pulseaudio-*.pa")}, QDir::Files).size() == 1);
    QVERIFY(command->privateDaemon()->version().majorVersion() > 0);

    // What the machine plays into the session's port comes out of the user's speakers.
    const QString userServer = QStringLiteral("unix:") + m_home->runtimeDir() + QStringLiteral("/pulse/native");
    QProcess recorder;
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
    delete client;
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
    command.reset();
    QVERIFY(privateDir.isEmpty() || !QFileInfo::exists(privateDir));
    if (daemon > 0)
        QCOMPARE(::kill(pid_t(daemon), 0), -1);
}

QTEST_GUILESS_MAIN(TestConnectAudio)
#include "tst_connectaudio.moc"
