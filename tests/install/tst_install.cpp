// The installed program: an install into a temporary DESTDIR under a prefix with a blank, run and
// checked from there as a user and the desktop would, and the Debian package built from the same tree.
#include "demobrokerprocess.h"
#include "temphome.h"
#include "testbroker.h"
#include "xvfbdisplay.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace {

const QString kPrefix = QStringLiteral("/opt/zel client");
const QString kAppId = QStringLiteral(ZEL_APP_ID);

struct Run
{
    int status = -1;
    QByteArray out;
    QByteArray err;
    QString text() const { return QString::fromUtf8(out + err); }
};

// Environment variables that would let a program find the build tree or a desktop of the machine.
const QStringList kUnset = {
    QStringLiteral("LD_LIBRARY_PATH"),
    QStringLiteral("DISPLAY"),
    QStringLiteral("WAYLAND_DISPLAY"),
    QStringLiteral("LC_ALL"),
    QStringLiteral("LC_MESSAGES"),
    QStringLiteral("LC_NUMERIC"),
    QStringLiteral("LANGUAGE"),
    QStringLiteral("XDG_CURRENT_DESKTOP"),
    QStringLiteral("DESKTOP_SESSION"),
    QStringLiteral("KDE_FULL_SESSION"),
    QStringLiteral("GNOME_DESKTOP_SESSION_ID"),
    QStringLiteral("BROWSER"),
    QStringLiteral("XDG_DATA_DIRS"),
    QStringLiteral("QT_QPA_PLATFORM"),
};

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
        const QString &workingDir = QString(), int timeoutMs = 600000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, arguments);
    Run r;
    if (!process.waitForStarted(30000)) {
        r.err = process.errorString().toUtf8();
        return r;
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        r.err = "timed out: " + process.readAllStandardError();
        return r;
    }
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    r.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return r;
}

// The options of a --help text: every "-x"/"--name" at the start of an entry of Qt's option list.
QStringList helpOptions(const QString &help)
{
    QStringList options;
    bool inList = false;
    const QRegularExpression entry(QStringLiteral("^  (-\\S.*?)(?:\\s{2,}.*)?$"));
    for (const QString &line : help.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Options:"))) {
            inList = true;
            continue;
        }
        if (inList && !line.isEmpty() && !line.at(0).isSpace())
            break;
        const auto m = entry.match(line);
        if (!inList || !m.hasMatch())
            continue;
        for (const QString &name : m.captured(1).split(QStringLiteral(", ")))
            options << name.section(QLatin1Char(' '), 0, 0);
    }
    return options;
}

// The "env: ZEL_..." names of the option syntax section.
QStringList helpVariables(const QString &help)
{
    QStringList names;
    const QRegularExpression env(QStringLiteral("^\\s+env: (ZEL_[A-Z0-9_]+)"), QRegularExpression::MultilineOption);
    for (auto it = env.globalMatch(help); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

// argv of a running process from /proc.
QStringList commandLineOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = f.readAll();
    if (data.endsWith('\0'))
        data.chop(1);
    QStringList args;
    for (const QByteArray &a : data.split('\0'))
        args << QString::fromLocal8Bit(a);
    return args;
}

QList<qint64> processesWithArgument(const QString &argument)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && commandLineOf(pid).contains(argument))
            pids << pid;
    }
    return pids;
}

QString modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QString::number(st.st_mode & 07777, 8);
}

} // namespace

class tst_Install : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installedProgramRuns_data();
    void installedProgramRuns();
    void installedProgramUsesInstalledLibrary();
    void installedProgramPingsBroker();
    void installedTranslationIsFound_data();
    void installedTranslationIsFound();
    void desktopFilesValidate_data();
    void desktopFilesValidate();
    void manualPageRenders();
    void completionOffers_data();
    void completionOffers();
    void linkOpensInstalledProgram();
    void debianPackage();
    void packageSetsHelperSetuid();

private:
    QString installed(const QString &relative) const { return m_root + kPrefix + QLatin1Char('/') + relative; }
    QString program() const { return installed(QStringLiteral("bin/ZEL_Client")); }
    // The user's environment with our home, without the build tree, and the installed bin first in PATH.
    QProcessEnvironment userEnvironment() const;
    QString installedHelp();
    Run complete(const QStringList &words);

    TempHome m_home;
    QTemporaryDir m_dir;
    QString m_root; // the DESTDIR
    QString m_help;
    QString m_package;
};

