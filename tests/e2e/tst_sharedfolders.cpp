// Shared folders in a whole NX session: the built program against the demo broker's NX machine,
// whose slave handler runs OpenSSH's sftp over each shared folder's slave connection.
#include "demobrokerprocess.h"
#include "privatedisplay.h"
#include "temphome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Machines end with their session here: no grace for a reconnect.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo-share-Pa55" } ],
  "machines": [ { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" } ],
  "reconnect_grace_s": 0
})";

// Gives an empty array when the file cannot be opened, so a missing file and an empty one read the
// same; later checks rely on that.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only if the file opens and every byte is written; a short write counts as a failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The directory the machine's handler works in for a folder (named as the handler names it).
QString workDirFor(const QString &work, const QString &folder)
{
    // Each byte of the UTF-8 path that is not an ASCII letter, digit, '.' or '-' becomes '_', the
    // slashes included, so "/h/Shared Docs" maps to "_h_Shared_Docs". A non-ASCII character turns
    // into one '_' per byte.
    QByteArray name;
    for (const char c : folder.toUtf8())
        name += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return work + QLatin1Char('/') + QString::fromUtf8(name);
}

} // namespace

class tst_SharedFolders : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void machineWorksInTheSharedFolders();

private:
    // Both members are created with the test object, before initTestCase runs, and removed with
    // it.
    TempHome m_home;
    // Holds the machine's side: the file to upload, the sftp batch and the handler's work
    // directory.
    QTemporaryDir m_machine;
};

void tst_SharedFolders::initTestCase()
{
    // Processes the client leaves behind are re-parented to this test, so the process checks at
    // the end can still see them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QVERIFY(m_home.isValid());
    // A QSKIP in initTestCase skips the whole test when any of these programs is missing.
    for (const char *program : {"/usr/lib/openssh/sftp-server", "/usr/bin/bwrap", "/usr/bin/sftp"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program))));
    }
}

