// Runs the built ZEL_Client in a temporary home and checks what a user sees: standard output and
// error, the exit status and the log file.
#include "temphome.h"
#include "testoutput.h"
#include "xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Run
{
    int status = -1;
    QString out;
    QString err;
};

const QString PROGRAM = QStringLiteral(ZEL_BIN_DIR "/ZEL_Client");

const QString DISPLAY_MISSING =
    QStringLiteral("ZEL_Client: this function needs an X display, but DISPLAY is not set.\n");

// By default the program runs in the C locale, without ZEL_ variables, without an X display and
// without a chosen Qt platform: it has to pick the offscreen platform itself.
QProcessEnvironment programEnvironment(const TempHome &home, const QMap<QString, QString> &set = {},
                                       const QStringList &unset = {})
{
    QProcessEnvironment env;
    for (const QString &entry : home.environment()) {
        const int equals = entry.indexOf(QLatin1Char('='));
        if (equals > 0)
            env.insert(entry.left(equals), entry.mid(equals + 1));
    }
    for (const QString &name : env.keys()) {
        if (name.startsWith(QLatin1String("ZEL_")) || name.startsWith(QLatin1String("LC_"))
            || name == QLatin1String("LANGUAGE"))
            env.remove(name);
    }
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    for (auto it = set.cbegin(); it != set.cend(); ++it)
        env.insert(it.key(), it.value());
    for (const QString &name : unset)
        env.remove(name);
    return env;
}

Run runProgram(const TempHome &home, const QStringList &arguments, const QMap<QString, QString> &set = {},
               const QStringList &unset = {}, const QString &workingDirectory = QString())
{
    QProcess process;
    process.setProcessEnvironment(programEnvironment(home, set, unset));
    process.setWorkingDirectory(workingDirectory.isEmpty() ? home.path() : workingDirectory);
    process.start(PROGRAM, arguments);
    Run run;
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(10000);
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    TestOutput::keepCapture(out, err);
    run.out = QString::fromUtf8(out);
    run.err = QString::fromUtf8(err);
    return run;
}

QStringList logLines(const TempHome &home)
{
    QFile file(home.logFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The text of the last log line containing marker, from the marker on.
QString lastLogEntry(const TempHome &home, const QString &marker)
{
    const QStringList lines = logLines(home);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const int at = it->indexOf(marker);
        if (at >= 0)
            return it->mid(at);
    }
    return QString();
}

// Puts a loopback port that nothing listens on where the arguments say "closed".
// Fills a closed loopback port in for "closed", also inside a link.
bool fillClosedPort(QStringList &arguments)
{
    if (arguments.filter(QStringLiteral("closed")).isEmpty())
        return true;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return false;
    arguments.replaceInStrings(QStringLiteral("closed"), QString::number(server.serverPort()));
    server.close();
    return true;
}

// Runs the program with the dynamic loader's trace; *loaded gets the trace (every library the one
// process loaded, as "file=NAME" entries).
Run runTraced(const TempHome &home, const QStringList &arguments, QMap<QString, QString> set, QString *loaded)
{
    QTemporaryDir trace;
    if (!trace.isValid())
        return {};
    set.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    set.insert(QStringLiteral("LD_DEBUG_OUTPUT"), trace.filePath(QStringLiteral("ld")));
    const Run run = runProgram(home, arguments, set);
    const QStringList traces = QDir(trace.path()).entryList(QDir::Files);
    if (traces.size() != 1) // one process
        return {};
    QFile file(trace.filePath(traces.first()));
    if (file.open(QIODevice::ReadOnly))
        *loaded = QString::fromUtf8(file.readAll());
    return run;
}

const char *const GUI_LIBRARIES[] = {"libzelclientgui.so.5", "libQt5Widgets.so.5", "libQt5Gui.so.5",
                                     "libqt5keychain.so.1"};

} // namespace

class TestClientProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void version_data();
    void version();
    void helpAndHelpAllAgree();
    void helpTextIsTheStoredOne();
    void commandLineErrors_data();
    void commandLineErrors();
    void logLineFormat();
    void logStartsWithVersion();
    void logDirectoryPrivate_data();
    void logDirectoryPrivate();
    void logRotates_data();
    void logRotates();
    void logFileFallback_data();
    void logFileFallback();
    void maskedCommandLine_data();
    void maskedCommandLine();
    void displayPolicy_data();
    void displayPolicy();
    void unreachableDisplay_data();
    void unreachableDisplay();
    void headlessRunsWithoutPlatform_data();
    void headlessRunsWithoutPlatform();
    void guiLoadedOnlyToShowSomething_data();
    void guiLoadedOnlyToShowSomething();
    void desktopConnectionWithoutGui_data();
    void desktopConnectionWithoutGui();
    void windowSetsUpOpenGlOnlyWhenAsked_data();
    void windowSetsUpOpenGlOnlyWhenAsked();
    void brokerCommandWithoutDisplay();
    void spanishTranslation_data();
    void spanishTranslation();
    void spanishHelp();
    void settingsFileTextForms();
    void settingsOfEarlierBuildsMovedAtStart();
    void linkCannotWidenSettings();
    void optionsThatQtAlsoKnows();
    void nxMessageWithoutScreen();
    void nxMessageForAnEndedAsker();
    void nxMessageClosesWhenTheAskerEnds();
};

void TestClientProgram::initTestCase()
{
    QVERIFY2(QFile::exists(PROGRAM), qPrintable(PROGRAM));
}

