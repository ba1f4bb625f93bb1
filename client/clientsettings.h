#pragma once

#include "parameters/usbdevice.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

/*
 * The program's settings file (ZEL_Client.ini) behind one table of keys. The [Connection] keys are
 * the connection parameters, with the defaults of their table; the keys of the program itself
 * ([UI], [SSL], [Sharing] and a few in [Connection]) are the Key enumerators below, each with its
 * group and default. Values keep the forms older builds write and read (booleans as "true"/"false",
 * lists comma-separated, the password Base64, USB devices as "vvvv:pppp[@serial]" strings), so an older build reads
 * a file this one wrote; the only new entry is the file's format version ("[General] version").
 * migrate() brings the entries of earlier builds into today's keys; the program runs it once at
 * start. The library reads no settings file: what it needs reaches it through the parameter set or
 * the setters that applyLibraryPolicies() calls.
 */
class ClientSettings
{
public:
    // The file's format; written by migrate() and by the window when it saves.
    static constexpr int CurrentVersion = 1;

    enum Key {
        Version,
        SettingsTabVisible,
        VersionTabVisible,
        RememberPasswordVisible,
        RestartSessionVisible,
        RememberPassword,
        NetworkTraffic,
        AcceptedCertificates,
        AllowTrustedX,
        AllowUnconfinedFolders,
        RecentServers,
        TwoFactorAuthentication,
    };

    struct Entry
    {
        QString group; // empty: the file's [General] section
        QString name;
        QVariant defaultValue;
    };

    ClientSettings();
    ClientSettings(const ClientSettings &) = delete;
    ClientSettings &operator=(const ClientSettings &) = delete;

    static const Entry &entry(Key key);
    // "Group/name", as QSettings addresses it.
    static QString path(Key key);
    static QString parameterPath(const QString &name);

    // The stored value converted to the type of the default, or the default.
    QVariant get(Key key) const;
    void set(Key key, const QVariant &value);
    bool contains(Key key) const;
    // Writes the current value back, or the default when none is stored, so the file spells it out.
    void writeDefault(Key key);

    // A connection parameter as stored (invalid when absent), and with the table's default.
    bool containsParameter(const QString &name) const;
    QVariant storedParameter(const QString &name) const;
    QVariant parameter(const QString &name) const;
    void setParameter(const QString &name, const QVariant &value);
    void removeParameter(const QString &name);

    // The remembered password: Base64 of its UTF-8 bytes in the file.
    QString password() const;
    void setPassword(const QString &password);
    // The USB devices written as "vvvv:pppp[@serial]" strings; entries that do not parse are left out.
    QList<USBDevice> usbDevices() const;
    // Returns the device strings written.
    QStringList setUsbDevices(const QList<USBDevice> &devices);

    // Brings entries of earlier builds into today's keys and then records the format version;
    // a file with nothing to move is not written. Running it again changes nothing. Returns what
    // it did, one line each (also logged).
    QStringList migrate();
    // Records the format of the file (a writer of today's keys calls it); false when the file
    // already says this format or a newer one.
    bool stampVersion();
    // The settings the library needs outside a connection's parameter set.
    void applyLibraryPolicies() const;

    void sync();
    QString fileName() const;

private:
    mutable QSettings m_settings;
};
