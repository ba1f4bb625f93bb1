#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

/*
 * A throw-away HOME for one test. The constructor creates a temporary directory with the XDG
 * directories inside it and points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
 * XDG_RUNTIME_DIR and TMPDIR at it, so nothing a test runs can read or write the real home
 * directory. The destructor restores the previous environment, keeps a copy of what the test's
 * programs wrote there (logs, generated files: TestOutput, for the run's secret scan; the settings
 * file and the keyring, stores of secrets by design, are left out) and removes the directory.
 * Create it before anything reads settings or opens the log.
 */
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    bool isValid() const;
    QString path() const;
    QString configDir() const; // $XDG_CONFIG_HOME
    QString dataDir() const; // $XDG_DATA_HOME
    QString runtimeDir() const; // $XDG_RUNTIME_DIR

    // The program's identity and settings format, so QSettings() opens the program's own file.
    static void useProgramSettings();
    QString settingsFile() const; // the program's INI file inside this home
    QString logFile() const; // the program's log file inside this home

    // Environment for a child process started with QProcess: the current one with this home.
    QStringList environment() const;

private:
    void setVar(const char *name, const QString &value);

    QTemporaryDir m_dir;
    QHash<QByteArray, QByteArray> m_saved;
    QList<QByteArray> m_unset;
};
