// The leak scan that ends every test run: the fixtures' secrets list, what TempHome keeps, and the
// scanning program, shown to find a planted secret (and to stay quiet about it) and to pass a
// clean tree.
#include "temphome.h"
#include "testoutput.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class tst_SecretScan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void plantedSecretIsFound_data();
    void plantedSecretIsFound();
    void cleanTreePasses();
    void tempHomeKeepsWhatProgramsWrote();

private:
    struct Scan
    {
        int status = -1;
        QByteArray out;
    };
    Scan scan();

    QTemporaryDir m_root;
};

void tst_SecretScan::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY(QFile::exists(QStringLiteral(ZEL_BIN_DIR "/zel-secretscan")));
    // This test's own secrets and outputs go to a folder of its own, not to the run's.
    qputenv("ZEL_TEST_OUTPUT_DIR", m_root.path().toLocal8Bit());
}

void tst_SecretScan::init()
{
    QDir(m_root.path()).removeRecursively();
    QDir().mkpath(m_root.path());
}

tst_SecretScan::Scan tst_SecretScan::scan()
{
    QProcess process;
    process.start(QStringLiteral(ZEL_BIN_DIR "/zel-secretscan"), {TestOutput::secretsFile(), m_root.path()});
    Scan result;
    if (!process.waitForFinished(60000))
        return result;
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    return result;
}

void tst_SecretScan::plantedSecretIsFound_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("written"); // how it appears in the log

    QTest::newRow("as is") << QByteArray("Planted-Pa55word") << QByteArray("Planted-Pa55word");
    QTest::newRow("inside a line") << QByteArray("9f2c41d07be3a5e8") << QByteArray("key=9f2c41d07be3a5e8;");
    QTest::newRow("percent-encoded in a link") << QByteArray("p@ss w:rd!") << QByteArray("p%40ss%20w%3Ard%21");
}

void tst_SecretScan::plantedSecretIsFound()
{
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, written);
    TestOutput::registerSecret(QStringLiteral("password"), secret);
    TestOutput::keep(QStringLiteral("home/logs/zel.log"),
                     "2026-01-01T00:00:00.000 DEBUG  [a.cpp:1] harmless\n2026-01-01T00:00:00.001 DEBUG  [a.cpp:2] "
                         + written + "\n");

    const Scan result = scan();
    QCOMPARE(result.status, 1);
    const QByteArray file = (TestOutput::directory() + QStringLiteral("/home/logs/zel.log")).toLocal8Bit();
    QVERIFY2(result.out.contains("LEAK: " + file + ":2: password from tst_secretscan"), result.out.constData());
    // The report names the place, never the secret.
    QVERIFY2(!result.out.contains(secret) && !result.out.contains(written), result.out.constData());
}

void tst_SecretScan::cleanTreePasses()
{
    TestOutput::registerSecret(QStringLiteral("token"), "tok-3f9a7c1e");
    TestOutput::registerSecret(QStringLiteral("token"), "short"); // too short to look for: not listed
    TestOutput::keep(QStringLiteral("out/stdout.txt"), "[{\"id\":1}]\nshort\n");
    const Scan result = scan();
    QCOMPARE(result.status, 0);
    QVERIFY2(result.out.endsWith("1 secrets looked for in 1 files: 0 found\n"), result.out.constData());
}

void tst_SecretScan::tempHomeKeepsWhatProgramsWrote()
{
    const QByteArray secret = "Kept-home-secret-77";
    TestOutput::registerSecret(QStringLiteral("slave key"), secret);
    QString homeName;
    {
        TempHome home;
        QVERIFY(home.isValid());
        homeName = QFileInfo(home.path()).fileName();
        QDir().mkpath(QFileInfo(home.logFile()).path());
        QFile log(home.logFile());
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("leaked " + secret + "\n");
        log.close();
        // The settings file is a store of secrets by design: kept out of the scan.
        QDir().mkpath(QFileInfo(home.settingsFile()).path());
        QFile settings(home.settingsFile());
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[Connection]\ntoken=" + secret + "\n");
    }
    const QString kept = TestOutput::directory() + QLatin1Char('/') + homeName;
    QVERIFY(QFile::exists(kept + QStringLiteral("/.local/share/zel-client-qt/logs/zel.log")));
    QVERIFY(!QFile::exists(kept + QStringLiteral("/.config/Telmor/ZEL_Client.ini")));
    const Scan result = scan();
    QCOMPARE(result.status, 1);
    QVERIFY2(
        result.out.contains("LEAK: " + kept.toLocal8Bit() + "/.local/share/zel-client-qt/logs/zel.log:1: slave key"),
        result.out.constData());
    QVERIFY2(result.out.endsWith(": 1 found\n"), result.out.constData());
}

QTEST_GUILESS_MAIN(tst_SecretScan)
#include "tst_secretscan.moc"