void TestClientProgram::version_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");

    QTest::newRow("--version without a display") << QStringList{"--version"} << false;
    QTest::newRow("-v without a display") << QStringList{"-v"} << false;
    QTest::newRow("--version with a display") << QStringList{"--version"} << true;
    QTest::newRow("--version wins over a command") << QStringList{"--version", "--ping"} << false;
}

void TestClientProgram::version()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    TempHome home;
    QMap<QString, QString> env;
    if (display) // the variable alone: the offscreen platform draws nothing anyway
        env = {{"DISPLAY", ":97"}, {"QT_QPA_PLATFORM", "offscreen"}};
    const Run run = runProgram(home, arguments, env);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.out, QStringLiteral("5.1.0\n"));
    QCOMPARE(run.status, 0);
    QVERIFY(!lastLogEntry(home, "Exit: version command").isEmpty());
}

void TestClientProgram::helpAndHelpAllAgree()
{
    TempHome home;
    const Run help = runProgram(home, {"--help"});
    const Run helpAll = runProgram(home, {"--help-all"});
    const Run shortHelp = runProgram(home, {"-h"});
    QCOMPARE(help.status, 0);
    QCOMPARE(help.err, QString());
    QCOMPARE(helpAll.status, 0);
    QCOMPARE(shortHelp.status, 0);
    QCOMPARE(helpAll.out, help.out);
    QCOMPARE(shortHelp.out, help.out);

    QVERIFY(help.out.startsWith("ZEL_Client - ZEL Client\n"));
    QVERIFY(help.out.contains(QStringLiteral("  INI file location: %1\n").arg(home.settingsFile())));
    QVERIFY(help.out.contains(QStringLiteral("  Log file location: %1\n").arg(home.logFile())));
    QVERIFY(help.out.contains("  --vm-id <vm_id>"));
    // The help text's own final line end, nothing added.
    QVERIFY(help.out.endsWith(".ini: enable_usb_redirection=[true|false]\n\n"));
    QVERIFY(!lastLogEntry(home, "Exit: help command").isEmpty());
}

// Byte for byte the help users read today, which the manual page and the completion are made from.
void TestClientProgram::helpTextIsTheStoredOne()
{
    QFile file(QStringLiteral(ZEL_SOURCE_DIR "/tests/client/data/help.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString expected = QString::fromUtf8(file.readAll());
    TempHome home;
    expected.replace(QLatin1String("@PROGRAM@"), PROGRAM);
    expected.replace(QLatin1String("@SETTINGS_FILE@"), home.settingsFile());
    expected.replace(QLatin1String("@LOG_FILE@"), home.logFile());

    const Run help = runProgram(home, {"--help"});
    QCOMPARE(help.status, 0);
    QCOMPARE(help.err, QString());
    QCOMPARE(help.out, expected);
}

void TestClientProgram::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unknown option 'bogus'.";
    QTest::newRow("missing value") << QStringList{"--vm-id"} << "Missing value after '--vm-id'.";
    QTest::newRow("two commands")
        << QStringList{"--ping", "--list-vms"}
        << "Error: Only one of the following options can be used at a time: ping, list-vms, list-applications, "
           "connect-to-vm, stop-vm, authenticate-user, create-auth-token. You specified: ping, list-vms";
    QTest::newRow("missing host") << QStringList{"--ping"}
                                  << "--ping requires --host (via CLI, .ini, or ZEL_ env vars).";
    QTest::newRow("wrong protocol") << QStringList{"--connect-to-vm", "--host", "h", "--token", "t", "--vm-id", "2",
                                                   "--vm-protocol",   "vnc"}
                                    << "--connect-to-vm: --vm-protocol must be either 'nx' or 'rdp'.";
    QTest::newRow("unknown dialog type")
        << QStringList{"--dialog", "popup", "--message", "m"}
        << "Unknown dialog type 'popup' for --dialog; expected one of: ok, error, yesno, yesnosuspend, panic, "
           "pulldown, quit.";
    QTest::newRow("value given to a flag")
        << QStringList{"--ssl-no-cert-check", "false", "--ping", "--host", "h"} << "Unexpected argument 'false'.";
    QTest::newRow("stray word without a command")
        << QStringList{"--host", "h", "extra"} << "Unexpected argument 'extra'.";
    QTest::newRow("two URIs are no URI launch") << QStringList{"zelclient://h/?vm_id=1", "--ping"}
                                                << "--ping requires --host (via CLI, .ini, or ZEL_ env vars).";
}

void TestClientProgram::commandLineErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    TempHome home;
    const Run run = runProgram(home, arguments);
    QCOMPARE(run.err, message + QLatin1Char('\n'));
    QCOMPARE(run.out, QString());
    QCOMPARE(run.status, 1);
    QVERIFY(!lastLogEntry(home, "Exit: command line parse error").isEmpty());
}

