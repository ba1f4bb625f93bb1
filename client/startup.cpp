#include "startup.h"

#include "backends/pathtools.h"
#include "clientlogging.h"
#include "nxerrorcommanddata.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTextStream>
#include <QTranslator>
#include <QUrl>

#include <cstdio>

// A relative path, resolved against the working directory; loadTranslations adds the directory
// beside the program unless it is the same one.
const QStringList TRANSLATION_DIRS = {QStringLiteral("i18n")};

namespace {

// Created once and never destroyed: messages may still arrive while static objects are torn down.
QFile &logFile()
{
    static QFile *file = new QFile;
    return *file;
}

QTextStream &logStream()
{
    static QTextStream *stream = new QTextStream;
    return *stream;
}

const QString MASK = QStringLiteral("********");

// Options whose value is a secret besides the password: "--token x", "-second-factor=x", ...
bool isSecretOption(const QString &argument)
{
    if (!argument.startsWith(QLatin1Char('-')))
        return false;
    // "--token", "-token" and "--Token=abc" all give the name "token".
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    name = name.section(QLatin1Char('='), 0, 0).toLower();
    // Password options are caught by the caller's own substring test, not here.
    return name == QLatin1String("token") || name == QLatin1String("second-factor");
}

// Masks the values of secret items in "k=v&k=v"; items without "=" stay as they are.
QString maskQueryItems(const QString &query)
{
    QStringList items = query.split(QLatin1Char('&'));
    for (QString &item : items) {
        // Only the first "=" splits, so "token=a=b" has its whole value "a=b" masked.
        const int equals = item.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = item.left(equals).toLower();
        // Keys are compared in lower case; links use "second_factor" with an underscore, while
        // options use "second-factor".
        if (key == QLatin1String("token") || key == QLatin1String("second_factor") || key == QLatin1String("password"))
            item = item.left(equals + 1) + MASK;
    }
    return items.join(QLatin1Char('&'));
}

QString maskUri(const QString &argument)
{
    // The caller matches the scheme case-insensitively, so the prefix is skipped by its length,
    // whatever its case.
    const QString rest = argument.mid(int(qstrlen("zelclient://")));
    const int questionMark = rest.indexOf(QLatin1Char('?'));
    // The authority here is everything between the scheme and "?", path included.
    QString authority = questionMark < 0 ? rest : rest.left(questionMark);
    const QString query = questionMark < 0 ? QString() : rest.mid(questionMark + 1);

    // A password typed with a raw "@" runs up to the last "@" before the path; masking only up to
    // the first one would leave the rest of it in the log.
    static const QRegularExpression userInfo(QStringLiteral("^([^:/@]*):([^@]+)@(.+)$"));
    const QRegularExpressionMatch match = userInfo.match(authority);
    if (match.hasMatch()) {
        QString host = match.captured(3);
        const int pathStart = host.indexOf(QLatin1Char('/'));
        // A negative start index counts from the end, so the backward search begins just before
        // the first slash and skips any "@" in the path. Example: "bob:p@ss@host/x" matches as
        // user "bob", password "p", rest "ss@host/x"; the "@" at index 2 is found and the result
        // is "bob:********@host/x". With no slash, -1 searches the whole rest.
        const int lastAt = host.lastIndexOf(QLatin1Char('@'), pathStart < 0 ? -1 : pathStart - host.size() - 1);
        if (lastAt >= 0)
            host = host.mid(lastAt + 1);
        authority = QStringLiteral("%1:%2@%3").arg(match.captured(1), MASK, host);
    }

    // Parameters may also follow the host as a path ("host/vm_id=7&token=..."): mask those too.
    const int at = authority.indexOf(QLatin1Char('@'));
    // Example: "host/vm_id=7&token=abc" has its slash at index 4 and becomes
    // "host/vm_id=7&token=********".
    const int slash = authority.indexOf(QLatin1Char('/'), at < 0 ? 0 : at);
    if (slash >= 0)
        authority = authority.left(slash + 1) + maskQueryItems(authority.mid(slash + 1));

    if (questionMark < 0)
        return QStringLiteral("zelclient://%1").arg(authority);
    return QStringLiteral("zelclient://%1?%2").arg(authority, maskQueryItems(query));
}

QString displayVariable()
{
    return qEnvironmentVariable("DISPLAY");
}

// Set when the program chose "the display, else offscreen" itself.
bool &displayFallbackChosen()
{
    // Written by selectPlatformForDisplay and read by checkMacXQuartz.
    static bool chosen = false;
    return chosen;
}

} // namespace

void LogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Any message type not listed below keeps the DEBUG tag.
    const char *tag = " DEBUG";
    switch (type) {
    case QtDebugMsg:
        tag = " DEBUG";
        break;
    case QtInfoMsg:
        tag = " INFO ";
        break;
    case QtWarningMsg:
        tag = " WARN ";
        break;
    case QtCriticalMsg:
        tag = " CRIT ";
        break;
    case QtFatalMsg:
        tag = " FATAL";
        break;
    }
    QTextStream &stream = logStream();
    // The stream has no device when setupLogging found no file or has not run yet.
    if (!stream.device())
        return;
    stream << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << tag << " ["
           << QString::fromUtf8(context.file ? context.file : "") << ':' << context.line << "] " << message << '\n';
    // Flushed on each message so that the file is complete if the process ends abruptly.
    stream.flush();
}

void setupLogging()
{
    const QString logDir = PathTools::getLogDir();
    // If the directory cannot be made, the open below fails and the home directory is tried
    // instead.
    QDir().mkpath(logDir);

    QFile &file = logFile();
    file.setFileName(QDir(logDir).filePath(QStringLiteral("zel.log")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        file.setFileName(QDir(QDir::homePath()).filePath(QStringLiteral("zel.log")));
        file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    }
    // Secrets never reach the log, but the file still tells a lot about the user's sessions.
    if (file.isOpen())
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // Without a file the handler drops every message: writing to a closed file would only make Qt
    // report the failure on the console.
    QTextStream &stream = logStream();
    stream.setCodec("UTF-8");
    if (file.isOpen())
        stream.setDevice(&file);
    qInstallMessageHandler(LogHandler);
}

QString logFileName()
{
    const QFile &file = logFile();
    // Empty when neither the log directory nor the home directory could be opened.
    return file.isOpen() ? QFileInfo(file).absoluteFilePath() : QString();
}

QStringList maskCommandLine(const QStringList &arguments)
{
    QStringList masked = arguments;
    for (int i = 0; i < masked.size(); ++i) {
        QString argument = masked.at(i);
        // Example: ["-p", "s3cret"] becomes ["-p", "********"], and "--password=x" becomes
        // "--password=********". The next item is overwritten before the loop reaches it, so it is
        // then read as the mask.
        if (argument.contains(QLatin1String("password"), Qt::CaseInsensitive) || argument == QLatin1String("-p")
            || isSecretOption(argument)) {
            const int equals = argument.indexOf(QLatin1Char('='));
            if (equals >= 0)
                argument = argument.left(equals + 1) + MASK;
            else if (i + 1 < masked.size())
                masked[i + 1] = MASK;
        }
        // Runs after option masking, so a link given as a secret option's value is already the
        // mask and is never parsed.
        if (argument.startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive))
            argument = maskUri(argument);
        masked[i] = argument;
    }
    return masked;
}

void logMaskedCommandLine(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    qCInfo(lcClient).noquote() << "ZELClient invocation:" << maskCommandLine(arguments).join(QLatin1Char(' '));
}

bool loadTranslations(QTranslator &translator, QCoreApplication &application)
{
    const QLocale locale;
    // Example: the locale "de_DE" gives "ZEL_Client_de_DE.qm"; QTranslator::load also tries the
    // name with trailing "_" parts removed, such as "ZEL_Client_de.qm".
    const QString fileName = QStringLiteral("ZEL_Client_") + locale.name() + QStringLiteral(".qm");

    QStringList dirs = TRANSLATION_DIRS;
    // The build and an installation put the translations beside the program.
    const QString besideProgram = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("i18n"));
    bool known = false;
    for (const QString &dir : qAsConst(dirs))
        known = known || QFileInfo(dir).absoluteFilePath() == QFileInfo(besideProgram).absoluteFilePath();
    if (!known)
        dirs << besideProgram;

    for (const QString &dir : qAsConst(dirs)) {
        qCDebug(lcClient).noquote() << "Trying to load translation for" << locale.name() << "from" << dir << "with file"
                                    << fileName;
        // The first directory that loads wins; the translator is the caller's and must outlive its
        // use by the application.
        if (translator.load(fileName, dir)) {
            qCInfo(lcClient).noquote() << "Loaded translation for" << locale.name() << "from" << dir;
            application.installTranslator(&translator);
            return true;
        }
    }
    return false;
}

DisplayProfile defaultDisplayProfile()
{
#ifdef Q_OS_MACOS
    return DisplayProfile::MacXQuartz;
#else
    return DisplayProfile::SessionDisplay;
#endif
}

