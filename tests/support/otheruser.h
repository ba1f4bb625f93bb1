#pragma once

#include <QString>
#include <QStringList>

/*
 * Another local user, for tests of what a second account on the same machine can reach. Programs
 * run as the unprivileged uid and gid 65534 ("nobody") through setpriv, which needs root: the
 * suite runs as root in CI. Where that is not possible the tests that need it skip.
 */
class OtherUser
{
public:
    static constexpr int uid = 65534;

    // True when programs can be started as the other user here; otherwise *why says why not.
    static bool available(QString *why = nullptr);

    // The program and arguments that run `command` (program first) as the other user.
    static QString program();
    static QStringList arguments(const QStringList &command);
};