void TestClientProgram::logLineFormat()
{
    TempHome home;
    QCOMPARE(runProgram(home, {"--version"}).status, 0);
    QCOMPARE(runProgram(home, {"--help"}).status, 0);

    const QStringList lines = logLines(home);
    QVERIFY(!lines.isEmpty());
    static const QRegularExpression format(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}( DEBUG| INFO | WARN | CRIT | FATAL) \[[^\]]*:\d+\] )"));
    QStringList started;
    for (const QString &line : lines) {
        if (line.contains(" DEBUG ") || line.contains(" INFO ") || line.contains(" WARN "))
            QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        if (line.contains("Client started"))
            started << line;
    }
    // The file grows across runs.
    QCOMPARE(started.size(), 2);
    QVERIFY2(QRegularExpression(R"( INFO  \[[^\]]*main\.cpp:\d+\] Client started$)").match(started.first()).hasMatch(),
             qPrintable(started.first()));
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate).left(10);
    QVERIFY(started.last().startsWith(now) || started.last() < now); // local date, ISO form
    QVERIFY(lines.filter(QRegularExpression(R"( DEBUG \[[^\]]*:\d+\] Loading settings$)")).size() == 2);
    QVERIFY(lines.filter(QRegularExpression(R"( WARN  \[[^\]]*:\d+\] Failed to load translation for C$)")).size() == 2);
    // The log can tell about the user's sessions: only the user reads it.
    QCOMPARE(QFile::permissions(home.logFile()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
}

void TestClientProgram::logStartsWithVersion()
{
    TempHome home;
    QCOMPARE(runProgram(home, {"--version"}).status, 0);
    QCOMPARE(runProgram(home, {"--bogus"}).status, 1);

    const QStringList lines = logLines(home);
    QVERIFY(!lines.isEmpty());
    static const QRegularExpression versionLine(R"( INFO  \[[^\]]*main\.cpp:\d+\] ZEL_Client version 5\.1\.0$)");
    QVERIFY2(versionLine.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    // Every run: the version line comes right before the command line.
    int runs = 0;
    for (int i = 1; i < lines.size(); ++i) {
        if (lines.at(i).contains("ZELClient invocation:")) {
            QVERIFY2(versionLine.match(lines.at(i - 1)).hasMatch(), qPrintable(lines.at(i - 1)));
            ++runs;
        }
    }
    QCOMPARE(runs, 2);
}

void TestClientProgram::logDirectoryPrivate_data()
{
    QTest::addColumn<int>("mask");

    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 077") << 077;
}

void TestClientProgram::logDirectoryPrivate()
{
    QFETCH(int, mask);
    TempHome home;
    const QString logDir = QFileInfo(home.logFile()).absolutePath();
    QVERIFY(!QFileInfo::exists(logDir));

    const mode_t previous = ::umask(mode_t(mask));
    const Run run = runProgram(home, {"--version"});
    ::umask(previous);
    QCOMPARE(run.status, 0);

    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(logDir).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(int(info.st_mode & 07777), 0700);
    QVERIFY(QFile::exists(home.logFile()));
}

void TestClientProgram::logRotates_data()
{
    QTest::addColumn<bool>("full");

    QTest::newRow("full log: moved aside, the oldest dropped") << true;
    QTest::newRow("log with room: appended to") << false;
}

void TestClientProgram::logRotates()
{
    QFETCH(bool, full);
    TempHome home;
    const QString log = home.logFile();
    QVERIFY(QDir().mkpath(QFileInfo(log).absolutePath()));
    const auto write = [](const QString &name, const QByteArray &content) {
        QFile file(name);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    // One MiB is where a log file counts as full.
    const QByteArray current = "old-0\n" + QByteArray(full ? 1024 * 1024 : 1000, 'x') + '\n';
    QVERIFY(write(log, current));
    for (int i = 1; i <= 3; ++i)
        QVERIFY(write(QStringLiteral("%1.%2").arg(log).arg(i), QStringLiteral("old-%1\n").arg(i).toUtf8()));

    QCOMPARE(runProgram(home, {"--version"}).status, 0);

    const auto read = [](const QString &name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };
    const QByteArray now = read(log);
    QVERIFY(now.contains("Client started"));
    if (full) {
        QVERIFY(!now.contains("old-0"));
        QVERIFY(now.size() < 64 * 1024);
        QCOMPARE(read(log + ".1"), current);
        QCOMPARE(read(log + ".2"), QByteArray("old-1\n"));
        QCOMPARE(read(log + ".3"), QByteArray("old-2\n"));
        QVERIFY(!QFile::exists(log + ".4"));
    } else {
        QVERIFY(now.startsWith(current));
        QCOMPARE(read(log + ".1"), QByteArray("old-1\n"));
        QCOMPARE(read(log + ".3"), QByteArray("old-3\n"));
    }
    QCOMPARE(QFile::permissions(log) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
}

void TestClientProgram::logFileFallback_data()
{
    QTest::addColumn<bool>("homeUsable");

    QTest::newRow("log directory blocked: the home directory") << true;
    QTest::newRow("home unusable too: no log, nothing on the console") << false;
}

void TestClientProgram::logFileFallback()
{
    QFETCH(bool, homeUsable);
    TempHome home;
    // A file where a directory should be makes both places fail even for root.
    QVERIFY(QDir().mkpath(home.dataDir() + "/zel-client-qt"));
    QFile blocker(home.dataDir() + "/zel-client-qt/logs");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString fakeHome = home.path() + "/home-is-a-file";
    QFile homeFile(fakeHome);
    QVERIFY(homeFile.open(QIODevice::WriteOnly));
    homeFile.close();
    const QMap<QString, QString> env =
        homeUsable ? QMap<QString, QString>() : QMap<QString, QString>{{"HOME", fakeHome}};
    const QString fallback = (homeUsable ? home.path() : fakeHome) + "/zel.log";

    const Run version = runProgram(home, {"--version"}, env);
    QCOMPARE(version.err, QString());
    QCOMPARE(version.out, QStringLiteral("5.1.0\n"));
    QCOMPARE(version.status, 0);
    const Run help = runProgram(home, {"--help"}, env);
    QCOMPARE(help.err, QString());
    QCOMPARE(help.status, 0);
    if (homeUsable) {
        QVERIFY(help.out.contains(QStringLiteral("  Log file location: %1\n").arg(fallback)));
        QFile log(fallback);
        QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
        QCOMPARE(QString::fromUtf8(log.readAll()).count(QStringLiteral("Client started")), 2);
    } else {
        QVERIFY(help.out.contains(QStringLiteral("  Log file location: (not set)\n")));
    }
}

void TestClientProgram::maskedCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QStringList>("secrets");

    QTest::newRow("password as next argument")
        << QStringList{"--password", "s3cret", "--version"} << "--password ******** --version" << QStringList{"s3cret"};
    QTest::newRow("password joined by =") << QStringList{"--host", "h", "--password=s3=cret", "--version"}
                                          << "--host h --password=******** --version" << QStringList{"s3=cret"};
    QTest::newRow("-p") << QStringList{"-p", "s3cret"} << "-p ********" << QStringList{"s3cret"};
    QTest::newRow("URI with user, password and token")
        << QStringList{"zelclient://alice:s3cret@broker.example.com:8443/?vm_id=7&TOKEN=tok123&vm_protocol=nx"}
        << "zelclient://alice:********@broker.example.com:8443/?vm_id=7&TOKEN=********&vm_protocol=nx"
        << QStringList{"s3cret", "tok123"};
    QTest::newRow("URI with items in the path")
        << QStringList{"zelclient://broker.example.com/vm_id=7&token=tok123"}
        << "zelclient://broker.example.com/vm_id=7&token=********" << QStringList{"tok123"};
    QTest::newRow("token option") << QStringList{"--token", "tok123", "--version"} << "--token ******** --version"
                                  << QStringList{"tok123"};
    QTest::newRow("second factor joined by =") << QStringList{"-second-factor=123456", "--version"}
                                               << "-second-factor=******** --version" << QStringList{"123456"};
    QTest::newRow("URI with a raw @ in the user name")
        << QStringList{"zelclient://al@ice:pw1@broker.example.com/?vm_id=1"}
        << "zelclient://********@broker.example.com/?vm_id=1" << QStringList{"pw1", "ice:"};
    QTest::newRow("URI with a percent-encoded password key")
        << QStringList{"zelclient://broker.example.com/?vm_id=7&%70assword=pw2"}
        << "zelclient://broker.example.com/?vm_id=7&%70assword=********" << QStringList{"pw2"};
    QTest::newRow("URI with a percent-encoded password key in the path")
        << QStringList{"zelclient://broker.example.com/vm_id=7&%50ASSWORD=pw3"}
        << "zelclient://broker.example.com/vm_id=7&%50ASSWORD=********" << QStringList{"pw3"};
    QTest::newRow("URI with a port out of range")
        << QStringList{"zelclient://alice:pw4@broker.example.com:99999/?vm_id=1&vm_protocol=nx"}
        << "zelclient://alice:********@broker.example.com:99999/?vm_id=1&vm_protocol=nx" << QStringList{"pw4"};
    QTest::newRow("URI that does not parse, colons in the user information")
        << QStringList{"zelclient://al:ice:pw5@broker.example.com:port/?vm_id=1"}
        << "zelclient://al:********@broker.example.com:port/?vm_id=1" << QStringList{"pw5", "ice:"};
    QTest::newRow("URI left over after the options")
        << QStringList{"--ping", "--host", "h", "zelclient://alice:pw6@h/?token=tok6"}
        << "--ping --host h zelclient://alice:********@h/?token=********" << QStringList{"pw6", "tok6"};
    QTest::newRow("other arguments kept")
        << QStringList{"--username", "alice", "--version"} << "--username alice --version" << QStringList{};
}

void TestClientProgram::maskedCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, logged);
    QFETCH(QStringList, secrets);
    TempHome home;
    const Run run = runProgram(home, arguments);
    QVERIFY(run.status >= 0);

    QCOMPARE(lastLogEntry(home, "ZELClient invocation:"),
             QStringLiteral("ZELClient invocation: %1 %2").arg(PROGRAM, logged));
    QFile file(home.logFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    for (const QString &secret : secrets) {
        QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY2(!run.out.contains(secret) && !run.err.contains(secret), qPrintable(run.out + run.err));
    }
}

void TestClientProgram::displayPolicy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");

    const QStringList connect = {"--connect-to-vm", "--host", "h", "--token", "t", "--vm-id", "2",
                                 "--vm-protocol",   "nx"};
    QTest::newRow("main window needs a display") << QStringList{} << 1 << DISPLAY_MISSING;
    QTest::newRow("experimental window too") << QStringList{"--experimental", "--host", "h"} << 1 << DISPLAY_MISSING;
    QTest::newRow("desktop connection needs a display") << connect << 1 << DISPLAY_MISSING;
    // Refused before the broker is asked: host h does not resolve, which would give status 2.
    QTest::newRow("URI launch needs a display")
        << QStringList{"zelclient://u:p@h/?vm_id=2&vm_protocol=nx"} << 1 << DISPLAY_MISSING;
    QTest::newRow("NX dialog needs a display")
        << QStringList{"--dialog", "ok", "--message", "Hello"} << 1 << DISPLAY_MISSING;
    QTest::newRow("help does not") << QStringList{"--help"} << 0 << "";
    QTest::newRow("errors do not") << QStringList{"--bogus"} << 1 << "Unknown option 'bogus'.\n";
}

void TestClientProgram::displayPolicy()
{
    QFETCH(QStringList, arguments);
    TempHome home;
    const Run run = runProgram(home, arguments);
    QTEST(run.status, "status");
    QTEST(run.err, "err");
}

// A broker command reaches the broker (here: a closed port) without any display.
void TestClientProgram::brokerCommandWithoutDisplay()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString port = QString::number(server.serverPort());
    server.close();

    TempHome home;
    const Run run = runProgram(home, {"--ping", "--host", "127.0.0.1", "--port", port});
    QCOMPARE(run.err, QStringLiteral("Socket error: Connection refused\n"));
    QCOMPARE(run.out, QString());
    QCOMPARE(run.status, 2);
    QVERIFY(!lastLogEntry(home, "Ping with parameters:").isEmpty());
}

