/*
 * Points the process's home and XDG variables at a fresh temporary directory for one test and puts
 * them back afterwards. setVar records each variable's earlier value, or that it was unset, before
 * overwriting it. The destructor first hands the tree to TestOutput and then replays those
 * records, and the QTemporaryDir member deletes the directory only after that body has run.
 */
#include "temphome.h"

#include "testoutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>

TempHome::TempHome()
    : m_dir(QDir::tempPath() + QStringLiteral("/zel-home-XXXXXX"))
{
    // Without a directory nothing is set or recorded, so the destructor restores nothing.
    if (!m_dir.isValid())
        return;
    const QString home = m_dir.path();
    for (const char *sub : {".config", ".local/share", ".cache", "runtime", "tmp"})
        QDir(home).mkpath(QString::fromLatin1(sub));
    // Owner-only access, because Qt checks the XDG runtime directory for these permissions.
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setVar("HOME", home);
    setVar("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    setVar("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    setVar("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
    setVar("XDG_RUNTIME_DIR", home + QStringLiteral("/runtime"));
    setVar("TMPDIR", home + QStringLiteral("/tmp"));
    // Qt's test mode would send standard paths to its own test folders; turning it off makes
    // QStandardPaths use the variables set above.
    QStandardPaths::setTestModeEnabled(false);
}

TempHome::~TempHome()
{
    if (m_dir.isValid())
        TestOutput::keepTree(m_dir.path(), QFileInfo(m_dir.path()).fileName(),
                             {QStringLiteral(".config/Telmor"), QStringLiteral(".local/share/keyrings")});
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it)
        qputenv(it.key().constData(), it.value());
    for (const QByteArray &name : qAsConst(m_unset))
        qunsetenv(name.constData());
}

void TempHome::setVar(const char *name, const QString &value)
{
    // Variables that were absent are listed so the destructor removes them instead of leaving the
    // test's value behind.
    if (qEnvironmentVariableIsSet(name))
        m_saved.insert(name, qgetenv(name));
    else
        m_unset.append(name);
    qputenv(name, value.toLocal8Bit());
}

bool TempHome::isValid() const
{
    return m_dir.isValid();
}

QString TempHome::path() const
{
    return m_dir.path();
}

QString TempHome::configDir() const
{
    return m_dir.path() + QStringLiteral("/.config");
}

QString TempHome::dataDir() const
{
    return m_dir.path() + QStringLiteral("/.local/share");
}

QString TempHome::runtimeDir() const
{
    return m_dir.path() + QStringLiteral("/runtime");
}

QString TempHome::settingsFile() const
{
    return configDir() + QStringLiteral("/Telmor/ZEL_Client.ini");
}

QString TempHome::logFile() const
{
    return m_dir.path() + QStringLiteral("/.local/share/zel-client-qt/logs/zel.log");
}

QStringList TempHome::environment() const
{
    // Read when called, so it carries this home's variables until the destructor restores the old
    // ones.
    return QProcessEnvironment::systemEnvironment().toStringList();
}

void TempHome::useProgramSettings()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Telmor"));
    QCoreApplication::setApplicationName(QStringLiteral("ZEL_Client"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
}