QProcessEnvironment tst_Install::userEnvironment() const
{
    QProcessEnvironment env;
    for (const QString &entry : m_home.environment()) {
        const int eq = entry.indexOf(QLatin1Char('='));
        if (eq > 0)
            env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    for (const QString &name : kUnset)
        env.remove(name);
    env.insert(QStringLiteral("PATH"), installed(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return env;
}

void tst_Install::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_dir.isValid());
    m_root = m_dir.filePath(QStringLiteral("dest dir"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), m_root);
    const Run r =
        run(QStringLiteral(CMAKE_COMMAND_PATH),
            {QStringLiteral("--install"), QStringLiteral(ZEL_BUILD_DIR), QStringLiteral("--prefix"), kPrefix}, env);
    QVERIFY2(r.status == 0, qPrintable(r.text()));
    QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable(r.text()));
}

QString tst_Install::installedHelp()
{
    if (m_help.isEmpty()) {
        const Run r = run(program(), {QStringLiteral("--help")}, userEnvironment(), m_dir.path());
        if (r.status == 0)
            m_help = QString::fromUtf8(r.out);
    }
    return m_help;
}

void tst_Install::installedProgramRuns_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected"); // a line of standard output

    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0 << QStringLiteral("5.1.0");
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("EXIT STATUS");
    QTest::newRow("bad option") << QStringList{QStringLiteral("--no-such-option")} << 1 << QString();
}

void tst_Install::installedProgramRuns()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, expected);

    const Run r = run(program(), arguments, userEnvironment(), m_dir.path());
    QVERIFY2(r.status == status, qPrintable(r.text()));
    if (!expected.isEmpty())
        QVERIFY2(QString::fromUtf8(r.out).split(QLatin1Char('\n')).contains(expected), qPrintable(r.text()));
}

void tst_Install::installedProgramUsesInstalledLibrary()
{
    const Run r = run(QStringLiteral("ldd"), {program()}, userEnvironment());
    QVERIFY2(r.status == 0, qPrintable(r.text()));
    const QString out = QString::fromUtf8(r.out);
    const QRegularExpression line(QStringLiteral("libzelclient\\.so\\.\\d+ => (.+) \\(0x"));
    const auto m = line.match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out));
    QVERIFY2(m.captured(1).startsWith(m_root + kPrefix + QLatin1Char('/')), qPrintable(out));
    QVERIFY2(!out.contains(QStringLiteral(ZEL_BUILD_DIR)), qPrintable(out));
}

void tst_Install::installedProgramPingsBroker()
{
    DemoBrokerProcess broker;
    QVERIFY(broker.start());
    const Run r = run(program(),
                      {QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--ssl-no-cert-check")},
                      userEnvironment(), m_dir.path());
    QVERIFY2(r.status == 0, qPrintable(r.text()));
    QCOMPARE(r.out, QByteArray("I am alive!\n"));
}

void tst_Install::installedTranslationIsFound_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expected");

    // The window needs a display; without one the program says so in the user's language.
    QTest::newRow("Spanish") << QStringLiteral("es_ES.UTF-8")
                             << QStringLiteral("ZEL_Client: esta función necesita una pantalla X, pero DISPLAY no "
                                               "está definida.");
    QTest::newRow("Spanish of another country")
        << QStringLiteral("es_AR.UTF-8") << QStringLiteral("pero DISPLAY no está definida.");
    QTest::newRow("untranslated") << QStringLiteral("C.UTF-8")
                                  << QStringLiteral("ZEL_Client: this function needs an X display, but DISPLAY is "
                                                    "not set.");
}

void tst_Install::installedTranslationIsFound()
{
    QFETCH(QString, lang);
    QFETCH(QString, expected);

    // Run from a directory without translations: only the installed ones can be found.
    QProcessEnvironment env = userEnvironment();
    env.insert(QStringLiteral("LANG"), lang);
    const Run r = run(program(), {}, env, m_dir.path());
    QVERIFY2(r.status == 1, qPrintable(r.text()));
    QVERIFY2(QString::fromUtf8(r.err).contains(expected), qPrintable(r.text()));
}