// DISPLAY names an X server that is not there: only what needs a display fails.
void TestClientProgram::unreachableDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("version") << QStringList{"--version"} << 0 << "5.1.0\n"
                             << "";
    QTest::newRow("parse error") << QStringList{"--bogus"} << 1 << ""
                                 << "Unknown option 'bogus'.\n";
    QTest::newRow("window") << QStringList{} << 1 << ""
                            << "ZEL_Client: cannot connect to the X display :4999.\n";
    QTest::newRow("NX dialog") << QStringList{"--dialog", "ok", "--message", "m"} << 1 << ""
                               << "ZEL_Client: cannot connect to the X display :4999.\n";
    QTest::newRow("desktop connection")
        << QStringList{"--connect-to-vm", "--host", "127.0.0.1",     "--port", "closed", "--token", "t",
                       "--vm-id",         "2",      "--vm-protocol", "nx"}
        << 1 << ""
        << "ZEL_Client: cannot connect to the X display :4999.\n";
    QTest::newRow("link") << QStringList{"zelclient://u:p@127.0.0.1:closed/?vm_id=2&vm_protocol=nx"} << 1 << ""
                          << "ZEL_Client: cannot connect to the X display :4999.\n";
}

void TestClientProgram::unreachableDisplay()
{
    QFETCH(QStringList, arguments);
    QVERIFY(fillClosedPort(arguments));
    TempHome home;
    QVERIFY(!QFile::exists("/tmp/.X11-unix/X4999"));
    const Run run = runProgram(home, arguments, {{"DISPLAY", ":4999"}});
    QTEST(run.err, "err");
    QTEST(run.out, "out");
    QTEST(run.status, "status");
}

