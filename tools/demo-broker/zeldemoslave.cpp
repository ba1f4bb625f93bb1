// zel-demo-slave: the machine's slave service of the demo. The machine's nxproxy starts one per
// slave connection, with the connection on standard input and output. It reads one request,
// checks the slave key (ZEL_DEMO_SLAVE_KEY) sent as Basic authorization, logs the request to
// ZEL_DEMO_SLAVE_LOG and answers it; after a "101" it holds the stream until the client ends it.
#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <cerrno>
#include <unistd.h>

namespace {

void logLine(const QByteArray &line)
{
    const QString path = qEnvironmentVariable("ZEL_DEMO_SLAVE_LOG");
    if (path.isEmpty())
        return;
    QFile f(path);
    if (f.open(QIODevice::Append)) {
        f.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + " ["
                + QByteArray::number(getpid()) + "] " + line + '\n');
    }
}

bool writeAll(const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(1, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void answer(int status, const QByteArray &reason, const QByteArray &body)
{
    writeAll("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
             + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
             + body);
}

} // namespace

int main()
{
    QByteArray buffer;
    int end = -1;
    char chunk[4096];
    while (end < 0) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            logLine("connection closed before a whole request");
            return 1;
        }
        buffer.append(chunk, static_cast<int>(n));
        const int lf = buffer.indexOf("\n\n");
        const int crlf = buffer.indexOf("\r\n\r\n");
        if (lf >= 0 && (crlf < 0 || lf < crlf))
            end = lf + 2;
        else if (crlf >= 0)
            end = crlf + 4;
        if (buffer.size() > 64 * 1024) {
            logLine("request too large");
            return 1;
        }
    }
    const QByteArray head = buffer.left(end);
    QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    QByteArray authorization;
    QByteArray upgrade;
    for (const QByteArray &l : qAsConst(lines)) {
        const int colon = l.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = l.left(colon).trimmed().toLower();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (name == "authorization")
            authorization = value;
        else if (name == "upgrade")
            upgrade = value;
    }
    const QByteArray method = requestLine.value(0);
    const QByteArray path = requestLine.value(1);
    const bool keyOk = authorization == "Basic " + qgetenv("ZEL_DEMO_SLAVE_KEY");
    // The key itself stays out of the log.
    logLine("request " + method + ' ' + path + " upgrade=" + upgrade + " key=" + (keyOk ? "valid" : "invalid"));
    if (!keyOk) {
        answer(401, "Unauthorized", "Bad slave key\n");
        return 1;
    }
    if (method == "PUT" && path.startsWith("/shares/") && upgrade == "zel:sftp/1.0") {
        writeAll("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: zel:sftp/1.0\r\n\r\n");
        // The folder stream: counted, held open until the client ends it.
        qint64 total = buffer.size() - end;
        for (;;) {
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += n;
        }
        logLine("share " + path.mid(7) + " closed after " + QByteArray::number(total) + " bytes");
        return 0;
    }
    if (method == "POST" && path == "/usbip") {
        answer(200, "OK", "USB/IP noted\n");
        return 0;
    }
    answer(404, "Not Found", "Unknown slave request\n");
    return 0;
}
