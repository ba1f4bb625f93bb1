#include "logcapture.h"
#include "slavepeer.h"
#include "temphome.h"

#include "backends/pathtools.h"
#include "backends/zelbackend.h"
#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/childreaper.h"
#include "slave/slavesharefolderwithvm.h"
#include "slave/zelslaveclient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stands in for the display backend: the test emits its reports.
class ReportingBackend : public ZELBackend
{
public:
    using ZELBackend::ZELBackend;
    void start(QTcpSocket *) override { }
    void stop() override { }
};

// Process ids of this process's children, living or not yet reaped.
QList<qint64> childProcesses()
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == ::getpid())
            children << pid;
    }
    return children;
}

const char kInside[] = "ZEL_TEST_INSIDE_NAMESPACE";

// The machine's side of an sftp session, spoken by hand: packets are a 32-bit length, a type
// byte and the type's fields.
QByteArray sftpUint32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray sftpString(const QByteArray &text)
{
    return sftpUint32(quint32(text.size())) + text;
}

QByteArray sftpPacket(char type, const QByteArray &fields)
{
    return sftpUint32(quint32(fields.size() + 1)) + type + fields;
}

// The whole packets at the start of a stream, each as its type byte and fields.
QList<QByteArray> sftpPackets(const QByteArray &stream)
{
    QList<QByteArray> packets;
    int at = 0;
    while (stream.size() - at >= 4) {
        const quint32 length = qFromBigEndian<quint32>(stream.constData() + at);
        if (length == 0 || stream.size() - at - 4 < qint64(length))
            break;
        packets.append(stream.mid(at + 4, int(length)));
        at += 4 + int(length);
    }
    return packets;
}

const char kSftpInit = 1;
const char kSftpOpen = 3;
const char kSftpClose = 4;
const char kSftpWrite = 6;
const char kSftpOpenDir = 11;
const char kSftpReadDir = 12;
const char kSftpVersion = 2;
const char kSftpHandle = 102;
const char kSftpName = 104;
const char kSftpStatus = 101;

} // namespace

// Folder sharing with the real sftp-server, confined by bubblewrap, against the demo machine's
// slave handler, which runs OpenSSH's sftp over the shared connection as the machine would.
class TestShareFolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void machineSeesOnlyTheSharedFolders();
    void machineCannotPlantLinks();
    void machineSpeaksRightAfterTheAnswer_data();
    void machineSpeaksRightAfterTheAnswer();
    void serverEndClosesTheConnection_data();
    void serverEndClosesTheConnection();
    void folderThatCannotBeShared_data();
    void folderThatCannotBeShared();
    void confinementUnavailable_data();
    void confinementUnavailable();
    void serverMissing();

private:
    void runInside(const QStringList &namespaceArguments);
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
    // A test run inside namespaces may hide some of them on purpose.
    if (qEnvironmentVariableIsSet(kInside))
        return;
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

    // Reaped as well: the trial runs of the confinement, one per share.
    QTRY_COMPARE_WITH_TIMEOUT(reaped.count(), 4, 30000);
    QSet<qint64> servers;
    for (const auto &client : clients)
        servers.insert(qobject_cast<SlaveShareFolderWithVM *>(client->command())->serverPid());
    QSet<qint64> ended;
    for (const QList<QVariant> &signal : qAsConst(reaped))
        ended.insert(signal.at(0).toLongLong());
    QCOMPARE(ended.size(), 4);
    QVERIFY(ended.contains(servers));
    QVERIFY(ChildReaper::instance()->watched().isEmpty());
    QVERIFY(log.contains(QStringLiteral("Reaped sftp-server child process")));
    // A successful share keeps its client until the session ends.
    QCOMPARE(finishes[0]->count(), 0);
    QCOMPARE(finishes[1]->count(), 0);
    QCOMPARE(QDir::currentPath(), cwd);
}

