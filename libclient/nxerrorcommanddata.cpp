/*
 * Turns a dialog type's option text into its Type value and decides whether a request holds enough
 * to be shown.
 */
#include "nxerrorcommanddata.h"

#include <QStringList>

bool NXErrorCommandData::setTypeFromQString(const QString &text)
{
    static const QStringList names = {
        QStringLiteral("ok"),    QStringLiteral("error"),    QStringLiteral("yesno"), QStringLiteral("yesnosuspend"),
        QStringLiteral("panic"), QStringLiteral("pulldown"), QStringLiteral("quit")};
    const int index = names.indexOf(text.trimmed().toLower());
    if (index < 0)
        return false;
    // The list follows the enum's order from Ok = 1, so index 0 ("ok") becomes 1 and "quit" at
    // index 6 becomes 7.
    type = index + 1;
    return true;
}

bool NXErrorCommandData::isComplete() const
{
    return !message.isEmpty() && type != None;
}