// Help, version, parse errors and the broker commands load no Qt platform at all: even one that
// cannot start (the X platform forced on a display that is not there) does not stop them.
void TestClientProgram::headlessRunsWithoutPlatform_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("version") << QStringList{"--version"} << 0 << "5.1.0\n"
                             << "";
    QTest::newRow("parse error") << QStringList{"--bogus"} << 1 << ""
                                 << "Unknown option 'bogus'.\n";
    QTest::newRow("ping, nothing listening")
        << QStringList{"--ping", "--host", "127.0.0.1", "--port", "closed"} << 2 << ""
        << "Socket error: Connection refused\n";
}

void TestClientProgram::headlessRunsWithoutPlatform()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    QVERIFY(fillClosedPort(arguments));
    TempHome home;
    QVERIFY(!QFile::exists("/tmp/.X11-unix/X4999"));
    const Run run = runProgram(home, arguments, {{"DISPLAY", ":4999"}, {"QT_QPA_PLATFORM", "xcb"}});
    QCOMPARE(run.err, err);
    QTEST(run.out, "out");
    QTEST(run.status, "status");
}

// Headless runs start without the GUI: the dynamic loader reports neither the program's widget
// library nor Qt's GUI libraries. Runs that show something load them, even when they then find no
// display.
void TestClientProgram::guiLoadedOnlyToShowSomething_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("gui");

    QTest::newRow("version") << QStringList{"--version"} << 0 << false;
    QTest::newRow("help") << QStringList{"--help"} << 0 << false;
    QTest::newRow("parse error") << QStringList{"--bogus"} << 1 << false;
    QTest::newRow("ping") << QStringList{"--ping", "--host", "127.0.0.1", "--port", "closed"} << 2 << false;
    QTest::newRow("list") << QStringList{"--list-vms", "--host", "127.0.0.1", "--port", "closed", "--token", "t"} << 2
                          << false;
    QTest::newRow("window") << QStringList{} << 1 << true;
    QTest::newRow("NX dialog") << QStringList{"--dialog", "ok", "--message", "m"} << 1 << true;
}

void TestClientProgram::guiLoadedOnlyToShowSomething()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, gui);
    QVERIFY(fillClosedPort(arguments));
    TempHome home;
    QString loaded;
    const Run run = runTraced(home, arguments, {}, &loaded);
    QTEST(run.status, "status");
    QVERIFY2(loaded.contains(QLatin1String("file=libQt5Network.so.5")), qPrintable(loaded.left(2000)));
    for (const char *library : GUI_LIBRARIES)
        QVERIFY2(loaded.contains(QStringLiteral("file=%1").arg(QLatin1String(library))) == gui, library);
}

