#include "backendfixture.h"
#include "backends/pathtools.h"
#include "backends/untrustedxrelay.h"
#include "backends/zelnxbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "waituntil.h"
#include "xvfbdisplay.h"

#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

/*
 * How the NX backend prepares a real X display for the machine: nxproxy (the fixture program,
 * which records its environment) is pointed at a relay that lets clients in only as untrusted
 * ones, and only for this user; a display without the SECURITY extension ends the connection
 * unless the settings allow trusted access.
 */
class TestUntrustedDisplay : public FixtureBackendTest
{
    Q_OBJECT
private slots:
    void relayForThisUserOnly();
    void displayWithoutSecurity_data();
    void displayWithoutSecurity();
    void setupRequestRewritten_data();
    void setupRequestRewritten();

private:
    // The exit code of a client of "display" run as the given user (empty: this one); -1 when it
    // did not end. The event loop keeps serving the relay meanwhile.
    int runClient(const QString &display, const QStringList &asUser = {});
    QString recordedValue(const QString &variable) const;
};

int TestUntrustedDisplay::runClient(const QString &display, const QStringList &asUser)
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    // No cookie at all: whatever lets the client in is the relay's doing.
    environment.insert(QStringLiteral("XAUTHORITY"), QStringLiteral("/dev/null"));
    client.setProcessEnvironment(environment);
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    QStringList command = asUser;
    command << QStringLiteral("xwininfo") << QStringLiteral("-root");
    client.start(command.takeFirst(), command);
    if (!waitUntil([&] { return client.state() == QProcess::NotRunning; }, 60000))
        return -1;
    return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
}

QString TestUntrustedDisplay::recordedValue(const QString &variable) const
{
    const QString prefix = variable + QLatin1Char('=');
    for (const QString &line : m_run.recordedEnvironment()) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return {};
}

void TestUntrustedDisplay::relayForThisUserOnly()
{
    XvfbDisplay x;
    QVERIFY(x.start());
    qputenv("DISPLAY", x.name().toUtf8());
    auto backend = m_run.makeBackend<ZELNXBackend>("wait");
    backend->setXauthBinary(PathTools::findBin(QStringLiteral("xauth")));
    ZELConnectionParameters params;
    backend->setParameters(&params);
    QVERIFY(!m_run.startAndReadArguments(*backend).isEmpty());
    qputenv("DISPLAY", m_run.x.name().toUtf8());

    // nxproxy draws into the relay, with an authority file that holds only the untrusted cookie.
    const QString relay = recordedValue(QStringLiteral("DISPLAY"));
    QVERIFY(!relay.isEmpty());
    QVERIFY(relay != x.name());
    const QString authority = recordedValue(QStringLiteral("XAUTHORITY"));
    QCOMPARE(authority, backend->untrustedAuthority().file());
    QFile file(authority);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(UntrustedXAuthority::magicCookie(file.readAll()), backend->untrustedAuthority().cookie());

    // This user's client gets in through the relay without any cookie of its own.
    QCOMPARE(runClient(relay), 0);
    // Another local user does not.
    if (::getuid() != 0)
        QSKIP("needs root to run a client as a second user");
    const QStringList nobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                             QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
    QVERIFY(runClient(relay, nobody) != 0);

    // The session's end removes the private directory and closes the relay.
    backend->stop();
    QVERIFY(!QFileInfo::exists(QFileInfo(authority).path()));
    QVERIFY(runClient(relay) != 0);
}

void TestUntrustedDisplay::displayWithoutSecurity_data()
{
    QTest::addColumn<bool>("allowTrusted");
    QTest::newRow("refused") << false;
    QTest::newRow("allowed by the settings") << true;
}

void TestUntrustedDisplay::displayWithoutSecurity()
{
    QFETCH(bool, allowTrusted);
    XvfbDisplay x;
    x.setExtraArguments({QStringLiteral("-extension"), QStringLiteral("SECURITY")});
    QVERIFY(x.start());
    ZELNXBackend::setAllowTrustedX(allowTrusted);
    const auto restore = qScopeGuard([&] {
        ZELNXBackend::setAllowTrustedX(true);
        qputenv("DISPLAY", m_run.x.name().toUtf8());
    });
    qputenv("DISPLAY", x.name().toUtf8());

    auto backend = m_run.makeBackend<ZELNXBackend>("wait");
    backend->setXauthBinary(PathTools::findBin(QStringLiteral("xauth")));
    ZELConnectionParameters params;
    backend->setParameters(&params);
    SignalLog log(backend.get());
    if (allowTrusted) {
        // Today's way: nxproxy draws straight into the display.
        QVERIFY(!m_run.startAndReadArguments(*backend).isEmpty());
        QCOMPARE(recordedValue(QStringLiteral("DISPLAY")), x.name());
        QVERIFY(log.events.isEmpty());
        backend->stop();
        return;
    }
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events.size(), 3);
    QVERIFY2(log.events.at(0).startsWith(QStringLiteral("failed 7 The local X display cannot give the machine "
                                                        "untrusted access")),
             qPrintable(log.events.at(0)));
    QVERIFY(log.events.at(0).contains(QStringLiteral("Security extension")));
    QVERIFY(log.events.at(0).contains(QStringLiteral("Sharing/allow_trusted_x")));
    QCOMPARE(log.events.mid(1), QStringList({"finished", "processExited"}));
    // nxproxy never ran.
    QVERIFY(!QFile::exists(m_run.record() + QStringLiteral(".args")));
}

void TestUntrustedDisplay::setupRequestRewritten_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("consumed");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray cookie = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray name("MIT-MAGIC-COOKIE-1\0\0", 20);
    // Byte order, protocol 11.0, name and data lengths: the rewritten header names the cookie.
    const QByteArray littleOut = QByteArray::fromHex("6c000b000000120010000000") + name + cookie;
    const QByteArray bigOut = QByteArray::fromHex("4200000b0000001200100000") + name + cookie;

    // The machine's own cookie, followed by its first request, which is not part of the set-up.
    const QByteArray little =
        QByteArray::fromHex("6c000b000000120010000000") + name + QByteArray(16, '\x55') + QByteArray("REQ!");
    QTest::newRow("little-endian, cookie replaced") << little << 12 + 20 + 16 << littleOut;
    QTest::newRow("big-endian, none given") << QByteArray::fromHex("4200000b0000000000000000") << 12 << bigOut;
    // A name of odd length, padded to four bytes.
    QTest::newRow("odd name length") << QByteArray::fromHex("6c000b00000003000000000061626300") << 16 << littleOut;
    QTest::newRow("incomplete") << little.left(20) << 0 << QByteArray();
    QTest::newRow("not X") << QByteArray("GET / HTTP/1.1\r\n") << -1 << QByteArray();
}

void TestUntrustedDisplay::setupRequestRewritten()
{
    QFETCH(QByteArray, request);
    QFETCH(int, consumed);
    QFETCH(QByteArray, expected);
    int used = 0;
    const QByteArray out =
        UntrustedXRelay::rewriteSetup(request, QByteArray::fromHex("00112233445566778899aabbccddeeff"), used);
    QCOMPARE(used, consumed);
    QCOMPARE(out.toHex(), expected.toHex());
}

QTEST_GUILESS_MAIN(TestUntrustedDisplay)
#include "tst_untrusteddisplay.moc"
