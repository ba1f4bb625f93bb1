#include "logcapture.h"
#include "slavepeer.h"
#include "temphome.h"

#include "slave/childreaper.h"
#include "slave/slavesharefolderwithvm.h"
#include "slave/zelslaveclient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Folder sharing with the real sftp-server, confined by bubblewrap, against the demo machine's
// slave handler, which runs OpenSSH's sftp over the shared connection as the machine would.
class TestShareFolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void machineSeesOnlyTheSharedFolders();
    void folderThatCannotBeShared_data();
    void folderThatCannotBeShared();

private:
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
    // The handler's directory for a share, named after the folder as the handler names it.
    static QString workDirFor(const QString &work, const QString &folder)
    {
        QByteArray name;
        for (const char c : folder.toUtf8())
            name += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
        return work + QLatin1Char('/') + QString::fromUtf8(name);
    }

    TempHome m_home;
};

void TestShareFolder::initTestCase()
{
    QVERIFY(m_home.isValid());
    qRegisterMetaType<QProcess::ExitStatus>();
    for (const char *program : {"/usr/lib/openssh/sftp-server", "/usr/bin/bwrap", "/usr/bin/sftp"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program))));
    }
}

void TestShareFolder::machineSeesOnlyTheSharedFolders()
{
    LogCapture log;
    const QString home = m_home.path();
    const QString docs = home + QStringLiteral("/Shared Docs");
    const QString photos = home + QStringLiteral("/Fotos \u00e4");
    QVERIFY(QDir().mkpath(docs));
    QVERIFY(QDir().mkpath(photos));
    const QByteArray hello("hello from the user's disk\n\x01\x02\xff", 30);
    QVERIFY(writeFile(docs + QStringLiteral("/hello.txt"), hello));
    QVERIFY(writeFile(photos + QStringLiteral("/hello.txt"), "photo\n"));
    // Files beside the shares that the machine must never reach.
    QVERIFY(writeFile(home + QStringLiteral("/secret.txt"), "not shared\n"));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/.ssh")));
    QVERIFY(writeFile(home + QStringLiteral("/.ssh/id_test"), "private key\n"));

    QTemporaryDir machine;
    QVERIFY(machine.isValid());
    const QString upload = machine.filePath(QStringLiteral("upload.bin"));
    QVERIFY(writeFile(upload, "written by the machine\n"));
    const QString batch = machine.filePath(QStringLiteral("batch"));
    QVERIFY(writeFile(batch,
                      "pwd\n"
                      "ls -1\n"
                      "get hello.txt got.txt\n"
                      "put "
                          + upload.toUtf8()
                          + " from-machine.txt\n"
                            "-get /etc/passwd passwd.txt\n"
                            "-get ../secret.txt secret.txt\n"
                            "-get "
                          + home.toUtf8()
                          + "/.ssh/id_test id_test\n"
                            "-ls -1 ..\n"));
    const QString work = machine.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));

    SlavePeer peer;
    QVERIFY(peer.listen());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZEL_DEMO_SLAVE_KEY"), QStringLiteral("k3y"));
    environment.insert(QStringLiteral("ZEL_DEMO_SFTP_BATCH"), batch);
    environment.insert(QStringLiteral("ZEL_DEMO_SFTP_WORK"), work);
    environment.insert(QStringLiteral("ZEL_DEMO_SLAVE_LOG"), machine.filePath(QStringLiteral("slave.log")));
    peer.runHandler(environment);

    const QString cwd = QDir::currentPath();
    QSignalSpy reaped(ChildReaper::instance(), &ChildReaper::reaped);
    std::vector<std::unique_ptr<ZELSlaveClient>> clients;
    std::vector<std::unique_ptr<QSignalSpy>> successes;
    std::vector<std::unique_ptr<QSignalSpy>> finishes;
    for (const QString &folder : {docs, photos}) {
        clients.emplace_back(new ZELSlaveClient(peer.port(), QStringLiteral("k3y")));
        successes.emplace_back(new QSignalSpy(clients.back().get(), &ZELSlaveClient::commandSuccessful));
        finishes.emplace_back(new QSignalSpy(clients.back().get(), &ZELSlaveClient::finished));
        clients.back()->shareFolderWithVM(folder);
    }
    QTRY_COMPARE(successes[0]->count(), 1);
    QTRY_COMPARE(successes[1]->count(), 1);
    QCOMPARE(QDir::currentPath(), cwd);

    // A program watched by QProcess still reports its end while the shares run.
    QProcess display;
    QSignalSpy displayEnded(&display, &QProcess::finished);
    display.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 7")});
    QVERIFY(displayEnded.wait());
    QCOMPARE(display.exitCode(), 7);

    // Each machine-side sftp session ends with its batch; then the servers end and are reaped.
    for (const QString &folder : {docs, photos}) {
        const QString dir = workDirFor(work, folder);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/status.txt")), 60000);
        const QString transcript = QString::fromUtf8(readFile(dir + QStringLiteral("/transcript.txt")));
        QCOMPARE(readFile(dir + QStringLiteral("/status.txt")), QByteArray("0\n"));
        QVERIFY2(transcript.contains(QStringLiteral("Remote working directory: ") + folder), qPrintable(transcript));
        QVERIFY2(transcript.contains(QStringLiteral("hello.txt")), qPrintable(transcript));
        QCOMPARE(readFile(folder + QStringLiteral("/from-machine.txt")), QByteArray("written by the machine\n"));
        // Outside the folder the machine finds nothing of the user's.
        QVERIFY(!QFile::exists(dir + QStringLiteral("/secret.txt")));
        QVERIFY(!QFile::exists(dir + QStringLiteral("/id_test")));
        const QByteArray passwd = readFile(dir + QStringLiteral("/passwd.txt"));
        QVERIFY(passwd != readFile(QStringLiteral("/etc/passwd")));
        QVERIFY(!passwd.contains("daemon:"));
    }
    QCOMPARE(readFile(workDirFor(work, docs) + QStringLiteral("/got.txt")), hello);
    QCOMPARE(readFile(workDirFor(work, photos) + QStringLiteral("/got.txt")), QByteArray("photo\n"));

    QTRY_COMPARE_WITH_TIMEOUT(reaped.count(), 2, 30000);
    QSet<qint64> servers;
    for (const auto &client : clients)
        servers.insert(qobject_cast<SlaveShareFolderWithVM *>(client->command())->serverPid());
    QCOMPARE(servers, QSet<qint64>({reaped.at(0).at(0).toLongLong(), reaped.at(1).at(0).toLongLong()}));
    QVERIFY(ChildReaper::instance()->watched().isEmpty());
    QVERIFY(log.contains(QStringLiteral("Reaped sftp-server child process")));
    // A successful share keeps its client until the session ends.
    QCOMPARE(finishes[0]->count(), 0);
    QCOMPARE(finishes[1]->count(), 0);
    QCOMPARE(QDir::currentPath(), cwd);
}

void TestShareFolder::folderThatCannotBeShared_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("vanished") << QStringLiteral("/nonexistent/zel/vanished") << "the folder does not exist";
    QTest::newRow("a file, not a folder") << QStringLiteral("FILE") << "the folder does not exist";
}

void TestShareFolder::folderThatCannotBeShared()
{
    QFETCH(QString, folder);
    QFETCH(QString, logLine);
    if (folder == QLatin1String("FILE")) {
        folder = m_home.path() + QStringLiteral("/plain-file");
        QVERIFY(writeFile(folder, "x"));
    }

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    peer.answerWith("HTTP/1.1 101 Switching Protocols\r\nUpgrade: zel:sftp/1.0\r\n\r\n");
    ZELSlaveClient client(peer.port(), QStringLiteral("k"));
    QSignalSpy failed(&client, &ZELSlaveClient::commandFailed);
    QSignalSpy finished(&client, &ZELSlaveClient::finished);
    client.shareFolderWithVM(folder);
    QVERIFY(finished.wait());
    QCOMPARE(failed.count(), 1);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(ChildReaper::instance()->watched().isEmpty());
}

QTEST_GUILESS_MAIN(TestShareFolder)
#include "tst_sharefolder.moc"