// The machine may read and write files in the shared folder, but not make links there: a link
// planted in the user's folder would lead the user's own programs to wherever the machine chose.
void TestShareFolder::machineCannotPlantLinks()
{
    const QString folder = m_home.path() + QStringLiteral("/Linked share");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/hello.txt"), "hello\n"));
    QVERIFY(writeFile(m_home.path() + QStringLiteral("/.bashrc"), "the user's own\n"));

    QTemporaryDir machine;
    QVERIFY(machine.isValid());
    const QString upload = machine.filePath(QStringLiteral("upload.bin"));
    QVERIFY(writeFile(upload, "written by the machine\n"));
    const QString batch = machine.filePath(QStringLiteral("batch"));
    // "-" lets the batch go on after a refused command.
    QVERIFY(writeFile(batch,
                      "-ln -s " + m_home.path().toUtf8()
                          + "/.bashrc planted\n"
                            "-symlink hello.txt planted-too\n"
                            "-ln hello.txt hard\n"
                            "put "
                          + upload.toUtf8()
                          + " from-machine.txt\n"
                            "get hello.txt got.txt\n"));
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
    ZELSlaveClient client(peer.port(), QStringLiteral("k3y"));
    QSignalSpy succeeded(&client, &ZELSlaveClient::commandSuccessful);
    client.shareFolderWithVM(folder);
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.count(), 1, 30000);

    const QString dir = workDirFor(work, folder);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/status.txt")), 60000);
    const QString transcript = QString::fromUtf8(readFile(dir + QStringLiteral("/transcript.txt")));
    QCOMPARE(readFile(dir + QStringLiteral("/status.txt")), QByteArray("0\n"));
    // Files still travel both ways.
    QCOMPARE(readFile(dir + QStringLiteral("/got.txt")), QByteArray("hello\n"));
    QCOMPARE(readFile(folder + QStringLiteral("/from-machine.txt")), QByteArray("written by the machine\n"));
    // No link of either kind was made; the link requests were refused.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList({QStringLiteral("from-machine.txt"), QStringLiteral("hello.txt")}));
    struct stat original = {};
    QCOMPARE(::stat(QFile::encodeName(folder + QStringLiteral("/hello.txt")).constData(), &original), 0);
    QCOMPARE(original.st_nlink, nlink_t(1));
    QVERIFY2(transcript.count(QStringLiteral("Permission denied")) == 2, qPrintable(transcript));
    // Hard links are not even offered.
    QVERIFY2(transcript.contains(QStringLiteral("Server does not support hardlink@openssh.com")),
             qPrintable(transcript));
}

void TestShareFolder::machineSpeaksRightAfterTheAnswer_data()
{
    const QByteArray init = sftpPacket(kSftpInit, sftpUint32(3));
    const QByteArray openDir = sftpPacket(kSftpOpenDir, sftpUint32(1) + sftpString("."));
    QTest::addColumn<QByteArray>("withAnswer");
    QTest::addColumn<QByteArray>("afterShare");
    QTest::newRow("nothing with the answer") << QByteArray() << init + openDir;
    QTest::newRow("sftp's hello with the answer") << init << openDir;
    QTest::newRow("hello and first request with the answer") << init + openDir << QByteArray();
}

