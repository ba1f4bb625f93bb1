#include "clientrun.h"

#include "temphome.h"
#include "testoutput.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>

#include <algorithm>
#include <csignal>

ClientRun::~ClientRun()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
    TestOutput::keepCapture(out, err);
}

void ClientRun::start(const QStringList &args, const QStringList &environment)
{
    process.setEnvironment(environment);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [this] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [this] { err += process.readAllStandardError(); });
    process.start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), args);
}

bool ClientRun::finished(int timeoutMs)
{
    QSignalSpy spy(&process, &QProcess::finished);
    return process.state() == QProcess::NotRunning || spy.wait(timeoutMs);
}

QStringList ClientRun::environment(const TempHome &home, const QString &display)
{
    QStringList env = home.environment();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const QString &v) {
                                 return v.startsWith(QLatin1String("DISPLAY="))
                                     || v.startsWith(QLatin1String("QT_QPA_PLATFORM="))
                                     || v.startsWith(QLatin1String("ZEL_"));
                             }),
              env.end());
    env << QStringLiteral("DISPLAY=") + display << QStringLiteral("QT_QPA_PLATFORM=offscreen");
    return env;
}

bool ClientRun::closeDesktop(const QString &program)
{
    // The client's display program is a child of the client, which is our child.
    for (qint64 client : liveChildrenNamed(QCoreApplication::applicationPid(), {QStringLiteral("ZEL_Client")})) {
        const QList<qint64> programs = liveChildrenNamed(client, {program});
        for (qint64 pid : programs)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        if (!programs.isEmpty())
            return true;
    }
    return false;
}

bool ClientRun::acceptCertificates(const QString &settingsFile, const QList<QPair<quint16, QString>> &portsAndSha1s)
{
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("SSL"));
    settings.setValue(QStringLiteral("AcceptedCertificates/size"), portsAndSha1s.size());
    for (int i = 0; i < portsAndSha1s.size(); ++i) {
        const QString entry = QStringLiteral("AcceptedCertificates/%1/").arg(i + 1);
        settings.setValue(entry + QStringLiteral("hash"), portsAndSha1s.at(i).second);
        settings.setValue(entry + QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        settings.setValue(entry + QStringLiteral("port"), portsAndSha1s.at(i).first);
    }
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}
