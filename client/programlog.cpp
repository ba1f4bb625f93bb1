#include "programlog.h"

#include "backends/pathtools.h"
#include "clientlogging.h"
#include "parameters/zelconnectionparameters.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>

#include <sys/stat.h>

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

// A full log file is moved aside as "zel.log.1" (older ones move up to ".3", the oldest goes), so
// the log never takes more than four files of about this size.
constexpr qint64 MAX_LOG_BYTES = 1024 * 1024;
constexpr int KEPT_LOG_FILES = 3;

void openLogFile(QFile &file)
{
    file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    // Secrets never reach the log, but the file still tells a lot about the user's sessions.
    if (file.isOpen())
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void rotateIfFull(QFile &file)
{
    if (!file.isOpen() || file.size() < MAX_LOG_BYTES)
        return;
    const QString name = file.fileName();
    file.close();
    QFile::remove(QStringLiteral("%1.%2").arg(name).arg(KEPT_LOG_FILES));
    for (int i = KEPT_LOG_FILES - 1; i >= 1; --i)
        QFile::rename(QStringLiteral("%1.%2").arg(name).arg(i), QStringLiteral("%1.%2").arg(name).arg(i + 1));
    QFile::rename(name, name + QStringLiteral(".1"));
    openLogFile(file);
}

// Creates the log directory readable by the user alone, whatever the umask.
void makePrivateDirectory(const QString &path)
{
    if (QFileInfo::exists(path))
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), S_IRWXU) == 0)
        ::chmod(native.constData(), S_IRWXU);
}

// Options whose value is a secret besides the password: "--token x", "-second-factor=x", ...
bool isSecretOption(const QString &argument)
{
    if (!argument.startsWith(QLatin1Char('-')))
        return false;
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    name = name.section(QLatin1Char('='), 0, 0).toLower();
    return name == QLatin1String("token") || name == QLatin1String("second-factor");
}

// "--proxy URL", "-proxy=URL": the URL may carry the proxy's password.
bool isProxyOption(const QString &argument)
{
    if (!argument.startsWith(QLatin1Char('-')))
        return false;
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    return name.section(QLatin1Char('='), 0, 0).toLower() == QLatin1String("proxy");
}

// Masks the values of secret items in "k=v&k=v"; items without "=" stay as they are.
QString maskQueryItems(const QString &query)
{
    QStringList items = query.split(QLatin1Char('&'));
    for (QString &item : items) {
        const int equals = item.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        // The link reader decodes keys, so "%70assword" names the password as well.
        const QString key = QUrl::fromPercentEncoding(item.left(equals).toUtf8()).toLower();
        if (key == QLatin1String("token") || key == QLatin1String("second_factor") || key == QLatin1String("password"))
            item = item.left(equals + 1) + MASK;
    }
    return items.join(QLatin1Char('&'));
}

// Masks the value of every secret item ("key=value" with a secret key, the value running to the
// next "&") that starts the text or follows a "&", "/" or "@": the items of a link's path, which
// the link reader finds after a "/" that need not be the first.
QString maskItemsAnywhere(const QString &text)
{
    static const QRegularExpression item(QStringLiteral("(^|[&/@])([^&/@=]*)=([^&]*)"));
    QString masked;
    int copied = 0;
    QRegularExpressionMatchIterator it = item.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString key = QUrl::fromPercentEncoding(match.captured(2).toUtf8()).toLower();
        if (key != QLatin1String("token") && key != QLatin1String("second_factor") && key != QLatin1String("password"))
            continue;
        masked += text.mid(copied, match.capturedStart(3) - copied) + MASK;
        copied = match.capturedEnd(3);
    }
    return masked + text.mid(copied);
}