bool commandNeedsDisplay(int commandCode)
{
    switch (commandCode) {
    case CommandLineParser::ParseError:
    case CommandLineParser::VersionCommand:
    case CommandLineParser::HelpCommand:
    case CommandLineParser::HelpAllCommand:
    case CommandLineParser::ListVMsCommand:
    case CommandLineParser::PingCommand:
    case CommandLineParser::StopVmCommand:
    case CommandLineParser::AuthenticateUserCommand:
    case CommandLineParser::ListApplicationsCommand:
    case CommandLineParser::CreateAuthTokenCommand:
        return false;
    default: // the window (any unknown code opens it too) and --connect-to-vm
        return true;
    }
}

void selectPlatformForDisplay(DisplayProfile profile)
{
    // Other profiles leave the platform to Qt.
    if (profile != DisplayProfile::SessionDisplay)
        return;
    if (displayVariable().isEmpty()) {
        qCInfo(lcClient) << "DISPLAY is not set, using the offscreen platform";
        // Offscreen lets commands that need no display run; checkMacXQuartz then stops the ones
        // that do.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return;
    }
    // A platform the user chose is kept, and the fallback flag stays false.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // A display that does not answer (a stale DISPLAY in a remote shell) must not stop the functions
        // that need none; checkMacXQuartz() tells the others.
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
        displayFallbackChosen() = true;
    }
}

bool checkMacXQuartz(int commandCode, int *exitStatus, DisplayProfile profile)
{
    const QString display = displayVariable();
    if (profile == DisplayProfile::SessionDisplay) {
        // The commands in commandNeedsDisplay's list run whatever the display state.
        if (!commandNeedsDisplay(commandCode))
            return false;
        if (display.isEmpty()) {
            qCWarning(lcClient) << "DISPLAY is not set, the window and desktop connections need an X display";
            QTextStream err(stderr, QIODevice::WriteOnly);
            err << QCoreApplication::translate("Startup",
                                               "ZEL_Client: this function needs an X display, but DISPLAY is not set.")
                << '\n';
            *exitStatus = 1;
            return true;
        }
        // Only when this program chose the fallback can offscreen mean that xcb failed; a user who
        // chose offscreen gets no error here.
        if (displayFallbackChosen() && QGuiApplication::platformName() == QLatin1String("offscreen")) {
            qCWarning(lcClient).noquote() << "Cannot connect to the X display" << display;
            QTextStream err(stderr, QIODevice::WriteOnly);
            err << QCoreApplication::translate("Startup", "ZEL_Client: cannot connect to the X display %1.")
                       .arg(display)
                << '\n';
            *exitStatus = 1;
            return true;
        }
        qCInfo(lcClient).noquote().nospace() << "DISPLAY is set to " << display << ", all good.";
        return false;
    }

    // The macOS profile: no DISPLAY is taken to mean that XQuartz is not installed.
    if (display.isEmpty()) {
        qCWarning(lcClient) << "DISPLAY is not set, XQuartz is missing";
        const QMessageBox::StandardButton button = QMessageBox::warning(
            nullptr, QStringLiteral("ZEL Client"),
            QCoreApplication::translate("Startup",
                                        "ZEL Client requires XQuartz for its functionality.\nClick Ok to go to "
                                        "the XQuartz website to download it."),
            QMessageBox::Ok | QMessageBox::Cancel);
        qCInfo(lcClient) << "Selection made: " << button;
        // Ok opens the download page and ends with status 0, Cancel ends with 1; the run ends in
        // both cases.
        if (button == QMessageBox::Ok) {
            QDesktopServices::openUrl(QUrl(QStringLiteral("https://www.xquartz.org/")));
            *exitStatus = 0;
        } else {
            *exitStatus = 1;
        }
        return true;
    }
    qCInfo(lcClient).noquote().nospace() << "Running on MacOS, DISPLAY is set to " << display << ", all good.";
    return false;
}

bool checkDisplayForNxDialog(int *exitStatus, DisplayProfile profile)
{
    if (profile != DisplayProfile::SessionDisplay)
        return false;
    // NoCommand is not in commandNeedsDisplay's list, so the display is checked as it would be for
    // the window.
    return checkMacXQuartz(CommandLineParser::NoCommand, exitStatus, profile);
}

int handleCommandLine(ZELConnectionParameters *parameters, NXErrorCommandData &nxData,
                      CommandLineParser::MiscParameters &misc, CommandLineParser &parser)
{
    // Returns the parser's command code, which is then checked by commandNeedsDisplay and
    // checkMacXQuartz.
    return parser.parse(parameters, nxData, misc);
}
