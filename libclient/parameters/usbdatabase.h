#pragma once

#include "zelclient_export.h"

#include <QHash>
#include <QString>
#include <QStringList>

/*
 * Vendor and product names from a USB id database in the usb.ids text format: vendor lines
 * ("046d  Logitech, Inc."), product lines below them indented by one tab, interface lines by two.
 * Sections that are not vendors (device classes, languages, ...) are skipped.
 */
class ZELCLIENT_EXPORT UsbDatabase
{
public:
    // Loads `path`; an empty path loads the first database found in defaultLocations().
    explicit UsbDatabase(const QString &path = QString());

    // Replaces the names with those of the file. False, and the names unchanged, when the file
    // cannot be read.
    bool load(const QString &path);

    QString getVendorName(int vendorId) const;
    QString getDeviceName(int vendorId, int productId) const;

    // Where Linux distributions install usb.ids, in the order they are tried.
    static QStringList defaultLocations();

private:
    QHash<int, QString> m_vendorNames;
    QHash<qint64, QString> m_deviceNames;
};
