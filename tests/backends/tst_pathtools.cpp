/*
 * Checks PathTools' lookups: fixed directories under the home directory, the ordered binary search
 * path, findBin, addFromEnv, findFirstExistingDir, and the PulseAudio module directory and base
 * configuration. init gives each test function a fresh TempHome, and EnvOverride puts back any
 * variable a test changes. Lookups that depend on the program's own directory run in a Bundle, a
 * copy of this binary placed under Contents/MacOS. main recognises the copy's --pathtools
 * argument, runs one lookup and prints the answer, and the tests compare that output and the zel
 * log the copy writes to stderr.
 */
#include "backends/pathtools.h"

#include "temphome.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

// This is the tool folder inside the home directory. Tests append it to the TempHome path, or use
// it bare when HOME is unset.
const QString kHomeBinDir = QStringLiteral("/zellibs/nx/Contents/Resources/usr/lib/zel/bin");

// Creates the parent directories, writes the content and sets owner-only permissions, adding owner
// execute when asked, so group and other bits end up cleared; it returns false if any step fails.
// The default content is a shell script that exits 0, so executable fixtures are runnable
// programs.
bool makeFile(const QString &path, bool executable, const QByteArray &content = "#!/bin/sh\nexit 0\n")
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    return file.setPermissions(permissions);
}

// Sets or unsets one environment variable for the life of the object.
class EnvOverride
{
public:
    // A null value unsets the variable, while a non-null empty value sets it to empty, which the
    // tests treat differently from unset. The prior state is captured before the change.
    EnvOverride(const char *name, const QByteArray *value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    // Restores according to whether the variable was set, not whether the old value is empty, so a
    // variable that was set to empty comes back set.
    ~EnvOverride()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is stored, so the name must outlive the object, as the string literals
    // passed here do.
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};

/*
 * A copy of this test program in a directory laid out like an application bundle
 * (<root>/Contents/MacOS/<program>), so that lookups relative to the program's own directory can
 * be exercised: the copy runs one lookup (see main) and prints its answer.
 */
class Bundle
{
public:
    // If the temporary directory is invalid, nothing is copied and m_valid stays false, which
    // tests check through isValid.
    Bundle()
    {
        if (!m_root.isValid())
            return;
        const QString program = appDir() + QStringLiteral("/tst_pathtools");
        QDir().mkpath(appDir());
        // The copy must be executable by its owner for run to start it.
        m_valid = QFile::copy(QCoreApplication::applicationFilePath(), program)
            && QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    bool isValid() const { return m_valid; }
    QString root() const { return m_root.path(); }
    QString appDir() const { return m_root.path() + QStringLiteral("/Contents/MacOS"); }

    // Runs one lookup in the copy and returns what it printed; the log goes to stderrText.
    QString run(const QStringList &arguments, const QString &workingDir = QString())
    {
        QProcess process;
        process.setProgram(appDir() + QStringLiteral("/tst_pathtools"));
        // The leading --pathtools makes main in the copy run a lookup instead of the tests.
        process.setArguments(QStringList{QStringLiteral("--pathtools")} + arguments);
        if (!workingDir.isEmpty())
            process.setWorkingDirectory(workingDir);
        // The checks read the lookup's log, whatever the caller's logging rules are.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("zel.*=true"));
        process.setProcessEnvironment(environment);
        process.start();
        // A timeout, a crash or a non-zero exit, including main's code 2 for an unknown lookup,
        // returns a marker that matches no expected path and puts the error in stderrText for the
        // failure message.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            stderrText = QStringLiteral("<lookup program failed: %1>").arg(process.errorString());
            return QStringLiteral("<failed>");
        }
        stderrText = QString::fromUtf8(process.readAllStandardError());
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QString stderrText;

private:
    QTemporaryDir m_root;
    bool m_valid = false;
};

} // namespace

class TestPathTools : public QObject
{
    Q_OBJECT

private slots:
    // Creates a new TempHome for each test function; the tests expect its path to be what
    // PathTools sees as home.
    void init()
    {
        m_home.reset(new TempHome);
        QVERIFY(m_home->isValid());
    }

    void cleanup() { m_home.reset(); }

    void directoriesUnderHome()
    {
        const QString home = m_home->path();
        QCOMPARE(PathTools::getLogDir(), home + QStringLiteral("/.local/share/zel-client-qt/logs"));
        QCOMPARE(PathTools::getPulseaudioHome(), home + QStringLiteral("/.local/share/zel-client-qt/pulseaudio"));
        QCOMPARE(PathTools::getPulseaudioStateDir(),
                 home + QStringLiteral("/.local/share/zel-client-qt/pulseaudio-state"));
        // Nothing is created on the way.
        QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.local/share/zel-client-qt")));
    }

