#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QStringList>

/*
 * Cuts a byte stream into text lines. Bytes are added as they arrive; every line feed or
 * carriage return ends a line, and a run of separators counts as one, so CR LF pairs and blank
 * lines inside one chunk give no empty lines. An unterminated tail waits for the next chunk.
 * Lines are decoded as UTF-8.
 */
class ZELCLIENT_EXPORT LineBuffer
{
public:
    void add(const QByteArray &data);
    bool hasLine() const;
    // The oldest complete line, or an empty string when none is queued.
    QString getLine();

private:
    QByteArray m_pending;
    QStringList m_lines;
};