void tst_Install::desktopFilesValidate_data()
{
    QTest::addColumn<QString>("validator");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");

    QTest::newRow("desktop entry") << QStringLiteral("desktop-file-validate") << QStringList()
                                   << QStringLiteral("share/applications/%1.desktop").arg(kAppId);
    QTest::newRow("AppStream metainfo") << QStringLiteral("appstreamcli")
                                        << QStringList{QStringLiteral("validate"), QStringLiteral("--no-net")}
                                        << QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId);
}

void tst_Install::desktopFilesValidate()
{
    QFETCH(QString, validator);
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);

    QVERIFY(QFile::exists(installed(file)));
    const Run r = run(validator, arguments << installed(file), userEnvironment());
    QVERIFY2(r.status == 0, qPrintable(r.text()));
    QVERIFY2(!r.text().contains(QLatin1String("error"), Qt::CaseInsensitive), qPrintable(r.text()));
}

void tst_Install::manualPageRenders()
{
    const QString help = installedHelp();
    QVERIFY(!help.isEmpty());
    const QString page = installed(QStringLiteral("share/man/man1/ZEL_Client.1.gz"));
    QVERIFY(QFile::exists(page));

    QProcessEnvironment env = userEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("100"));
    env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
    env.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
    const Run r = run(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-l"), page}, env);
    QVERIFY2(r.status == 0, qPrintable(r.text()));
    QVERIFY2(r.err.isEmpty(), r.err.constData()); // groff warnings: a page with broken markup
    const QString text = QString::fromUtf8(r.out);

    const QStringList sections = {QStringLiteral("NAME"),        QStringLiteral("SYNOPSIS"),
                                  QStringLiteral("DESCRIPTION"), QStringLiteral("OPTIONS"),
                                  QStringLiteral("EXIT STATUS"), QStringLiteral("ENVIRONMENT"),
                                  QStringLiteral("FILES")};
    for (const QString &section : sections)
        QVERIFY2(
            text.contains(QRegularExpression(QStringLiteral("^%1$").arg(section), QRegularExpression::MultilineOption)),
            qPrintable(section));
    // Everything the program documents itself, with the home of whoever reads it.
    const QStringList options = helpOptions(help);
    QVERIFY(options.contains(QStringLiteral("--vm-protocol")));
    for (const QString &option : options)
        QVERIFY2(text.contains(
                     QRegularExpression(QStringLiteral("^\\s+(-\\S+, )?%1\\b").arg(QRegularExpression::escape(option)),
                                        QRegularExpression::MultilineOption)),
                 qPrintable(option));
    const QStringList variables = helpVariables(help);
    QVERIFY(variables.contains(QStringLiteral("ZEL_HOST")));
    const QString environment =
        text.section(QStringLiteral("\nENVIRONMENT\n"), 1).section(QStringLiteral("\nFILES\n"), 0, 0);
    for (const QString &variable : variables)
        QVERIFY2(environment.contains(QStringLiteral("       %1\n").arg(variable)), qPrintable(variable));
    QVERIFY(environment.contains(QStringLiteral("       DISPLAY\n")));
    const QString files = text.section(QStringLiteral("\nFILES\n"), 1);
    QVERIFY2(files.contains(QStringLiteral("~/.config/Telmor/ZEL_Client.ini")), qPrintable(files));
    QVERIFY2(files.contains(QStringLiteral("~/.local/share/zel-client-qt/logs/zel.log")), qPrintable(files));
    for (const QString &code : {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")})
        QVERIFY2(text.section(QStringLiteral("\nEXIT STATUS\n"), 1)
                     .section(QStringLiteral("\nENVIRONMENT\n"), 0, 0)
                     .contains(QRegularExpression(QStringLiteral("^\\s+%1\\s+\\S").arg(code),
                                                  QRegularExpression::MultilineOption)),
                 qPrintable(code));
}

Run tst_Install::complete(const QStringList &words)
{
    // As bash calls a completion: the function registered for the command, with the words so far.
    const QString script = QStringLiteral("source \"$1\"; shift\n"
                                          "spec=$(complete -p ZEL_Client) || exit 3\n"
                                          "fn=$(printf '%s\\n' \"$spec\" | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')\n"
                                          "COMP_WORDS=(ZEL_Client \"$@\"); COMP_CWORD=$#\n"
                                          "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
                                          "prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                                          "\"$fn\" ZEL_Client \"${COMP_WORDS[COMP_CWORD]}\" \"$prev\"\n"
                                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    return run(QStringLiteral("bash"),
               QStringList{QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-c"), script,
                           QStringLiteral("bash"),
                           installed(QStringLiteral("share/bash-completion/completions/ZEL_Client"))}
                   + words,
               userEnvironment());
}

void tst_Install::completionOffers_data()
{
    QTest::addColumn<QStringList>("words"); // after the program name; the last one is being completed
    QTest::addColumn<QStringList>("offered");

    const QString folders = m_dir.filePath(QStringLiteral("shares"));
    QDir().mkpath(folders + QStringLiteral("/Music and more"));
    QDir().mkpath(folders + QStringLiteral("/Mail"));
    QFile(folders + QStringLiteral("/Mailbox.txt")).open(QIODevice::WriteOnly);

    QTest::newRow("every option") << QStringList{QStringLiteral("--")} << QStringList(); // filled from --help
    QTest::newRow("option prefix") << QStringList{QStringLiteral("--vm-")}
                                   << QStringList{QStringLiteral("--vm-id"), QStringLiteral("--vm-protocol")};
    QTest::newRow("after a command") << QStringList{QStringLiteral("--ping"), QStringLiteral("--ho")}
                                     << QStringList{QStringLiteral("--host")};
    QTest::newRow("protocol") << QStringList{QStringLiteral("--vm-protocol"), QString()}
                              << QStringList{QStringLiteral("nx"), QStringLiteral("rdp")};
    QTest::newRow("speed") << QStringList{QStringLiteral("--connection-speed"), QStringLiteral("l")}
                           << QStringList{QStringLiteral("lan")};
    QTest::newRow("dialog type") << QStringList{QStringLiteral("--dialog"), QStringLiteral("yes")}
                                 << QStringList{QStringLiteral("yesno"), QStringLiteral("yesnosuspend")};
    QTest::newRow("shared folder") << QStringList{QStringLiteral("--shared-folders"), folders + QStringLiteral("/M")}
                                   << QStringList{folders + QStringLiteral("/Mail"),
                                                  folders + QStringLiteral("/Music and more")};
    QTest::newRow("no option as a value")
        << QStringList{QStringLiteral("--host"), QStringLiteral("--")} << QStringList();
}

void tst_Install::completionOffers()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, offered);

    if (QByteArray(QTest::currentDataTag()) == "every option") {
        offered = helpOptions(installedHelp()).filter(QRegularExpression(QStringLiteral("^--")));
        QVERIFY(offered.size() > 10);
    }
    const Run r = complete(words);
    QVERIFY2(r.status == 0, qPrintable(r.text()));
    QStringList got = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    got.sort();
    offered.sort();
    QCOMPARE(got, offered);
}

void tst_Install::linkOpensInstalledProgram()
{
    // The desktop's handler lookup: the installed entry in the user's data home, indexed as a
    // package install would index it, and nothing else.
    const QString applications = m_home.dataDir() + QStringLiteral("/applications");
    QVERIFY(QDir().mkpath(applications));
    const QString entry = QStringLiteral("%1.desktop").arg(kAppId);
    QVERIFY(
        QFile::copy(installed(QStringLiteral("share/applications/") + entry), applications + QLatin1Char('/') + entry));
    QProcessEnvironment env = userEnvironment();
    const QString systemData = m_dir.filePath(QStringLiteral("no-system-data"));
    QVERIFY(QDir().mkpath(systemData));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), systemData);
    const Run index = run(QStringLiteral("update-desktop-database"), {applications}, env);
    QVERIFY2(index.status == 0, qPrintable(index.text()));

    XvfbDisplay display;
    QVERIFY(display.start());
    env.insert(QStringLiteral("DISPLAY"), display.name());
    // The link's own ssl_no_cert_check is ignored: trusting the test broker is the user's choice.
    env.insert(QStringLiteral("ZEL_SSL_NO_CERT_CHECK"), QStringLiteral("1"));

    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    // The broker stays silent while the test looks at who asked.
    broker.setDefaultAnswer(TestBroker::Answer::raw(QByteArray()));

    // Unusual but valid: an encoded "@" in the user, an encoded "&" and blank in the password,
    // a repeated key and a path with parameters as well as a query.
    const QString uri = QStringLiteral("zelclient://al%40ice:p%26ss%20w@127.0.0.1:%1/vm_id=7?vm_protocol=NX"
                                       "&shared_folders=/tmp&shared_folders=/var/tmp&ssl_no_cert_check=true")
                            .arg(broker.port());
    QProcess opener;
    opener.setProcessEnvironment(env);
    opener.setWorkingDirectory(m_dir.path());
    opener.start(QStringLiteral("xdg-open"), {uri});
    QVERIFY(opener.waitForStarted());

    QTRY_VERIFY2_WITH_TIMEOUT(!broker.requests().isEmpty() || opener.state() == QProcess::NotRunning,
                              "no request reached the broker", 60000);
    QVERIFY2(!broker.requests().isEmpty(), opener.readAllStandardError().constData());

    // The program that asked is the installed one; it ends with this test whatever it finds.
    qint64 client = 0;
    for (qint64 pid : processesWithArgument(uri)) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()
            == QFileInfo(program()).canonicalFilePath())
            client = pid;
    }
    const QStringList arguments = commandLineOf(client);
    if (client > 0)
        ::kill(pid_t(client), SIGTERM); // the broker would never answer
    QVERIFY2(client > 0, "the installed program is not among the processes holding the link");
    QTRY_COMPARE_WITH_TIMEOUT(opener.state(), QProcess::NotRunning, 60000);

    // It got the link unchanged and understood it: the encoded user and password reach the broker.
    QCOMPARE(arguments.mid(1), QStringList{uri});
    const QByteArray request = broker.requests().first();
    QCOMPARE(TestBroker::requestPath(request), QStringLiteral("/zel/connect_to_vm"));
    QVERIFY2(TestBroker::requestHeaders(request).contains(
                 {"Authorization", "Basic " + QByteArray("al@ice:p&ss w").toBase64()}),
             request.constData());
}

