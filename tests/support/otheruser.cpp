/*
 * Checks the two preconditions in order, root first, and builds the setpriv command line that
 * switches both the user and the group id.
 */
#include "otheruser.h"

#include <QStandardPaths>

#include <unistd.h>

bool OtherUser::available(QString *why)
{
    if (::geteuid() != 0) {
        if (why)
            *why = QStringLiteral("a second local user needs root to switch to (setpriv)");
        return false;
    }
    if (program().isEmpty()) {
        if (why)
            *why = QStringLiteral("setpriv is not installed");
        return false;
    }
    return true;
}

QString OtherUser::program()
{
    return QStandardPaths::findExecutable(QStringLiteral("setpriv"));
}

QStringList OtherUser::arguments(const QStringList &command)
{
    // The same number serves as uid and gid; --clear-groups drops the caller's supplementary
    // groups, and -- keeps the command's own options from being read by setpriv.
    const QString id = QString::number(uid);
    return QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                       QStringLiteral("--clear-groups"), QStringLiteral("--")}
    + command;
}
