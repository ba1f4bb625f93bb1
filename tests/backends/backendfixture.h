#pragma once

#include "backends/xserverlauncher.h"
#include "backends/zelbackend.h"
#include "backends/zelnxbackend.h"
#include "endprocess.h"
#include "machinekit.h"
#include "socketpair.h"
#include "temphome.h"

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <random>
#include <type_traits>

// Path of a fixture program of the backend tests.
inline QString fixtureProgram(const QString &name)
{
    return QStringLiteral(ZEL_SOURCE_DIR "/tests/backends/fixtures/") + name;
}

// A file's lines without the final newline; an empty list when it cannot be read.
inline QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

/*
 * Something that answers on an X display's TCP port, so the launcher sees a server there: a
 * listener on a system-chosen loopback port, which is display "port - 6000".
 */
struct FakeXDisplay
{
    QTcpServer server;

    bool open() { return server.listen(QHostAddress::LocalHost, 0) && server.serverPort() > 6000; }
    int number() const { return server.serverPort() - 6000; }
    QString name() const { return QStringLiteral("127.0.0.1:%1").arg(number()); }
};

// Records a backend's signals in order, as short texts.
class SignalLog : public QObject
{
public:
    QStringList events;

    explicit SignalLog(ZELBackend *backend)
    {
        connect(backend, &ZELBackend::started, this, [this] { events << QStringLiteral("started"); });
        connect(backend, &ZELBackend::connectionEstablished, this,
                [this] { events << QStringLiteral("connectionEstablished"); });
        connect(backend, &ZELBackend::connectionTerminated, this,
                [this] { events << QStringLiteral("connectionTerminated"); });
        connect(backend, &ZELBackend::failed, this, [this](ZELBackend::BackendError error, const QString &text) {
            events << QStringLiteral("failed %1 %2").arg(int(error)).arg(text);
        });
        connect(backend, &ZELBackend::finished, this, [this] { events << QStringLiteral("finished"); });
        connect(backend, &ZELBackend::processExited, this, [this] { events << QStringLiteral("processExited"); });
    }

    bool has(const QString &event) const { return events.contains(event); }
};

// Collects the log messages of the test process while it lives (one at a time), so that a test
// can wait for a log line that shows an event was handled.
class MessageLog
{
public:
    MessageLog() { s_previous = qInstallMessageHandler(&MessageLog::handler); }
    ~MessageLog()
    {
        qInstallMessageHandler(s_previous);
        s_messages.clear();
    }
    bool contains(const QString &text) const { return !s_messages.filter(text).isEmpty(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_messages << message;
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_messages;
};

// A loopback port at or below the listener offset that is free now, searched downwards from "from".
inline quint16 freeLowPort(quint16 from)
{
    for (quint16 candidate = from; candidate > 3000; --candidate) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, candidate))
            return candidate;
    }
    return 0;
}

// The first port of the listener's seeded sequence of candidates that is free now.
inline quint16 firstFreeSeededPort()
{
    std::minstd_rand generator;
    std::uniform_int_distribution<int> distribution(4001, 65535);
    for (int i = 0; i < 100; ++i) {
        const quint16 candidate = quint16(distribution(generator));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, candidate))
            return candidate;
    }
    return 0;
}

// Ends the programs a test started on the machine's side.
inline void endProcesses(std::initializer_list<QProcess *> processes)
{
    for (QProcess *process : processes)
        endProcess(*process, 10000, 10000);
}

/*
 * What the backend tests with the fixture display program share: their own HOME, a stand-in X
 * display named by "DISPLAY", a record file per test function for the program's arguments and
 * environment, and a tunnel whose far end the test holds.
 */
class FixtureBackendRun
{
public:
    FakeXDisplay x;
    std::unique_ptr<SocketPair> tunnel;

    // For initTestCase().
    bool setUp()
    {
        m_home = std::make_unique<TempHome>();
        if (!m_home->isValid() || !x.open())
            return false;
        // The stand-in display offers no untrusted access; these tests are about everything else.
        ZELNXBackend::setAllowTrustedX(true);
        qputenv("DISPLAY", x.name().toUtf8());
        return true;
    }

    // For init(): a fresh record and tunnel.
    bool begin()
    {
        newRecord();
        tunnel = std::make_unique<SocketPair>();
        return tunnel->open();
    }

    // For cleanup().
    void end() { tunnel.reset(); }

    // Points the fixture program at a fresh record, for a second start within one test.
    void newRecord()
    {
        m_record = m_dir.filePath(QStringLiteral("run%1").arg(++m_run));
        qputenv("ZEL_FIXTURE_RECORD", m_record.toUtf8());
    }

    QString record() const { return m_record; }
    QString scratchPath(const QString &name) const { return m_dir.filePath(name); }
    QStringList recordedEnvironment() const { return readLines(m_record + QStringLiteral(".env")); }

    // A backend of the given type that runs the fixture program in "mode" against "DISPLAY".
    template<class Backend>
    std::unique_ptr<Backend> makeBackend(const QByteArray &mode)
    {
        qputenv("ZEL_FIXTURE_MODE", mode);
        auto backend = std::make_unique<Backend>();
        backend->setProgramPath(fixtureProgram(QStringLiteral("displayprogram")));
        backend->launcher()->setProfile(XServerProfile::linuxSession());
        if constexpr (std::is_base_of_v<ZELNXBackend, Backend>)
            backend->setXauthBinary(fixtureProgram(QStringLiteral("xauth-nosecurity")));
        return backend;
    }

    // Starts the backend over the tunnel and returns the arguments the program was started with
    // (empty when it never started).
    QStringList startAndReadArguments(ZELBackend &backend)
    {
        backend.start(tunnel->near);
        const QString file = m_record + QStringLiteral(".args");
        if (!QTest::qWaitFor([&] { return QFile::exists(file); }, 30000))
            return {};
        return readLines(file);
    }

private:
    std::unique_ptr<TempHome> m_home;
    QTemporaryDir m_dir;
    QString m_record;
    int m_run = 0;
};

// The base of the test classes that run the fixture display program: their initTestCase(), init()
// and cleanup() set up the run and renew its record and tunnel for every test function.
class FixtureBackendTest : public QObject
{
    Q_OBJECT
protected:
    FixtureBackendRun m_run;

private slots:
    void initTestCase() { QVERIFY(m_run.setUp()); }
    void init() { QVERIFY(m_run.begin()); }
    void cleanup() { m_run.end(); }
};
