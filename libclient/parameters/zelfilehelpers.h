#pragma once

#include "zelclient_export.h"

#include <QString>

/*
 * Small file reads for attribute files such as those of the sysfs USB tree: the whole file as
 * text, surrounding white space removed.
 */
class ZELCLIENT_EXPORT ZELFileHelpers
{
public:
    // False (and `out` untouched) when the file cannot be opened.
    static bool readFile(const QString &path, QString &out);
};