// The machine's sftp client may speak as soon as it has answered "101", in the very write of
// the answer: those bytes reach the server all the same, before anything sent later.
void TestShareFolder::machineSpeaksRightAfterTheAnswer()
{
    QFETCH(QByteArray, withAnswer);
    QFETCH(QByteArray, afterShare);
    const QString folder = m_home.path() + QStringLiteral("/Early share");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/hello.txt"), "hello\n"));

    SlavePeer peer;
    QVERIFY(peer.listen());
    peer.answerWith("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: zel:sftp/1.0\r\n\r\n"
                    + withAnswer);
    QSignalSpy reaped(ChildReaper::instance(), &ChildReaper::reaped);
    ZELSlaveClient client(peer.port(), QStringLiteral("k3y"));
    QSignalSpy succeeded(&client, &ZELSlaveClient::commandSuccessful);
    client.shareFolderWithVM(folder);
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.count(), 1, 30000);
    QPointer<QTcpSocket> machine = peer.lastSocket();
    QVERIFY(machine);
    if (!afterShare.isEmpty())
        machine->write(afterShare);

    // The server greets and opens the folder; the machine then lists it.
    QTRY_VERIFY_WITH_TIMEOUT(sftpPackets(peer.streamBytes()).size() >= 2, 30000);
    QList<QByteArray> packets = sftpPackets(peer.streamBytes());
    QCOMPARE(packets.at(0).at(0), kSftpVersion);
    QCOMPARE(packets.at(0).mid(1, 4), sftpUint32(3));
    QCOMPARE(packets.at(1).at(0), kSftpHandle);
    QCOMPARE(packets.at(1).mid(1, 4), sftpUint32(1));
    const QByteArray handle = packets.at(1).mid(9, int(qFromBigEndian<quint32>(packets.at(1).constData() + 5)));
    QVERIFY(!handle.isEmpty());
    machine->write(sftpPacket(kSftpReadDir, sftpUint32(2) + sftpString(handle)));
    QTRY_VERIFY_WITH_TIMEOUT(sftpPackets(peer.streamBytes()).size() >= 3, 30000);
    packets = sftpPackets(peer.streamBytes());
    QCOMPARE(packets.size(), 3);
    QCOMPARE(packets.at(2).at(0), kSftpName);
    QCOMPARE(packets.at(2).mid(1, 4), sftpUint32(2));
    QVERIFY2(packets.at(2).contains(sftpString("hello.txt")), packets.at(2).toHex().constData());

    // A file larger than any buffer on the way comes through whole and in order.
    const quint32 writeCreateTruncate = 0x02 | 0x08 | 0x10;
    machine->write(sftpPacket(
        kSftpOpen, sftpUint32(3) + sftpString("upload.bin") + sftpUint32(writeCreateTruncate) + sftpUint32(0)));
    QTRY_VERIFY_WITH_TIMEOUT(sftpPackets(peer.streamBytes()).size() >= 4, 30000);
    const QByteArray opened = sftpPackets(peer.streamBytes()).at(3);
    QCOMPARE(opened.at(0), kSftpHandle);
    const QByteArray file = opened.mid(9, int(qFromBigEndian<quint32>(opened.constData() + 5)));
    QByteArray upload;
    for (int i = 0; upload.size() < 2 * 1024 * 1024; ++i)
        upload += QByteArray::number(i) + ' ';
    const int chunk = 32 * 1024;
    quint32 id = 4;
    QByteArray requests;
    for (int at = 0; at < upload.size(); at += chunk) {
        QByteArray offset(8, '\0');
        qToBigEndian(quint64(at), offset.data());
        requests +=
            sftpPacket(kSftpWrite, sftpUint32(id++) + sftpString(file) + offset + sftpString(upload.mid(at, chunk)));
    }
    requests += sftpPacket(kSftpClose, sftpUint32(id) + sftpString(file));
    machine->write(requests);
    const int answers = 4 + int(id) - 3;
    QTRY_VERIFY_WITH_TIMEOUT(sftpPackets(peer.streamBytes()).size() >= answers, 30000);
    packets = sftpPackets(peer.streamBytes());
    QCOMPARE(packets.size(), answers);
    for (int i = 4; i < answers; ++i) {
        QCOMPARE(packets.at(i).at(0), kSftpStatus);
        // Answers in request order, each with status "ok".
        QCOMPARE(packets.at(i).mid(1, 8), sftpUint32(quint32(i)) + sftpUint32(0));
    }
    QCOMPARE(readFile(folder + QStringLiteral("/upload.bin")), upload);

    // The server ends with the machine's end of the session.
    const qint64 server = qobject_cast<SlaveShareFolderWithVM *>(client.command())->serverPid();
    QVERIFY(server > 0);
    machine->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(reaped.cbegin(), reaped.cend(),
                    [server](const QList<QVariant> &signal) { return signal.at(0).toLongLong() == server; }),
        30000);
}

void TestShareFolder::serverEndClosesTheConnection_data()
{
    // A length beyond anything sftp-server accepts makes it give up.
    const QByteArray hello = sftpPacket(kSftpInit, sftpUint32(3));
    const QByteArray oversized = sftpUint32(0x7fffffff) + kSftpOpenDir;
    QTest::addColumn<QByteArray>("withAnswer");
    QTest::addColumn<QByteArray>("afterShare");
    QTest::newRow("nothing with the answer") << QByteArray() << hello + oversized;
    QTest::newRow("all with the answer") << hello + oversized << QByteArray();
}