void tst_Install::debianPackage()
{
    // The package stays in m_dir for the next test.
    const QString outDir = m_dir.filePath(QStringLiteral("package"));
    const Run pack = run(QStringLiteral(CPACK_COMMAND_PATH),
                         {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                          QStringLiteral(ZEL_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), outDir},
                         QProcessEnvironment::systemEnvironment());
    QVERIFY2(pack.status == 0, qPrintable(pack.text()));
    const QStringList debs = QDir(outDir).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    m_package = outDir + QLatin1Char('/') + debs.first();

    const Run lint = run(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), m_package},
                         userEnvironment());
    QVERIFY2(lint.status == 0, qPrintable(lint.text()));
    QVERIFY2(!lint.text().contains(QRegularExpression(QStringLiteral("^E: "), QRegularExpression::MultilineOption)),
             qPrintable(lint.text()));

    // Dependencies: what the program runs, from the same list that scripts/deps installs.
    QFile list(QStringLiteral(ZEL_SOURCE_DIR "/packaging/run-packages"));
    QVERIFY(list.open(QIODevice::ReadOnly));
    const Run depends = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_package, QStringLiteral("Depends")},
                            userEnvironment());
    const Run recommends = run(QStringLiteral("dpkg-deb"),
                               {QStringLiteral("-f"), m_package, QStringLiteral("Recommends")}, userEnvironment());
    const auto names = [](const QByteArray &field) {
        QSet<QString> set;
        for (const QString &alternatives : QString::fromUtf8(field).split(QLatin1Char(',')))
            for (const QString &name : alternatives.split(QLatin1Char('|')))
                set << name.trimmed().section(QLatin1Char(' '), 0, 0);
        return set;
    };
    const QSet<QString> dependsNames = names(depends.out);
    const QSet<QString> recommendsNames = names(recommends.out);
    QVERIFY2(dependsNames.contains(QStringLiteral("nxproxy")), depends.out.constData());
    QVERIFY2(dependsNames.contains(QStringLiteral("libqt5core5a")),
             depends.out.constData()); // from the linked libraries
    for (const QByteArray &line : list.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words.at(0) == "depends")
            QVERIFY2(dependsNames.contains(QString::fromUtf8(words.at(1))), words.at(1).constData());
        else if (words.size() >= 2 && words.at(0) == "recommends")
            QVERIFY2(recommendsNames.contains(QString::fromUtf8(words.at(1))), words.at(1).constData());
    }

    // Modes and owners as dpkg will unpack them.
    const Run contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), m_package}, userEnvironment());
    QVERIFY2(contents.status == 0, qPrintable(contents.text()));
    QHash<QString, QString> modes; // path -> "mode owner"
    for (const QString &line : QString::fromUtf8(contents.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() >= 6)
            modes.insert(f.at(5), f.at(0) + QLatin1Char(' ') + f.at(1));
    }
    const QString exec = QStringLiteral("-rwxr-xr-x root/root");
    const QString data = QStringLiteral("-rw-r--r-- root/root");
    const QList<QPair<QString, QString>> expected = {
        {QStringLiteral("./usr/bin/ZEL_Client"), exec},
        {QStringLiteral("./usr/lib/zel-client/libzelclient.so.5.1.0"), data},
        {QStringLiteral("./usr/lib/zel-client/libzelclientgui.so.5.1.0"), data},
        {QStringLiteral("./usr/share/zel-client/translations/ZEL_Client_es.qm"), data},
        {QStringLiteral("./usr/share/applications/%1.desktop").arg(kAppId), data},
        {QStringLiteral("./usr/share/metainfo/%1.metainfo.xml").arg(kAppId), data},
        {QStringLiteral("./usr/share/icons/hicolor/48x48/apps/%1.png").arg(kAppId), data},
        {QStringLiteral("./usr/share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId), data},
        {QStringLiteral("./usr/share/man/man1/ZEL_Client.1.gz"), data},
        {QStringLiteral("./usr/share/bash-completion/completions/ZEL_Client"), data},
        {QStringLiteral("./usr/share/doc/zel-client/copyright"), data},
    };
    for (const auto &file : expected)
        QVERIFY2(modes.value(file.first) == file.second,
                 qPrintable(file.first + QStringLiteral(": ") + modes.value(file.first, QStringLiteral("missing"))));
    for (const char *link : {"libzelclient.so.5", "libzelclientgui.so.5"}) // the SONAME links
        QVERIFY2(
            modes.value(QStringLiteral("./usr/lib/zel-client/") + QLatin1String(link)).startsWith(QLatin1Char('l')),
            qPrintable(modes.keys().join(QLatin1Char('\n'))));
    if (ZEL_HAS_USBIP_HELPER) {
        QCOMPARE(modes.value(QStringLiteral("./usr/bin/zelusbiphelper")), exec); // the postinst adds setuid
        QCOMPARE(modes.value(QStringLiteral("./usr/share/man/man8/zelusbiphelper.8.gz")), data);
    }
    // Nothing else is setuid, writable by others or owned by anyone but root; no test program or demo.
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        const QString what = it.key() + QLatin1Char(' ') + it.value();
        const QString mode = it.value().section(QLatin1Char(' '), 0, 0);
        QVERIFY2(it.value().endsWith(QLatin1String(" root/root")), qPrintable(what));
        QVERIFY2(!mode.contains(QLatin1Char('s'), Qt::CaseInsensitive), qPrintable(what));
        if (!mode.startsWith(QLatin1Char('l')))
            QVERIFY2(mode.at(5) != QLatin1Char('w') && mode.at(8) != QLatin1Char('w'), qPrintable(what));
        QVERIFY2(!it.key().contains(QLatin1String("tst_")) && !it.key().contains(QLatin1String("demo")),
                 qPrintable(what));
    }
}

