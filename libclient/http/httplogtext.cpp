/*
 * Turns peer bytes into text for a single log line and hides secret header values: loggable
 * escapes and cuts, and the masking functions use isSecretHeader to choose which values become
 * "********".
 */
#include "http/httplogtext.h"

#include <QChar>
#include <QList>

QString HttpLogText::loggable(const QByteArray &text, int limit)
{
    static const char hex[] = "0123456789abcdef";
    // A negative limit shows nothing; e.g. 5000 bytes with limit 4096 show 4096 and end with "
    // [904 more bytes not shown]".
    const int shown = qMin(text.size(), qMax(limit, 0));
    QByteArray escaped;
    escaped.reserve(shown + 16);
    for (int i = 0; i < shown; ++i) {
        const char c = text.at(i);
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (isControl(c)) {
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xf];
        } else {
            escaped += c;
        }
    }
    // Decoding comes before the separator replacements because those characters take several bytes
    // in UTF-8 and cannot be recognised byte by byte.
    QString result = QString::fromUtf8(escaped);
    // Unicode line and paragraph separators end a line for some readers as well.
    result.replace(QChar(0x2028), QLatin1String("\\u2028")).replace(QChar(0x2029), QLatin1String("\\u2029"));
    result.replace(QChar(0x85), QLatin1String("\\u0085"));
    if (text.size() > shown)
        result += QStringLiteral(" [%1 more bytes not shown]").arg(text.size() - shown);
    return result;
}

bool HttpLogText::isControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool HttpLogText::isSecretHeader(const QByteArray &name)
{
    const QByteArray lower = name.trimmed().toLower();
    // "Auth-..." carry the values of the user's forwarded environment variables (tickets, cookies).
    return lower == "authorization" || lower == "x-zel-slave-key" || lower.startsWith("auth-");
}

QByteArray HttpLogText::maskedHeaderLine(const QByteArray &line)
{
    const int colon = line.indexOf(':');
    if (colon <= 0 || !isSecretHeader(line.left(colon)))
        return line;
    // Keeps the name and colon and only a trailing line feed, so "Authorization: Basic abc\r\n"
    // becomes "Authorization: ********\n".
    return line.left(colon + 1) + " ********" + (line.endsWith('\n') ? QByteArray("\n") : QByteArray());
}

QByteArray HttpLogText::maskedRequest(const QByteArray &request)
{
    // Splitting on line feeds hands each line over without its line feed, and join puts them back,
    // so the request keeps its shape.
    QList<QByteArray> lines = request.split('\n');
    for (QByteArray &line : lines)
        line = maskedHeaderLine(line);
    return lines.join('\n');
}