    void homeIsReadAsUtf8()
    {
        // This non-ASCII home need not exist: the lookup must return these characters from the
        // UTF-8 bytes set in HOME.
        const QString home = m_home->path() + QStringLiteral("/h\u00f6me \u65e5\u672c");
        const QByteArray bytes = home.toUtf8();
        EnvOverride override("HOME", &bytes);
        QCOMPARE(PathTools::getLogDir(), home + QStringLiteral("/.local/share/zel-client-qt/logs"));
    }

    void withoutHome()
    {
        // With HOME unset the home part is empty, so each directory becomes an absolute path from
        // the root, and the bare tool folder still joins the search path.
        EnvOverride override("HOME", nullptr);
        QCOMPARE(PathTools::getLogDir(), QStringLiteral("/.local/share/zel-client-qt/logs"));
        QCOMPARE(PathTools::getPulseaudioHome(), QStringLiteral("/.local/share/zel-client-qt/pulseaudio"));
        QCOMPARE(PathTools::getPulseaudioStateDir(), QStringLiteral("/.local/share/zel-client-qt/pulseaudio-state"));
        QVERIFY(PathTools::binSearchPath().contains(kHomeBinDir));
    }

    void searchPathOrder()
    {
        // The order is exact: the program's directory, the fixed system and ssh directories, the
        // home tool folder, then the remaining ones. findBin takes the first hit in this order, as
        // findBinOrder checks.
        const QStringList expected = {QCoreApplication::applicationDirPath(),
                                      QStringLiteral("/usr/lib/zel/bin"),
                                      QStringLiteral("/usr/bin"),
                                      QStringLiteral("/usr/local/bin"),
                                      QStringLiteral("/bin"),
                                      QStringLiteral("/usr/libexec/openssh"),
                                      QStringLiteral("/usr/lib/openssh"),
                                      QStringLiteral("/usr/lib/ssh"),
                                      m_home->path() + kHomeBinDir,
                                      QStringLiteral("/opt/local/bin"),
                                      QStringLiteral("/opt/homebrew/bin"),
                                      QStringLiteral("/usr/libexec")};
        QCOMPARE(PathTools::binSearchPath(), expected);
        // The working directory must not appear in the search path.
        QVERIFY(!PathTools::binSearchPath().contains(QDir::currentPath()));
    }

    void findBinInProcess()
    {
        // A program that only the system has.
        QVERIFY(QFileInfo(QStringLiteral("/usr/bin/env")).isExecutable());
        // This relies on no earlier search directory, such as the test program's own, holding an
        // env.
        QCOMPARE(PathTools::findBin(QStringLiteral("env")), QStringLiteral("/usr/bin/env"));

        // Found in the home directory's tool folder when nothing earlier has it.
        const QString tool = m_home->path() + kHomeBinDir + QStringLiteral("/zel-fixture-tool");
        QVERIFY(makeFile(tool, true));
        // The extra argument does not change where the tool is found.
        QCOMPARE(PathTools::findBin(QStringLiteral("zel-fixture-tool"), {QStringLiteral("hint")}), tool);
    }