// A desktop connection needs the X display for its display program, not for itself: it asks the
// display as the X platform would (access control included) and reaches the broker without the
// GUI. The link asks its question only for another broker.
void TestClientProgram::desktopConnectionWithoutGui_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("cookie");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");

    const QStringList connect{"--connect-to-vm", "--host", "127.0.0.1",     "--port", "closed", "--token", "t",
                              "--vm-id",         "2",      "--vm-protocol", "nx"};
    const QString refused = QStringLiteral("Socket error: Connection refused\n");
    QTest::newRow("command") << connect << true << 2 << refused;
    QTest::newRow("command, display refuses us") << connect << false << 1 << "cannot connect to the X display";
    const QStringList link{"zelclient://u:p@127.0.0.1:closed/?vm_id=2&vm_protocol=nx"};
    QTest::newRow("link") << link << true << 2 << refused;
    QTest::newRow("link, display refuses us") << link << false << 1 << "cannot connect to the X display";
}

void TestClientProgram::desktopConnectionWithoutGui()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, cookie);
    QFETCH(QString, err);
    QVERIFY(fillClosedPort(arguments));
    XvfbDisplay xvfb;
    xvfb.setAuthorized(true);
    QVERIFY2(xvfb.start(), "Xvfb does not start");
    TempHome home;
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    const QString authority = cookie ? xvfb.authorityFile() : empty.filePath(QStringLiteral("Xauthority"));
    QString loaded;
    const Run run = runTraced(home, arguments, {{"DISPLAY", xvfb.name()}, {"XAUTHORITY", authority}}, &loaded);
    QTEST(run.status, "status");
    QVERIFY2(run.err.contains(err), qPrintable(run.err));
    QVERIFY2(loaded.contains(QLatin1String("file=libQt5Network.so.5")), qPrintable(loaded.left(2000)));
    for (const char *library : GUI_LIBRARIES)
        QVERIFY2(!loaded.contains(QStringLiteral("file=%1").arg(QLatin1String(library))), library);
}

// Nothing in the window draws with OpenGL: shown on an X display it loads no GL integration of
// Qt's X platform (which would load the OpenGL driver), unless the user's environment asks for one.
void TestClientProgram::windowSetsUpOpenGlOnlyWhenAsked_data()
{
    QTest::addColumn<QString>("integration");
    QTest::addColumn<bool>("loaded");

    QTest::newRow("user chose nothing") << QString() << false;
    QTest::newRow("user asks for GLX") << "xcb_glx" << true;
}

void TestClientProgram::windowSetsUpOpenGlOnlyWhenAsked()
{
    QFETCH(QString, integration);
    QFETCH(bool, loaded);
    XvfbDisplay xvfb;
    QVERIFY2(xvfb.start(), "Xvfb does not start");
    TempHome home;
    QMap<QString, QString> set{{"DISPLAY", xvfb.name()}};
    if (!integration.isEmpty())
        set.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), integration);
    QProcess program;
    program.setProcessEnvironment(programEnvironment(home, set));
    program.setWorkingDirectory(home.path());
    program.start(PROGRAM, QStringList());
    QVERIFY(program.waitForStarted(30000));
    const QString pid = QString::number(program.processId());
    const auto windowShown = [&] {
        QProcess xdotool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), xvfb.name());
        xdotool.setProcessEnvironment(environment);
        xdotool.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", pid});
        return xdotool.waitForFinished(30000) && !xdotool.readAllStandardOutput().trimmed().isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(windowShown(), 60000);
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(mapped.contains("/libQt5Widgets.so.5") && mapped.contains("/platforms/libqxcb.so"), mapped.constData());
    QCOMPARE(mapped.contains("/xcbglintegrations/"), loaded);
}

void TestClientProgram::spanishTranslation_data()
{
    QTest::addColumn<bool>("inWorkingDirectory");
    QTest::newRow("i18n under the working directory") << true;
    QTest::newRow("i18n beside the program") << false;
}

void TestClientProgram::spanishTranslation()
{
    QFETCH(bool, inWorkingDirectory);
    TempHome home;
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString shipped = QStringLiteral(ZEL_BIN_DIR "/i18n/ZEL_Client_es.qm");
    QVERIFY2(QFile::exists(shipped), qPrintable(shipped));
    if (inWorkingDirectory) {
        QVERIFY(QDir(work.path()).mkdir("i18n"));
        QVERIFY(QFile::copy(shipped, work.path() + "/i18n/ZEL_Client_es.qm"));
    }

    // Only the language's file exists: a Spanish locale of any country finds it.
    const Run run = runProgram(home, {}, {{"LANG", "es_AR.UTF-8"}}, {}, work.path());
    QCOMPARE(run.status, 1);
    QCOMPARE(run.err,
             QStringLiteral("ZEL_Client: esta funci\u00f3n necesita una pantalla X, pero DISPLAY no est\u00e1 "
                            "definida.\n"));
    const QString from = inWorkingDirectory ? QStringLiteral("i18n") : QStringLiteral(ZEL_BIN_DIR "/i18n");
    QCOMPARE(lastLogEntry(home, "Loaded translation for"), QStringLiteral("Loaded translation for es_AR from ") + from);
}

