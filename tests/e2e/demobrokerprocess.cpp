#include "demobrokerprocess.h"

#include "endprocess.h"
#include "testoutput.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <csignal>
#include <sys/prctl.h>

void TestChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

DemoBrokerProcess::DemoBrokerProcess(const QByteArray &configJson)
    : m_config(configJson)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                     [this] { m_output += m_process.readAllStandardError(); });
    // The users' credentials must never reach a log or output of the run (TestOutput).
    const QJsonArray users = QJsonDocument::fromJson(configJson).object().value(QLatin1String("users")).toArray();
    for (const QJsonValue &user : users) {
        const QJsonObject o = user.toObject();
        TestOutput::registerSecret(QStringLiteral("password"), o.value(QLatin1String("password")).toString().toUtf8());
        TestOutput::registerSecret(QStringLiteral("second factor"),
                                   o.value(QLatin1String("second_factor")).toString().toUtf8());
        for (const QJsonValue &token : o.value(QLatin1String("tokens")).toArray())
            TestOutput::registerSecret(QStringLiteral("token"), token.toString().toUtf8());
    }
}

DemoBrokerProcess::~DemoBrokerProcess()
{
    stop();
    // The broker's log and its machines' files stay for the run's secret scan; the configuration
    // and the raw requests hold credentials by design.
    const QString name = QStringLiteral("demo-broker-") + QFileInfo(m_dir.path()).fileName();
    TestOutput::keep(name + QStringLiteral("/stderr.log"), m_output);
    TestOutput::keepTree(m_dir.path(), name, {QStringLiteral("config.json"), QStringLiteral("requests.log")});
}

bool DemoBrokerProcess::start()
{
    QStringList args{QStringLiteral("--port"),        QStringLiteral("0"),
                     QStringLiteral("--state-dir"),   m_dir.path() + QStringLiteral("/state"),
                     QStringLiteral("--request-log"), m_dir.path() + QStringLiteral("/requests.log"),
                     QStringLiteral("--slave-log"),   m_dir.path() + QStringLiteral("/slave.log"),
                     QStringLiteral("--secret-log"),  TestOutput::secretsFile()};
    QDir().mkpath(TestOutput::rootDirectory());
    if (!m_config.isEmpty()) {
        QFile f(m_dir.path() + QStringLiteral("/config.json"));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(m_config);
        args << QStringLiteral("--config") << f.fileName();
    }
    m_process.start(QStringLiteral(ZEL_BIN_DIR "/zel-demo-broker"), args);
    if (!m_process.waitForStarted(30000))
        return false;
    const QRegularExpression portLine(QStringLiteral("listening on \\S+ port (\\d+)"));
    const QRegularExpression certLine(QStringLiteral("certificate .* sha1 ([0-9a-f]{40})"));
    QByteArray out;
    QDeadlineTimer deadline(120000); // the certificate is generated first: slow on a loaded machine
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(500);
        out += m_process.readAllStandardOutput();
        const QString text = QString::fromUtf8(out);
        const auto c = certLine.match(text);
        if (c.hasMatch())
            m_sha1 = c.captured(1);
        const auto p = portLine.match(text);
        if (p.hasMatch()) {
            m_port = static_cast<quint16>(p.captured(1).toUInt());
            return true;
        }
    }
    qWarning() << "demo broker did not start:" << out << m_output;
    return false;
}

void DemoBrokerProcess::stop()
{
    endProcess(m_process, 30000);
}

QByteArray DemoBrokerProcess::requests() const
{
    QFile f(m_dir.path() + QStringLiteral("/requests.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray DemoBrokerProcess::slaveLog() const
{
    QFile f(m_dir.path() + QStringLiteral("/slave.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<qint64> DemoBrokerProcess::liveChildren() const
{
    return liveChildrenOf(pid());
}

namespace {

struct ProcStat
{
    qint64 pid = 0;
    qint64 ppid = 0;
    char state = '?';
    QString name;
};

QList<ProcStat> allProcesses()
{
    QList<ProcStat> result;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok)
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // pid (comm) state ppid ...; comm may hold spaces and parentheses, so split at the last ')'.
        const int open = stat.indexOf('(');
        const int close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() < 2)
            continue;
        ProcStat p;
        p.pid = pid;
        p.name = QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1));
        p.state = rest.at(0).isEmpty() ? '?' : rest.at(0).at(0);
        p.ppid = rest.at(1).toLongLong();
        result << p;
    }
    return result;
}

} // namespace

QList<qint64> liveChildrenOf(qint64 pid)
{
    QList<qint64> result;
    if (pid <= 0)
        return result;
    const auto all = allProcesses();
    for (const ProcStat &p : all) {
        if (p.ppid == pid && p.state != 'Z' && p.state != 'X')
            result << p.pid;
    }
    return result;
}

QList<qint64> liveChildrenNamed(qint64 pid, const QStringList &names)
{
    QList<qint64> result;
    const auto all = allProcesses();
    for (const ProcStat &p : all) {
        if (p.ppid == pid && p.state != 'Z' && p.state != 'X' && names.contains(p.name))
            result << p.pid;
    }
    return result;
}