void tst_Install::packageSetsHelperSetuid()
{
    if (!ZEL_HAS_USBIP_HELPER)
        QSKIP("this build has no USB/IP helper");
    QVERIFY2(!m_package.isEmpty(), "no package was built");

    // The package's own postinst, run as dpkg would run it for an installation below a root directory.
    const QString control = m_dir.filePath(QStringLiteral("control"));
    const Run extract = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), m_package, control}, userEnvironment());
    QVERIFY2(extract.status == 0, qPrintable(extract.text()));
    const QString root = m_dir.filePath(QStringLiteral("root"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/usr/bin")));
    const Run unpack = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_package, root}, userEnvironment());
    QVERIFY2(unpack.status == 0, qPrintable(unpack.text()));
    const QString helper = root + QStringLiteral("/usr/bin/zelusbiphelper");
    QCOMPARE(modeOf(helper), QStringLiteral("755"));

    QProcessEnvironment env = userEnvironment();
    env.insert(QStringLiteral("DPKG_ROOT"), root);
    const Run postinst =
        run(QStringLiteral("fakeroot"),
            {QStringLiteral("sh"), control + QStringLiteral("/postinst"), QStringLiteral("configure")}, env);
    QVERIFY2(postinst.status == 0, qPrintable(postinst.text()));
    QCOMPARE(modeOf(helper), QStringLiteral("4755"));
}

QTEST_GUILESS_MAIN(tst_Install)
#include "tst_install.moc"
