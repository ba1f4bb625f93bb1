/*
 * Reads a whole file as UTF-8 text, trimmed, and reports whether it opened.
 */
#include "zelfilehelpers.h"

#include <QFile>

bool ZELFileHelpers::readFile(const QString &path, QString &out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    out = QString::fromUtf8(file.readAll()).trimmed();
    return true;
}