void tst_SharedFolders::machineWorksInTheSharedFolders()
{
    const QString home = m_home.path();
    const QString docs = home + QStringLiteral("/Shared Docs");
    const QString music = home + QStringLiteral("/music");
    QVERIFY(QDir().mkpath(docs));
    QVERIFY(QDir().mkpath(music));
    // Big enough that both directions of the slave channel carry many packets.
    QByteArray report("quarterly numbers\n\x00\x01\xfe", 21);
    for (int i = 0; report.size() < 3 * 1024 * 1024; ++i)
        report += QByteArray::number(i * 7919) + ' ';
    QVERIFY(writeFile(docs + QStringLiteral("/report.txt"), report));
    // The same name with different content in each folder, so each got.txt shows which folder
    // served it.
    QVERIFY(writeFile(music + QStringLiteral("/report.txt"), "la la la\n"));
    // Lies in the home directory outside both shared folders; the batch tries to reach it through
    // "../".
    QVERIFY(writeFile(home + QStringLiteral("/secret.txt"), "not shared\n"));

    const QString upload = m_machine.filePath(QStringLiteral("upload.txt"));
    QByteArray uploaded("from the machine\n");
    for (int i = 0; uploaded.size() < 2 * 1024 * 1024; ++i)
        uploaded += QByteArray::number(i * 104729) + '\n';
    QVERIFY(writeFile(upload, uploaded));
    const QString batch = m_machine.filePath(QStringLiteral("batch"));
    // In an sftp batch a leading '-' lets a command fail without ending the batch. The two escape
    // attempts can therefore fail while the status stays 0.
    QVERIFY(writeFile(batch,
                      "pwd\nls -1\nget report.txt got.txt\nput " + upload.toUtf8()
                          + " from-machine.txt\n-get /etc/passwd passwd.txt\n-get ../secret.txt secret.txt\n"));
    const QString work = m_machine.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));
    // The machine's side inherits these through the broker and its nxproxy.
    qputenv("ZEL_DEMO_SFTP_BATCH", batch.toLocal8Bit());
    qputenv("ZEL_DEMO_SFTP_WORK", work.toLocal8Bit());

    DemoBrokerProcess broker(kConfig);
    QVERIFY(broker.start());
    PrivateDisplay screen;
    QVERIFY(screen.start());
    // Writes the accepted-certificate entry for the broker's host and port as a one-element array,
    // so the client does not stop on the self-signed certificate.
    QSettings settings(m_home.settingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("SSL/AcceptedCertificates/size"), 1);
    settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/hash"), broker.certificateSha1());
    settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/port"), broker.port());
    settings.sync();

    QStringList environment = m_home.environment();
    // Drops any inherited DISPLAY, QT_QPA_PLATFORM and ZEL_ variables, the two just set included,
    // so only the values appended below reach the client.
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const QString &v) {
                                         return v.startsWith(QLatin1String("DISPLAY="))
                                             || v.startsWith(QLatin1String("QT_QPA_PLATFORM="))
                                             || v.startsWith(QLatin1String("ZEL_"));
                                     }),
                      environment.end());
    environment << QStringLiteral("DISPLAY=") + screen.display() << QStringLiteral("QT_QPA_PLATFORM=offscreen")
                << QStringLiteral("ZEL_SHARED_FOLDERS=") + docs + QLatin1Char(':') + music;

    TestChildProcess client;
    QByteArray out;
    QByteArray err;
    // The lambdas capture locals by reference. That is sound only because client is destroyed in
    // this same scope.
    connect(&client, &QProcess::readyReadStandardOutput, this, [&] { out += client.readAllStandardOutput(); });
    connect(&client, &QProcess::readyReadStandardError, this, [&] { err += client.readAllStandardError(); });
    client.setEnvironment(environment);
    client.start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"),
                 {QStringLiteral("--connect-to-vm"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                  QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--username"),
                  QStringLiteral("demo"), QStringLiteral("--password"), QStringLiteral("demo-share-Pa55"),
                  QStringLiteral("--vm-id"), QStringLiteral("1"), QStringLiteral("--vm-protocol"),
                  QStringLiteral("nx")});
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("VM connection established."), 90000);

    for (const QString &folder : {docs, music}) {
        const QString dir = workDirFor(work, folder);
        // status.txt is the sign that the handler's batch for this folder has ended. On a timeout
        // the slave log becomes the failure message.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/status.txt")),
                                  qPrintable(QString::fromLocal8Bit(broker.slaveLog())), 90000);
        const QString transcript = QString::fromUtf8(readFile(dir + QStringLiteral("/transcript.txt")));
        QCOMPARE(readFile(dir + QStringLiteral("/status.txt")), QByteArray("0\n"));
        QVERIFY2(transcript.contains(QStringLiteral("Remote working directory: ") + folder), qPrintable(transcript));
        QVERIFY2(transcript.contains(QStringLiteral("\nreport.txt\n")), qPrintable(transcript));
        // The upload must land in the user's real folder, not in the machine's work directory.
        QVERIFY(readFile(folder + QStringLiteral("/from-machine.txt")) == uploaded);
        QVERIFY(!QFile::exists(dir + QStringLiteral("/secret.txt")));
        // A missing passwd.txt reads as empty and passes; only a copy of the host's file fails.
        const QByteArray passwd = readFile(dir + QStringLiteral("/passwd.txt"));
        QVERIFY(passwd != readFile(QStringLiteral("/etc/passwd")));
        QVERIFY(!passwd.contains("daemon:"));
    }
    // A byte-for-byte match, so the NUL and 0xfe bytes crossed the channel unchanged.
    QCOMPARE(readFile(workDirFor(work, docs) + QStringLiteral("/got.txt")), report);
    QCOMPARE(readFile(workDirFor(work, music) + QStringLiteral("/got.txt")), QByteArray("la la la\n"));
    // The session itself goes on.
    QCOMPARE(client.state(), QProcess::Running);
    QVERIFY2(!err.contains("PANIC"), err.constData());
    QVERIFY2(!broker.output().contains("PANIC"), broker.output().right(3000).constData());
    QVERIFY(broker.slaveLog().contains("request PUT /shares/"));

    // Closing the desktop ends the program as usual.
    for (qint64 pid : liveChildrenNamed(client.processId(), {QStringLiteral("nxproxy")}))
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    QSignalSpy ended(&client, &QProcess::finished);
    // finished may have fired before the spy existed; the state check covers that case.
    QVERIFY(client.state() == QProcess::NotRunning || ended.wait(60000));
    QVERIFY2(client.exitCode() == 0, err.constData());
    // With no reconnect grace, the broker's machine processes end together with the session.
    QTRY_VERIFY_WITH_TIMEOUT(broker.liveChildren().isEmpty(), 30000);
}

QTEST_GUILESS_MAIN(tst_SharedFolders)
#include "tst_sharedfolders.moc"
