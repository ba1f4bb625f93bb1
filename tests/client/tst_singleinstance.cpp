// One window per user: the lock, the private place of the socket and the requests of later starts.
#include "otheruser.h"
#include "singleinstance.h"
#include "temphome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

class tst_SingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void firstClaimsLaterAsks();
    void linkIsRefusedClearly();
    void lockEndsWithItsHolder();
    void killedHolderLeavesLockFree();
    void staleSocketIsReplaced();
    void noAnswerWithoutFirstCopy();
    void privateDirectory_data();
    void privateDirectory();
    void otherUserCannotReachSocket();

private:
    std::unique_ptr<TempHome> m_home;
};

void tst_SingleInstance::init()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
}

void tst_SingleInstance::cleanup()
{
    m_home.reset();
}

void tst_SingleInstance::firstClaimsLaterAsks()
{
    SingleInstance first;
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    QVERIFY(SingleInstance::otherCopyRunning());
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    SingleInstance later;
    QCOMPARE(later.claim(), SingleInstance::Role::Secondary);
    QCOMPARE(later.ask("show"), SingleInstance::shownReply);
    QCOMPARE(shown.count(), 1);
    // Asking again works as often as the program is started again.
    QCOMPARE(later.ask("show"), SingleInstance::shownReply);
    QCOMPARE(shown.count(), 2);
}

void tst_SingleInstance::linkIsRefusedClearly()
{
    SingleInstance first;
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    QSignalSpy refused(&first, &SingleInstance::linkRefused);
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    SingleInstance later;
    const QByteArray link = "zelclient://connect?host=broker.example&vm=3";
    QCOMPARE(later.ask("link " + link), SingleInstance::linkRefusedReply);
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.first().first().toString(), QString::fromUtf8(link));
    QCOMPARE(shown.count(), 0);
}

void tst_SingleInstance::lockEndsWithItsHolder()
{
    {
        SingleInstance first;
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    }
    QVERIFY(!SingleInstance::otherCopyRunning());
    SingleInstance next;
    QCOMPARE(next.claim(), SingleInstance::Role::Primary);
}

void tst_SingleInstance::killedHolderLeavesLockFree()
{
    // Another process holds the user's lock, as a running copy does; killed, it leaves nothing behind.
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedChannels);
    holder.setProgram(QStringLiteral("sh"));
    // The process itself holds the lock (no helper child that would outlive it).
    holder.setArguments({QStringLiteral("-c"), QStringLiteral("exec 9>\"$1\"; flock 9; exec sleep 60"),
                         QStringLiteral("sh"), SingleInstance::directory() + QStringLiteral("/ZEL_Client.lock")});
    holder.start();
    QVERIFY(holder.waitForStarted());
    QTRY_VERIFY(SingleInstance::otherCopyRunning());
    SingleInstance later;
    QCOMPARE(later.claim(), SingleInstance::Role::Secondary);
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QCOMPARE(later.claim(), SingleInstance::Role::Primary);
}

void tst_SingleInstance::staleSocketIsReplaced()
{
    // A copy that crashed left its socket file behind.
    const QString socketPath = SingleInstance::directory() + QStringLiteral("/ZEL_Client.socket");
    QFile stale(socketPath);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance first;
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    SingleInstance later;
    QCOMPARE(later.claim(), SingleInstance::Role::Secondary);
    QCOMPARE(later.ask("show"), SingleInstance::shownReply);
}

void tst_SingleInstance::noAnswerWithoutFirstCopy()
{
    SingleInstance lonely;
    QCOMPARE(lonely.ask("show", 400), QByteArray());
}

void tst_SingleInstance::privateDirectory_data()
{
    QTest::addColumn<int>("runtimeMode"); // -1: no runtime directory
    QTest::addColumn<int>("fallbackMode"); // -1: not there before
    QTest::addColumn<QString>("expected"); // "runtime", "fallback" or "" (none)
    QTest::newRow("the user's runtime directory") << 0700 << -1 << "runtime";
    QTest::newRow("runtime directory others can read") << 0755 << -1 << "fallback";
    QTest::newRow("no runtime directory") << -1 << -1 << "fallback";
    QTest::newRow("fallback made private before") << -1 << 0700 << "fallback";
    QTest::newRow("fallback others can enter") << -1 << 0777 << "";
}

void tst_SingleInstance::privateDirectory()
{
    QFETCH(int, runtimeMode);
    QFETCH(int, fallbackMode);
    QFETCH(QString, expected);
    const QString runtime = m_home->path() + QStringLiteral("/runtime");
    if (runtimeMode < 0)
        qunsetenv("XDG_RUNTIME_DIR");
    else
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), mode_t(runtimeMode)), 0);
    const QString fallback = QDir::tempPath() + QStringLiteral("/zel-client-%1").arg(::geteuid());
    QVERIFY(fallback.startsWith(m_home->path()));
    if (fallbackMode >= 0) {
        QVERIFY(QDir().mkpath(fallback));
        QCOMPARE(::chmod(QFile::encodeName(fallback).constData(), mode_t(fallbackMode)), 0);
    }
    const QString dir = SingleInstance::directory();
    QCOMPARE(dir,
             expected == QLatin1String("runtime")        ? runtime
                 : expected == QLatin1String("fallback") ? fallback
                                                         : QString());
    SingleInstance instance;
    if (expected.isEmpty()) {
        QCOMPARE(instance.claim(), SingleInstance::Role::Unavailable);
        return;
    }
    QCOMPARE(instance.claim(), SingleInstance::Role::Primary);
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/ZEL_Client.socket")));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0077), 0);
}

void tst_SingleInstance::otherUserCannotReachSocket()
{
    QString why;
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    SingleInstance first;
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    // The test home must be passable for the other user up to the runtime directory, which stays
    // private: the socket inside is what is tried.
    QFile::setPermissions(m_home->path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ExeOther | QFileDevice::ExeGroup);
    const QString socketPath = SingleInstance::directory() + QStringLiteral("/ZEL_Client.socket");
    QProcess other;
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start(OtherUser::program(),
                OtherUser::arguments(
                    {QStringLiteral("socat"), QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:") + socketPath}));
    QVERIFY(other.waitForStarted());
    other.write("show\n");
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(10000));
    const QByteArray output = other.readAll();
    QVERIFY2(other.exitCode() != 0, output.constData());
    QVERIFY2(output.contains("Permission denied"), output.constData());
    QCoreApplication::processEvents();
    QCOMPARE(shown.count(), 0);
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