    void findBinMissing()
    {
        // QTest fails the test unless this critical message arrives, so the log line naming the
        // searched directories is part of what is checked.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^Failed to find zel-no-such-tool; "
                                                               "looked in .*/usr/bin")));
        QCOMPARE(PathTools::findBin(QStringLiteral("zel-no-such-tool")), QString());
    }

    void findBinOrder_data()
    {
        QTest::addColumn<QString>("name");
        // An entry's suffix picks the kind of fixture: no suffix makes an executable file, ! makes
        // a non-executable file with the ! dropped, and / makes a directory.
        QTest::addColumn<QStringList>("appDirFiles"); // "name" executable, "name!" not executable, "name/" directory
        QTest::addColumn<QStringList>("cwdFiles");
        QTest::addColumn<QStringList>("homeFiles");
        // $APP becomes the bundle's program directory and $HOME the home tool folder, not the home
        // directory itself.
        QTest::addColumn<QString>("expected"); // $APP, $HOME or an absolute path; empty when not found

        QTest::newRow("program dir beats /usr/bin")
            << "env" << QStringList{"env"} << QStringList() << QStringList() << "$APP/env";
        QTest::newRow("current dir is not searched")
            << "env" << QStringList() << QStringList{"env"} << QStringList() << "/usr/bin/env";
        // A tool that exists only in the working directory is not found, so the answer is empty
        // and a failure is logged.
        QTest::newRow("current dir only: not found")
            << "zel-fixture-tool" << QStringList() << QStringList{"zel-fixture-tool"} << QStringList() << "";
        QTest::newRow("not executable is skipped")
            << "env" << QStringList{"env!"} << QStringList() << QStringList() << "/usr/bin/env";
        QTest::newRow("directory is skipped")
            << "env" << QStringList{"env/"} << QStringList() << QStringList() << "/usr/bin/env";
        QTest::newRow("home tool folder") << "zel-fixture-tool" << QStringList() << QStringList()
                                          << QStringList{"zel-fixture-tool"} << "$HOME/zel-fixture-tool";
        // The home tool folder comes after /usr/bin in the search path, so a system program hides
        // a home tool of the same name.
        QTest::newRow("system dirs beat home tool folder")
            << "env" << QStringList() << QStringList() << QStringList{"env"} << "/usr/bin/env";
        QTest::newRow("program dir beats home tool folder")
            << "zel-fixture-tool" << QStringList{"zel-fixture-tool"} << QStringList() << QStringList{"zel-fixture-tool"}
            << "$APP/zel-fixture-tool";
    }

    void findBinOrder()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, appDirFiles);
        QFETCH(QStringList, cwdFiles);
        QFETCH(QStringList, homeFiles);
        QFETCH(QString, expected);

        // The lookup runs in the copy so that the program's directory is the bundle's
        // Contents/MacOS, where the appDirFiles are placed.
        Bundle bundle;
        QVERIFY(bundle.isValid());
        QTemporaryDir cwd;
        QVERIFY(cwd.isValid());
        const QString homeBin = m_home->path() + kHomeBinDir;
        auto place = [](const QString &dir, const QStringList &files) {
            for (const QString &entry : files) {
                if (entry.endsWith(QLatin1Char('/'))) {
                    QVERIFY(QDir().mkpath(dir + QLatin1Char('/') + entry));
                } else if (entry.endsWith(QLatin1Char('!'))) {
                    QVERIFY(makeFile(dir + QLatin1Char('/') + entry.chopped(1), false));
                } else {
                    QVERIFY(makeFile(dir + QLatin1Char('/') + entry, true));
                }
            }
        };
        place(bundle.appDir(), appDirFiles);
        place(cwd.path(), cwdFiles);
        place(homeBin, homeFiles);

        expected.replace(QStringLiteral("$APP"), bundle.appDir()).replace(QStringLiteral("$HOME"), homeBin);
        // The lookup runs with the temporary directory as its working directory, which is what
        // gives the current-directory rows their meaning.
        const QString found = bundle.run({QStringLiteral("findBin"), name}, cwd.path());
        QVERIFY2(
            found == expected,
            qPrintable(QStringLiteral("found '%1', expected '%2'; log:\n%3").arg(found, expected, bundle.stderrText)));
        // Besides the answer, the copy's log must name the outcome; the QT_LOGGING_RULES value set
        // in run keeps those zel messages enabled.
        if (expected.isEmpty())
            QVERIFY(bundle.stderrText.contains(QStringLiteral("Failed to find ") + name));
        else
            QVERIFY(bundle.stderrText.contains(QStringLiteral("Found at ") + expected));
    }

    void addFromEnv_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("set") << true << QByteArray("/some/dir");
        // A variable set to an empty value still counts as set and appends an empty entry.
        QTest::newRow("set but empty") << true << QByteArray();
        QTest::newRow("utf-8") << true << QString(QStringLiteral("/d\u00e9j\u00e0")).toUtf8();
        QTest::newRow("unset") << false << QByteArray();
    }

    void addFromEnv()
    {
        QFETCH(bool, set);
        QFETCH(QByteArray, value);
        EnvOverride override("ZEL_TEST_PATHTOOLS_VAR", set ? &value : nullptr);
        QStringList list{QStringLiteral("first")};
        // The return value reports whether the variable was set, and only then is its UTF-8
        // decoded value appended after the existing entries.
        QCOMPARE(PathTools::addFromEnv(list, QStringLiteral("ZEL_TEST_PATHTOOLS_VAR")), set);
        if (set)
            QCOMPARE(list, (QStringList{QStringLiteral("first"), QString::fromUtf8(value)}));
        else
            QCOMPARE(list, QStringList{QStringLiteral("first")});
    }

    void findFirstExistingDir_data()
    {
        QTest::addColumn<QStringList>("dirs"); // relative to a fixture root, see below
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("expected");

        // Fixture: empty/ (directory), dylib/module-cli.dylib, so/module-cli.so, plain (a file).
        const QStringList markers = {"module-cli.so", "module-cli.dylib"};
        // Without marker files the first existing directory wins, and both a missing path and a
        // plain file are passed over.
        QTest::newRow("no file check takes first directory")
            << QStringList{"missing", "plain", "empty", "so"} << QStringList() << "empty";
        // The winning entry comes back exactly as passed in, with its .. component unresolved.
        QTest::newRow("entry returned as given") << QStringList{"so/../empty"} << QStringList() << "so/../empty";
        // With markers, a directory needs at least one of the listed files: dylib holds only the
        // .dylib marker and still qualifies, while empty holds none.
        QTest::newRow("directory needs a marker") << QStringList{"empty", "dylib", "so"} << markers << "dylib";
        QTest::newRow("order of dirs wins") << QStringList{"so", "dylib"} << markers << "so";
        QTest::newRow("file is not a directory") << QStringList{"plain", "so"} << markers << "so";
        QTest::newRow("no match") << QStringList{"missing", "plain", "empty"} << markers << "";
        // An empty list gives an empty result and the same warning as a list with no match.
        QTest::newRow("nothing to try") << QStringList() << markers << "";
    }

    void findFirstExistingDir()
    {
        QFETCH(QStringList, dirs);
        QFETCH(QStringList, files);
        QFETCH(QString, expected);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString base = root.path() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(base + QStringLiteral("empty")));
        QVERIFY(makeFile(base + QStringLiteral("dylib/module-cli.dylib"), false));
        QVERIFY(makeFile(base + QStringLiteral("so/module-cli.so"), false));
        QVERIFY(makeFile(base + QStringLiteral("plain"), false));

        // Rows name directories relative to the fixture root; they are made absolute here, and the
        // expected entry gets the same prefix.
        QStringList absolute;
        for (const QString &dir : qAsConst(dirs))
            absolute << base + dir;
        // Every failing row must emit this warning, or QTest fails the row.
        if (expected.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to find any of")));
        QCOMPARE(PathTools::findFirstExistingDir(absolute, files), expected.isEmpty() ? QString() : base + expected);
    }

    void pulseaudioModuleDirFromEnv_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<bool>("empty"); // the variable is set to an empty value
        QTest::addColumn<bool>("withModules");
        QTest::addColumn<bool>("found");
        // The variable's directory is accepted only when it holds a module file, here
        // module-cli.dylib.
        QTest::newRow("variable names a module dir") << true << false << true << true;
        QTest::newRow("variable names a dir without modules") << true << false << false << false;
        // An empty value finds nothing, just like an unset variable.
        QTest::newRow("variable empty") << true << true << true << false;
        QTest::newRow("variable unset") << false << false << true << false;
    }

    void pulseaudioModuleDirFromEnv()
    {
        QFETCH(bool, set);
        QFETCH(bool, empty);
        QFETCH(bool, withModules);
        QFETCH(bool, found);

        QTemporaryDir modules;
        QVERIFY(modules.isValid());
        if (withModules)
            QVERIFY(makeFile(modules.path() + QStringLiteral("/module-cli.dylib"), false));
        const QByteArray value = empty ? QByteArray() : modules.path().toUtf8();
        EnvOverride override("ZEL_PULSE_MODULES_DIR", set ? &value : nullptr);
        if (!found)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to find any of")));
        // The test program's own directory has no bundled modules.
        QCOMPARE(PathTools::getPulseaudioModuleDir(), found ? modules.path() : QString());
    }

    void pulseaudioModuleDirInBundle_data()
    {
        QTest::addColumn<QString>("bundled"); // folder under Contents holding the modules
        QTest::addColumn<bool>("envModules");
        QTest::addColumn<QString>("expected");
        // The expected path keeps the /../ step from the program directory up to the folder under
        // Contents, so the lookup returns it unnormalised.
        QTest::newRow("plug-ins") << "PlugIns" << false << "$APP/../PlugIns/pulseaudio-modules";
        QTest::newRow("frameworks") << "Frameworks" << false << "$APP/../Frameworks/pulseaudio-modules";
        // A valid variable directory takes precedence over the bundled folder.
        QTest::newRow("variable first") << "PlugIns" << true << "$ENV";
    }

    void pulseaudioModuleDirInBundle()
    {
        QFETCH(QString, bundled);
        QFETCH(bool, envModules);
        QFETCH(QString, expected);

        Bundle bundle;
        QVERIFY(bundle.isValid());
        QVERIFY(makeFile(bundle.root() + QStringLiteral("/Contents/") + bundled
                             + QStringLiteral("/pulseaudio-modules/module-cli.so"),
                         false));
        QTemporaryDir modules;
        QVERIFY(makeFile(modules.path() + QStringLiteral("/module-cli.so"), false));
        const QByteArray value = modules.path().toUtf8();
        EnvOverride override("ZEL_PULSE_MODULES_DIR", envModules ? &value : nullptr);

        expected.replace(QStringLiteral("$APP"), bundle.appDir()).replace(QStringLiteral("$ENV"), modules.path());
        QCOMPARE(bundle.run({QStringLiteral("moduleDir")}), expected);
    }

    void pulseaudioBaseConfig_data()
    {
        QTest::addColumn<QStringList>("files"); // under the program's directory
        QTest::addColumn<QString>("expected");
        // The pulseaudio subfolder is preferred over a default.pa lying directly beside the
        // program.
        QTest::newRow("bundled folder preferred")
            << QStringList{"default.pa", "pulseaudio/default.pa"} << "pulseaudio/default.pa";
        QTest::newRow("beside the program") << QStringList{"default.pa"} << "default.pa";
        QTest::newRow("in the folder only") << QStringList{"pulseaudio/default.pa"} << "pulseaudio/default.pa";
        QTest::newRow("none") << QStringList() << "";
    }

    void pulseaudioBaseConfig()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        // This check runs before any fixture is built, because such a file would make the copy's
        // answer depend on the machine.
        for (const char *system : {"/usr/lib/zel/etc/default.pa", "/usr/lib/zel/etc/pulseaudio/default.pa"}) {
            if (QFileInfo::exists(QString::fromLatin1(system)))
                QSKIP("This machine has a system-wide script that would take part");
        }

        Bundle bundle;
        QVERIFY(bundle.isValid());
        for (const QString &file : qAsConst(files))
            QVERIFY(makeFile(bundle.appDir() + QLatin1Char('/') + file, false, "load-module module-null-sink\n"));
        const QString found = bundle.run({QStringLiteral("baseConfig")});
        if (expected.isEmpty()) {
            QCOMPARE(found, QString());
            QVERIFY(bundle.stderrText.contains(QStringLiteral("Failed to find default.pa")));
        } else {
            // The answer is expected with native separators, which on Linux leaves the slashes
            // unchanged.
            QCOMPARE(found, QDir::toNativeSeparators(bundle.appDir() + QLatin1Char('/') + expected));
        }
    }

    void usbDatabaseIsNotBuiltIn()
    {
        // It is queried twice, and the second call must also give an empty string.
        QCOMPARE(PathTools::getUsbDatabase(), QString());
        QCOMPARE(PathTools::getUsbDatabase(), QString());
    }

private:
    QScopedPointer<TempHome> m_home;
};

// "--pathtools <lookup> [name]" runs one lookup and prints its answer (used by Bundle above);
// anything else runs the tests.
int main(int argc, char **argv)
{
    // Lookup mode needs at least a lookup name after --pathtools, and findBin also needs the
    // program name; any other form exits with 2.
    QCoreApplication app(argc, argv);
    if (argc >= 3 && qstrcmp(argv[1], "--pathtools") == 0) {
        const QByteArray lookup = argv[2];
        QString answer;
        if (lookup == "findBin" && argc >= 4)
            answer = PathTools::findBin(QString::fromLocal8Bit(argv[3]));
        else if (lookup == "moduleDir")
            answer = PathTools::getPulseaudioModuleDir();
        else if (lookup == "baseConfig")
            answer = PathTools::getPulseaudioBaseConfig();
        else
            return 2;
        // The answer is printed without a trailing newline, so Bundle::run's output compares
        // directly with a path, and an empty answer prints nothing.
        std::fputs(answer.toUtf8().constData(), stdout);
        return 0;
    }
    // Any other command line runs the tests, passing the arguments on to QTest.
    TestPathTools test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pathtools.moc"