// The translation is installed before the parser builds its option list and the help text.
void TestClientProgram::spanishHelp()
{
    TempHome home;
    const Run help = runProgram(home, {"--help"}, {{"LANG", "es_ES.UTF-8"}});
    QCOMPARE(help.err, QString());
    QCOMPARE(help.status, 0);
    QVERIFY2(help.out.startsWith(QStringLiteral("ZEL_Client - Cliente ZEL\n\nSINOPSIS:\n")), qPrintable(help.out));
    QVERIFY(help.out.contains(QStringLiteral("\nESTADO DE SALIDA\n")));
    QVERIFY(help.out.contains(QStringLiteral("  Ubicaci\u00f3n del archivo INI: %1\n").arg(home.settingsFile())));
    QVERIFY(!help.out.contains(QStringLiteral("DESCRIPTION:")));
    // The option list wraps long descriptions; what counts is the words next to their option.
    const QString options = help.out.simplified();
    QVERIFY2(options.contains(QStringLiteral("--experimental Activar las funciones experimentales")),
             qPrintable(options));
    QVERIFY(options.contains(QStringLiteral("--parent <pid> Di\u00e1logo - PID del nxagent")));
    // Parameter help from the parameter table, in the option list and in the syntax section.
    QVERIFY(options.contains(QStringLiteral("--host <host> Servidor al que conectarse")));
    QVERIFY(help.out.contains(QStringLiteral("\n  - host: Servidor al que conectarse\n      .ini: host=<string>\n")));

    const Run helpAll = runProgram(home, {"--help-all"}, {{"LANG", "es_ES.UTF-8"}});
    QCOMPARE(helpAll.out, help.out);
}

void TestClientProgram::linkCannotWidenSettings()
{
    TempHome home;
    QVERIFY(QDir().mkpath(QFileInfo(home.settingsFile()).path()));
    QFile ini(home.settingsFile());
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Text));
    ini.write("[Connection]\n"
              "shared_folders=/srv/a\n");
    ini.close();

    // No credentials: the run ends before any connection, after the link has been read.
    const Run run = runProgram(home,
                               {"zelclient://h/?vm_id=1&vm_protocol=rdp&xfreerdp_extra_args=/v:elsewhere"
                                "&shared_folders=/srv/a&shared_folders=/etc&ssl_no_cert_check=1"});
    QCOMPARE(run.status, 1);
    const QStringList warnings = logLines(home).filter(" WARN  ");
    const QStringList expected = {
        "Ignoring xfreerdp_extra_args from a zelclient:// link: a link cannot add arguments to the display program.",
        "Ignoring shared folder /etc from a zelclient:// link: it is not shared in the user's own settings.",
        "Ignoring ssl_no_cert_check from a zelclient:// link: a link cannot turn certificate checks off."};
    for (const QString &text : expected)
        QVERIFY2(warnings.filter(text).size() == 1, qPrintable(warnings.join('\n')));
    const QString parameters = lastLogEntry(home, "Params after parsing zelclient:// URI:");
    QVERIFY2(parameters.contains("/srv/a") && !parameters.contains("/etc") && !parameters.contains("elsewhere")
                 && !parameters.contains("ssl_no_cert_check"),
             qPrintable(parameters));
    // The user sees it too, not only the log.
    QVERIFY2(run.err.contains("Ignoring ssl_no_cert_check from a zelclient:// link"), qPrintable(run.err));
}

// Whatever the run, the program first moves what earlier builds kept elsewhere or under other keys:
// the variables to forward join environment_variables, the old USB switch becomes usb_forwarding.
void TestClientProgram::settingsOfEarlierBuildsMovedAtStart()
{
    TempHome home;
    const QString folder = home.configDir() + QStringLiteral("/Telmor");
    QVERIFY(QDir().mkpath(folder));
    const QString oldStore = folder + QStringLiteral("/ZEL Client.conf");
    QFile store(oldStore);
    QVERIFY(store.open(QIODevice::WriteOnly | QIODevice::Text));
    store.write("[Params]\nZELEnvVar\\1\\envvar=LANG\nZELEnvVar\\2\\envvar=EDITOR\nZELEnvVar\\size=2\n");
    store.close();
    QFile ini(home.settingsFile());
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Text));
    ini.write("[Connection]\nhost=ini.example.com\nenable_usb_redirection=true\n");
    ini.close();

    const Run run = runProgram(home, {"--version"});
    QCOMPARE(run.status, 0);
    QVERIFY(!QFile::exists(oldStore));
    QVERIFY(ini.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(ini.readAll()).split(QLatin1Char('\n'));
    for (const char *line : {"host=ini.example.com", "environment_variables=LANG, EDITOR", "usb_forwarding=true",
                             "[General]", "version=1"})
        QVERIFY2(lines.contains(QLatin1String(line)), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("enable_usb_redirection")));
    QVERIFY(!lastLogEntry(home, "Settings: moved the environment variables to forward").isEmpty());
    QVERIFY(!lastLogEntry(home, "Settings: moved Connection/enable_usb_redirection").isEmpty());
}

void TestClientProgram::settingsFileTextForms()
{
    TempHome home;
    QVERIFY(QDir().mkpath(QFileInfo(home.settingsFile()).path()));
    QFile ini(home.settingsFile());
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Text));
    // Written by hand, the way the help text shows the command line's forms.
    ini.write("[Connection]\n"
              "host=ini.example.com\n"
              "geometry=1280x800\n"
              "shared_usb_devices=047f:c056, 27c6:633c@UID123\n"
              "password=czNjcmV0\n"
              "vm_id=5\n");
    ini.close();

    const Run run = runProgram(home, {"--vm-id", "9"}, {{"ZEL_HOST", "env.example.com"}});
    QCOMPARE(run.err, DISPLAY_MISSING);

    const QString afterIni = lastLogEntry(home, "Loaded connection parameters (after ini):");
    QVERIFY2(afterIni.contains("QSize(1280, 800)"), qPrintable(afterIni));
    QVERIFY2(afterIni.contains("devPath") && afterIni.count("vendor") == 2, qPrintable(afterIni));
    QVERIFY(afterIni.contains("\"ini.example.com\""));
    QVERIFY(!afterIni.contains("s3cret") && !afterIni.contains("czNjcmV0"));

    const QString afterEnv = lastLogEntry(home, "Loaded connection parameters (after env):");
    QVERIFY(afterEnv.contains("\"env.example.com\""));
    QVERIFY(afterEnv.contains("\"vm_id\" = QVariant(QString, \"5\")"));

    const QString afterCli = lastLogEntry(home, "Params after parsing command line parameters:");
    QVERIFY2(afterCli.contains("\"vm_id\" = QVariant(int, 9)"), qPrintable(afterCli));
    QVERIFY(afterCli.contains("\"env.example.com\""));
    QVERIFY(afterCli.contains("QSize(1280, 800)"));
    QVERIFY(afterCli.contains("\"password\" = ********"));
}

