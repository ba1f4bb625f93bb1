#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QString>

/*
 * How HTTP text from and to a peer appears in the log. Outside text is escaped and cut, so that it
 * can never start a log line of its own or flood the log; header values that carry credentials or
 * keys ("Authorization", "X-ZEL-Slave-Key", the "Auth-" headers of forwarded variables) are
 * replaced by "********" wherever a request or an answer is logged.
 */
class ZELCLIENT_EXPORT HttpLogText
{
public:
    // Outside text for the log: control characters escaped and cut to `limit` bytes with a note of
    // how much was left out.
    static QString loggable(const QByteArray &text, int limit = 4096);

    static bool isControl(char c);
    static bool isSecretHeader(const QByteArray &name);
    // One header line ("Name: value", with or without its line end) with a secret value masked.
    static QByteArray maskedHeaderLine(const QByteArray &line);
    // A whole request as written, every secret header value masked.
    static QByteArray maskedRequest(const QByteArray &request);
};