QString maskUri(const QString &argument)
{
    const QString rest = argument.mid(int(qstrlen("zelclient://")));
    const int questionMark = rest.indexOf(QLatin1Char('?'));
    QString authority = questionMark < 0 ? rest : rest.left(questionMark);
    const QString query = questionMark < 0 ? QString() : rest.mid(questionMark + 1);

    // A password typed with a raw "@" runs up to the last "@" before the path; masking only up to
    // the first one would leave the rest of it in the log.
    static const QRegularExpression userInfo(QStringLiteral("^([^:/@]*):([^@]+)@(.+)$"));
    const QRegularExpressionMatch match = userInfo.match(authority);
    if (match.hasMatch()) {
        QString host = match.captured(3);
        const int pathStart = host.indexOf(QLatin1Char('/'));
        const int lastAt = host.lastIndexOf(QLatin1Char('@'), pathStart < 0 ? -1 : pathStart - host.size() - 1);
        if (lastAt >= 0)
            host = host.mid(lastAt + 1);
        authority = QStringLiteral("%1:%2@%3").arg(match.captured(1), MASK, host);
    } else {
        // User information of another form, such as an "@" in the user name: all of it goes.
        const int pathStart = authority.indexOf(QLatin1Char('/'));
        const int lastAt =
            authority.lastIndexOf(QLatin1Char('@'), pathStart < 0 ? -1 : pathStart - authority.size() - 1);
        const QString info = lastAt < 0 ? QString() : authority.left(lastAt);
        if (info.contains(QLatin1Char(':')) || info.contains(QLatin1Char('@')))
            authority = MASK + authority.mid(lastAt);
    }

    // Parameters may also follow the host as a path ("host/vm_id=7&token=..."): mask those too.
    // The user information ends at the last "@" before the first "/" (what is left of it here
    // holds no "/"); an "@" further on belongs to the path ("shared_folders=/home/me@work"). The
    // link reader may split an odd link elsewhere than this masker does, so every secret item
    // after the user information is masked, wherever it stands.
    const int firstSlash = authority.indexOf(QLatin1Char('/'));
    const int at =
        authority.lastIndexOf(QLatin1Char('@'), firstSlash < 0 ? -1 : firstSlash - int(authority.size()) - 1);
    authority = authority.left(at + 1) + maskItemsAnywhere(authority.mid(at + 1));

    if (questionMark < 0)
        return QStringLiteral("zelclient://%1").arg(authority);
    return QStringLiteral("zelclient://%1?%2").arg(authority, maskQueryItems(query));
}

} // namespace

void ProgramLog::LogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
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
    if (!stream.device())
        return;
    stream << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << tag << " ["
           << QString::fromUtf8(context.file ? context.file : "") << ':' << context.line << "] " << message << '\n';
    stream.flush();

    QFile &file = logFile();
    if (file.size() >= MAX_LOG_BYTES) {
        rotateIfFull(file);
        if (!file.isOpen())
            stream.setDevice(nullptr);
    }
}

void ProgramLog::setupLogging()
{
    const QString logDir = PathTools::getLogDir();
    makePrivateDirectory(logDir);

    QFile &file = logFile();
    file.setFileName(QDir(logDir).filePath(QStringLiteral("zel.log")));
    openLogFile(file);
    if (!file.isOpen()) {
        file.setFileName(QDir(QDir::homePath()).filePath(QStringLiteral("zel.log")));
        openLogFile(file);
    }
    rotateIfFull(file);

    // Without a file the handler drops every message: writing to a closed file would only make Qt
    // report the failure on the console.
    QTextStream &stream = logStream();
    stream.setCodec("UTF-8");
    if (file.isOpen())
        stream.setDevice(&file);
    qInstallMessageHandler(LogHandler);
}

QString ProgramLog::logFileName()
{
    const QFile &file = logFile();
    return file.isOpen() ? QFileInfo(file).absoluteFilePath() : QString();
}

QStringList ProgramLog::maskCommandLine(const QStringList &arguments)
{
    QStringList masked = arguments;
    for (int i = 0; i < masked.size(); ++i) {
        QString argument = masked.at(i);
        if (argument.contains(QLatin1String("password"), Qt::CaseInsensitive) || argument == QLatin1String("-p")
            || isSecretOption(argument)) {
            const int equals = argument.indexOf(QLatin1Char('='));
            if (equals >= 0)
                argument = argument.left(equals + 1) + MASK;
            else if (i + 1 < masked.size())
                masked[i + 1] = MASK;
        }
        if (argument.startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive))
            argument = maskUri(argument);
        if (isProxyOption(argument)) {
            const int equals = argument.indexOf(QLatin1Char('='));
            if (equals >= 0)
                argument = argument.left(equals + 1) + maskedProxyUrl(argument.mid(equals + 1));
            else if (i + 1 < masked.size())
                masked[i + 1] = maskedProxyUrl(masked.at(i + 1));
        }
        masked[i] = argument;
    }
    return masked;
}

QString ProgramLog::maskUnreadableLink(const QString &link)
{
    // Where the user information ends cannot be trusted in a link that does not parse: everything
    // up to the last "@" before the path or query goes.
    QString masked = link;
    const int schemeEnd = masked.indexOf(QLatin1String("://"));
    const int start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int end = masked.size();
    for (const QChar separator : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = masked.indexOf(separator, start);
        if (at >= 0 && at < end)
            end = at;
    }
    const int lastAt = masked.lastIndexOf(QLatin1Char('@'), end - masked.size() - 1);
    if (lastAt >= start)
        masked.replace(start, lastAt - start, MASK);
    if (masked.startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive))
        masked = maskUri(masked);
    return masked;
}

void ProgramLog::logMaskedCommandLine(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    qCInfo(lcClient).noquote() << "ZELClient invocation:" << maskCommandLine(arguments).join(QLatin1Char(' '));
}