// On X11, Qt itself understands -display and -geometry; the program's --display (NX dialog) and
// --geometry (window size) must reach the program, and Qt must not act on them.
void TestClientProgram::optionsThatQtAlsoKnows()
{
    XvfbDisplay xvfb;
    QVERIFY2(xvfb.start(), "Xvfb does not start");

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString port = QString::number(server.serverPort());
    server.close();

    TempHome home;
    const Run run = runProgram(home,
                               {"--ping", "--host", "127.0.0.1", "--port", port, "--geometry", "800x600", "--display",
                                ":4242", "--caption", "Saved"},
                               {{"DISPLAY", xvfb.name()}, {"QT_QPA_PLATFORM", "xcb"}});

    // Ran to its end: Qt did not try the display named for the NX dialog.
    QCOMPARE(run.err, QStringLiteral("Socket error: Connection refused\n"));
    QCOMPARE(run.status, 2);
    const QString parsed = lastLogEntry(home, "Params after parsing command line parameters:");
    QVERIFY2(parsed.contains("\"geometry\" = QVariant(QSize, QSize(800, 600))"), qPrintable(parsed));
}

// A platform without a screen would keep an NX message invisible and its process alive for good.
void TestClientProgram::nxMessageWithoutScreen()
{
    TempHome home;
    const Run run = runProgram(home, {"--dialog", "yesno", "--message", "Stalled", "--local", "--parent", "1"},
                               {{"DISPLAY", ":4999"}, {"QT_QPA_PLATFORM", "offscreen"}});
    QCOMPARE(run.err,
             QStringLiteral("ZEL_Client: cannot show the NX message: the Qt platform 'offscreen' has no "
                            "screen.\n"));
    QCOMPARE(run.status, 1);
    QCOMPARE(lastLogEntry(home, "Cannot show the NX message:"),
             QStringLiteral("Cannot show the NX message: the Qt platform 'offscreen' has no screen"));
    QVERIFY(lastLogEntry(home, "Showing message of type").isEmpty());
}

// The process that asked is gone already: nobody is left to answer, nothing is shown.
void TestClientProgram::nxMessageForAnEndedAsker()
{
    XvfbDisplay xvfb;
    QVERIFY2(xvfb.start(), "Xvfb does not start");
    QProcess asker;
    asker.start(QStringLiteral("true"), QStringList());
    QVERIFY(asker.waitForStarted(30000));
    const QString pid = QString::number(asker.processId());
    QVERIFY(asker.waitForFinished(30000));

    TempHome home;
    const Run run = runProgram(home, {"--dialog", "ok", "--message", "Stalled", "--local", "--parent", pid},
                               {{"DISPLAY", xvfb.name()}, {"QT_QPA_PLATFORM", "xcb"}});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.err, QString());
    QCOMPARE(lastLogEntry(home, "The process"),
             QStringLiteral("The process %1 that asked for the message has ended, not showing it").arg(pid));
    QVERIFY(lastLogEntry(home, "Showing message of type").isEmpty());
}

// While the message shows, the end of the process that asked for it closes it: no NX message
// process outlives its session.
void TestClientProgram::nxMessageClosesWhenTheAskerEnds()
{
    XvfbDisplay xvfb;
    QVERIFY2(xvfb.start(), "Xvfb does not start");
    QProcess asker;
    asker.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(asker.waitForStarted(30000));
    const QString pid = QString::number(asker.processId());

    TempHome home;
    QProcess dialog;
    dialog.setProcessEnvironment(programEnvironment(home, {{"DISPLAY", xvfb.name()}, {"QT_QPA_PLATFORM", "xcb"}}));
    dialog.setWorkingDirectory(home.path());
    // The arguments as the NX proxy passes them.
    dialog.start(PROGRAM,
                 {"--dialog", "yesnosuspend", "--caption", "NX", "--message", "The session stalled.", "--display",
                  xvfb.name(), "--local", "--parent", pid});
    QVERIFY(dialog.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!lastLogEntry(home, "Showing message of type").isEmpty(), 60000);
    QCOMPARE(dialog.state(), QProcess::Running);

    asker.kill();
    QVERIFY(asker.waitForFinished(30000));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.state(), QProcess::NotRunning, 30000);
    QCOMPARE(dialog.exitStatus(), QProcess::NormalExit);
    QCOMPARE(dialog.exitCode(), 0);
    QCOMPARE(lastLogEntry(home, "The process"),
             QStringLiteral("The process %1 that asked for the message has ended, closing it").arg(pid));
    // No button was pressed: nothing was sent to anybody.
    QVERIFY(lastLogEntry(home, "Sending SIG").isEmpty());
}

QTEST_GUILESS_MAIN(TestClientProgram)
#include "tst_clientprogram.moc"