// When the server gives up, the machine sees the connection end, whichever way its first bytes
// took.
void TestShareFolder::serverEndClosesTheConnection()
{
    QFETCH(QByteArray, withAnswer);
    QFETCH(QByteArray, afterShare);
    const QString folder = m_home.path() + QStringLiteral("/Short share");
    QVERIFY(QDir().mkpath(folder));

    SlavePeer peer;
    QVERIFY(peer.listen());
    peer.answerWith("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: zel:sftp/1.0\r\n\r\n"
                    + withAnswer);
    QSignalSpy reaped(ChildReaper::instance(), &ChildReaper::reaped);
    ZELSlaveClient client(peer.port(), QStringLiteral("k3y"));
    QSignalSpy succeeded(&client, &ZELSlaveClient::commandSuccessful);
    client.shareFolderWithVM(folder);
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.count(), 1, 30000);
    QPointer<QTcpSocket> machine = peer.lastSocket();
    QVERIFY(machine);
    if (!afterShare.isEmpty())
        machine->write(afterShare);

    const qint64 server = qobject_cast<SlaveShareFolderWithVM *>(client.command())->serverPid();
    QVERIFY(server > 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(reaped.cbegin(), reaped.cend(),
                    [server](const QList<QVariant> &signal) { return signal.at(0).toLongLong() == server; }),
        30000);
    // Seen by the machine at once where the server had all its bytes before the share was reported.
    QTRY_COMPARE_WITH_TIMEOUT(machine->state(), QAbstractSocket::UnconnectedState, 30000);
    // The server answered the greeting before it gave up.
    const QList<QByteArray> packets = sftpPackets(peer.streamBytes());
    QCOMPARE(packets.size(), 1);
    QCOMPARE(packets.at(0).at(0), kSftpVersion);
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

// Runs the current test row again in a child of this test inside bubblewrap's namespaces with
// the given changes to its view of the system, and checks that the child ran it and it passed.
void TestShareFolder::runInside(const QStringList &namespaceArguments)
{
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kInside), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    QSignalSpy ended(&child, &QProcess::finished);
    child.start(QStringLiteral("bwrap"),
                QStringList{QStringLiteral("--unshare-user"), QStringLiteral("--die-with-parent"),
                            QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/")}
                    + namespaceArguments
                    + QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                  tag.isEmpty() ? function : function + QLatin1Char(':') + tag});
    if (!ended.wait(120000))
        child.kill();
    // The child's report without its debug lines.
    QString output;
    for (const QByteArray &line : child.readAll().split('\n')) {
        if (!line.startsWith("QDEBUG") && !line.startsWith("QINFO"))
            output += QString::fromLocal8Bit(line) + QLatin1Char('\n');
    }
    if (output.startsWith(QLatin1String("bwrap:")))
        QSKIP(qPrintable(QStringLiteral("no namespaces for the test here: ") + output.trimmed()));
    QVERIFY2(output.contains(QStringLiteral("PASS   : TestShareFolder::%1(%2)").arg(function, tag)),
             qPrintable(output));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
}

void TestShareFolder::confinementUnavailable_data()
{
    QTest::addColumn<bool>("allowUnconfined");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("refused") << false << "sftp-server cannot be confined to the folder: bwrap: ";
    QTest::newRow("allowed by the settings") << true << "without confinement (bwrap: ";
}

