/*
 * Splits incoming bytes into text lines. add() appends each chunk to the pending bytes, queues
 * every line that a separator ends, and keeps the unterminated tail; getLine() hands the lines
 * back oldest first.
 */
#include "linebuffer.h"

#include <cstring>

void LineBuffer::add(const QByteArray &data)
{
    m_pending.append(data);

    const char *bytes = m_pending.constData();
    const int size = m_pending.size();
    int lineStart = 0;
    int i = 0;
    while (i < size) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        // Decoding stops at an embedded NUL, as the programs' C strings would.
        const char *line = bytes + lineStart;
        const int lineLength = int(qstrnlen(line, uint(i - lineStart)));
        m_lines.append(QString::fromUtf8(line, lineLength));
        while (i < size && (bytes[i] == '\n' || bytes[i] == '\r'))
            ++i;
        lineStart = i;
    }
    // Only the consumed bytes are dropped: "ab\r\ncd" queues "ab" and leaves "cd" pending for the
    // next chunk.
    m_pending.remove(0, lineStart);
}

bool LineBuffer::hasLine() const
{
    return !m_lines.isEmpty();
}

QString LineBuffer::getLine()
{
    if (m_lines.isEmpty())
        return QString();
    return m_lines.takeFirst();
}
