#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

/*
 * The program's log: the file "zel.log" in the log directory (falling back to the home directory),
 * the message handler that writes every message to it with timestamp, level tag and source position,
 * and the record of the command line with its secrets masked. The file lives for the whole process.
 * The log directory is made readable by the user alone; a file grown past 1 MiB is moved aside as
 * "zel.log.1" (earlier ones to ".2" and ".3", the oldest is deleted) and a new one is started.
 */
class ProgramLog
{
public:
    // Opens the log file and installs LogHandler as the process's message handler.
    static void setupLogging();

    // Full path of the open log file, or an empty string when there is none.
    static QString logFileName();

    // Appends one line per message to the log file: timestamp, level tag, [file:line], text.
    static void LogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // The argument list with passwords, tokens and second factors replaced by "********".
    static QStringList maskCommandLine(const QStringList &arguments);

    // A link that cannot be read, with its whole user information and its secret items masked.
    static QString maskUnreadableLink(const QString &link);

    // Logs "ZELClient invocation:" with the masked argument list.
    static void logMaskedCommandLine(int argc, char *argv[]);
};