// Where bubblewrap cannot make its namespaces (here: a parent namespace that allows no more,
// as on systems that forbid unprivileged user namespaces), the share fails naming the cause,
// unless the settings allow sharing without confinement.
void TestShareFolder::confinementUnavailable()
{
    if (!qEnvironmentVariableIsSet(kInside)) {
        runInside({QStringLiteral("--disable-userns")});
        return;
    }
    QFETCH(bool, allowUnconfined);
    QFETCH(QString, logLine);

    TempHome::useProgramSettings();
    SlaveShareFolderWithVM::setAllowUnconfined(allowUnconfined);
    const QString folder = m_home.path() + QStringLiteral("/Unconfined share");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/notes.txt"), "some notes\n"));
    QTemporaryDir machine;
    QVERIFY(machine.isValid());
    const QString work = machine.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    const QString slaveLog = machine.filePath(QStringLiteral("slave.log"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZEL_DEMO_SLAVE_KEY"), QStringLiteral("k"));
    environment.insert(QStringLiteral("ZEL_DEMO_SFTP_WORK"), work);
    environment.insert(QStringLiteral("ZEL_DEMO_SLAVE_LOG"), slaveLog);
    peer.runHandler(environment);
    auto client = std::make_unique<ZELSlaveClient>(peer.port(), QStringLiteral("k"));
    QSignalSpy succeeded(client.get(), &ZELSlaveClient::commandSuccessful);
    QSignalSpy failed(client.get(), &ZELSlaveClient::commandFailed);
    client->shareFolderWithVM(folder);
    QTRY_VERIFY_WITH_TIMEOUT(succeeded.count() + failed.count() > 0, 30000);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));

    if (!allowUnconfined) {
        QCOMPARE(failed.count(), 1);
        QVERIFY2(log.contains(QStringLiteral("Sharing/allow_unconfined_folders")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        // The machine's sftp finds no server, and nothing runs on for the share.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(workDirFor(work, folder) + QStringLiteral("/status.txt")), 30000);
        QVERIFY(readFile(workDirFor(work, folder) + QStringLiteral("/status.txt")) != "0\n");
        QTRY_VERIFY(ChildReaper::instance()->watched().isEmpty());
        QList<qint64> stray = childProcesses();
        for (const pid_t handler : peer.handlers())
            stray.removeAll(handler);
        QCOMPARE(stray, QList<qint64>());
        return;
    }
    QCOMPARE(succeeded.count(), 1);
    // The machine works in the folder through the server that runs without bubblewrap.
    const QString dir = workDirFor(work, folder);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/status.txt")), 60000);
    QCOMPARE(readFile(dir + QStringLiteral("/status.txt")), QByteArray("0\n"));
    const QString transcript = QString::fromUtf8(readFile(dir + QStringLiteral("/transcript.txt")));
    QVERIFY2(transcript.contains(QStringLiteral("Remote working directory: ") + folder), qPrintable(transcript));
    QVERIFY2(transcript.contains(QStringLiteral("notes.txt")), qPrintable(transcript));
    QTRY_VERIFY_WITH_TIMEOUT(ChildReaper::instance()->watched().isEmpty(), 30000);
}

// No sftp-server where the tool lookup looks (its directory hidden from this test): the share
// fails and says so, its owner lets the slave connection go, and nothing is left running.
void TestShareFolder::serverMissing()
{
    if (!qEnvironmentVariableIsSet(kInside)) {
        const QString server = PathTools::findBin(QStringLiteral("sftp-server"));
        QVERIFY(!server.isEmpty());
        runInside({QStringLiteral("--tmpfs"), QFileInfo(server).absolutePath()});
        return;
    }
    QCOMPARE(PathTools::findBin(QStringLiteral("sftp-server")), QString());

    const QString folder = m_home.path() + QStringLiteral("/docs");
    QVERIFY(QDir().mkpath(folder));
    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    peer.answerWith("HTTP/1.1 101 Switching Protocols\r\nUpgrade: zel:sftp/1.0\r\n\r\n");
    ZELConnectionParameters parameters;
    parameters.setSharedFolders({folder});
    ZELClient owner;
    owner.setParameters(&parameters);
    ReportingBackend backend;
    owner.setBackend(&backend);
    emit backend.listeningOnTcpPort(ZELBackend::Slave, peer.port());
    QTRY_VERIFY(peer.lastSocket());
    QPointer<QTcpSocket> machineSide = peer.lastSocket();

    QTRY_VERIFY2(log.contains(QStringLiteral("Cannot share %1: sftp-server was not found").arg(folder)),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(log.indexOf(QStringLiteral("Slave command SlaveShareFolderWithVM(")) >= 0);
    QVERIFY(log.lines()
                .at(log.indexOf(QStringLiteral("Slave command SlaveShareFolderWithVM(")))
                .endsWith(QLatin1String("failed")));
    // Released by its owner: the machine sees the slave connection end.
    QTRY_VERIFY(!machineSide || machineSide->state() == QAbstractSocket::UnconnectedState);
    QCOMPARE(peer.requests().size(), 1);
    QVERIFY(ChildReaper::instance()->watched().isEmpty());
    QCOMPARE(childProcesses(), QList<qint64>());
}

QTEST_GUILESS_MAIN(TestShareFolder)
#include "tst_sharefolder.moc"
