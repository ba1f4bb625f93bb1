#include "clientsettings.h"

#include "clientlogging.h"

#include "backends/zelnxbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/slavesharefolderwithvm.h"

#include <QFile>
#include <QHash>

namespace {

// Functions rather than constants: other files' constants are built from this table at start-up.
QString connectionGroup()
{
    return QStringLiteral("Connection");
}

const QHash<int, ClientSettings::Entry> &keyTable()
{
    static const QHash<int, ClientSettings::Entry> table{
        {ClientSettings::Version, {QString(), QStringLiteral("version"), 0}},
        {ClientSettings::SettingsTabVisible, {QStringLiteral("UI"), QStringLiteral("settingsTabVisible"), true}},
        {ClientSettings::VersionTabVisible, {QStringLiteral("UI"), QStringLiteral("versionTabVisible"), true}},
        {ClientSettings::RememberPasswordVisible,
         {QStringLiteral("UI"), QStringLiteral("rememberPasswordVisible"), true}},
        {ClientSettings::RestartSessionVisible, {QStringLiteral("UI"), QStringLiteral("restartSessionVisible"), true}},
        {ClientSettings::RememberPassword, {connectionGroup(), QStringLiteral("remember_password"), false}},
        {ClientSettings::NetworkTraffic, {connectionGroup(), QStringLiteral("enable_networkTraffic"), false}},
        // An array ("size", then "1/hash", "1/sha256", "1/host", "1/port", ...), kept by the certificate store.
        {ClientSettings::AcceptedCertificates, {QStringLiteral("SSL"), QStringLiteral("AcceptedCertificates"), {}}},
        {ClientSettings::AllowTrustedX, {QStringLiteral("Sharing"), QStringLiteral("allow_trusted_x"), false}},
        {ClientSettings::AllowUnconfinedFolders,
         {QStringLiteral("Sharing"), QStringLiteral("allow_unconfined_folders"), false}},
        // The servers connected to last, newest first, as typed ("host[:port]"); the current one
        // stays in "host" and "port".
        {ClientSettings::RecentServers, {connectionGroup(), QStringLiteral("recent_servers"), QStringList()}},
        // The user's account asks for a code: Connect wants one before it goes to the broker.
        {ClientSettings::TwoFactorAuthentication, {connectionGroup(), QStringLiteral("two_factor_auth"), false}},
    };
    return table;
}

// Where earlier builds kept the names of the environment variables to forward: a store of its own
// in the platform's native format, array "ZELEnvVar" of "envvar" entries in the group "Params".
const QString kOldStoreOrganization = QStringLiteral("Telmor");
const QString kOldStoreApplication = QStringLiteral("ZEL Client");
const QString kOldStoreGroup = QStringLiteral("Params");

QStringList withoutEmpty(const QStringList &list)
{
    QStringList result;
    for (const QString &item : list) {
        if (!item.isEmpty())
            result << item;
    }
    return result;
}

} // namespace

ClientSettings::ClientSettings() = default;

const ClientSettings::Entry &ClientSettings::entry(Key key)
{
    const auto &table = keyTable();
    const auto it = table.constFind(int(key));
    Q_ASSERT(it != table.cend());
    return *it;
}

QString ClientSettings::path(Key key)
{
    const Entry &e = entry(key);
    return e.group.isEmpty() ? e.name : e.group + QLatin1Char('/') + e.name;
}

QString ClientSettings::parameterPath(const QString &name)
{
    return connectionGroup() + QLatin1Char('/') + name;
}

QVariant ClientSettings::get(Key key) const
{
    const Entry &e = entry(key);
    QVariant value = m_settings.value(path(key), e.defaultValue);
    // The INI reader delivers text; an unreadable number reads as 0, an unreadable flag as false.
    if (e.defaultValue.isValid() && value.userType() != e.defaultValue.userType())
        value.convert(e.defaultValue.userType());
    return value;
}

void ClientSettings::set(Key key, const QVariant &value)
{
    m_settings.setValue(path(key), value);
}

bool ClientSettings::contains(Key key) const
{
    return m_settings.contains(path(key));
}

void ClientSettings::writeDefault(Key key)
{
    set(key, get(key));
}

bool ClientSettings::containsParameter(const QString &name) const
{
    return m_settings.contains(parameterPath(name));
}

QVariant ClientSettings::storedParameter(const QString &name) const
{
    return m_settings.value(parameterPath(name));
}

QVariant ClientSettings::parameter(const QString &name) const
{
    return m_settings.value(parameterPath(name), ZELConnectionParameters::parameterMeta().value(name).defaultValue);
}

void ClientSettings::setParameter(const QString &name, const QVariant &value)
{
    Q_ASSERT(ZELConnectionParameters::parameterMeta().contains(name));
    m_settings.setValue(parameterPath(name), value);
}

void ClientSettings::removeParameter(const QString &name)
{
    m_settings.remove(parameterPath(name));
}

QString ClientSettings::password() const
{
    return QString::fromUtf8(QByteArray::fromBase64(storedParameter(QStringLiteral("password")).toByteArray()));
}

void ClientSettings::setPassword(const QString &password)
{
    setParameter(QStringLiteral("password"),
                 password.isEmpty() ? QString() : QString::fromLatin1(password.toUtf8().toBase64()));
}

QList<USBDevice> ClientSettings::usbDevices() const
{
    const QVariant value = storedParameter(QStringLiteral("shared_usb_devices"));
    QStringList entries;
    if (value.canConvert<QStringList>() && value.type() != QVariant::String)
        entries = value.toStringList();
    else if (value.type() == QVariant::String)
        entries = value.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    QList<USBDevice> devices;
    for (const QString &spec : qAsConst(entries)) {
        const USBDevice device = USBDevice::deserialize(spec.trimmed());
        if (device.isValid())
            devices << device;
    }
    return devices;
}

QStringList ClientSettings::setUsbDevices(const QList<USBDevice> &devices)
{
    QStringList specs;
    for (const USBDevice &device : devices) {
        const QString spec = device.serialize();
        if (!spec.isEmpty())
            specs << spec;
    }
    removeParameter(QStringLiteral("shared_usb_devices"));
    setParameter(QStringLiteral("shared_usb_devices"), specs);
    return specs;
}

QStringList ClientSettings::migrate()
{
    QStringList done;
    const auto note = [&done](const QString &line) {
        qCInfo(lcClient).noquote() << line;
        done << line;
    };

    // The window's first name for the USB switch; the parameter's key has replaced it.
    const QString oldUsb = parameterPath(QStringLiteral("enable_usb_redirection"));
    if (m_settings.contains(oldUsb)) {
        const QString usb = parameterPath(QStringLiteral("usb_forwarding"));
        if (m_settings.contains(usb)) {
            note(QStringLiteral("Settings: removed %1, %2 is set").arg(oldUsb, usb));
        } else {
            const bool on = m_settings.value(oldUsb).toBool();
            m_settings.setValue(usb, on);
            note(QStringLiteral("Settings: moved %1 to %2 (%3)")
                     .arg(oldUsb, usb, QString::fromLatin1(on ? "true" : "false")));
        }
        m_settings.remove(oldUsb);
    }

    // The variables to forward join the parameter that names them; the old store is then emptied,
    // so nothing reads it again (an older build that writes it anew is taken in at the next start).
    QString oldStoreFile;
    bool oldStoreEmpty = false;
    {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, kOldStoreOrganization, kOldStoreApplication);
        if (store.childGroups().contains(kOldStoreGroup)) {
            store.beginGroup(kOldStoreGroup);
            const int size = store.beginReadArray(QStringLiteral("ZELEnvVar"));
            QStringList names;
            for (int i = 0; i < size; ++i) {
                store.setArrayIndex(i);
                names << store.value(QStringLiteral("envvar")).toString();
            }
            store.endArray();
            store.endGroup();

            const QString key = QStringLiteral("environment_variables");
            QStringList forwarded = withoutEmpty(storedParameter(key).toStringList());
            QStringList added;
            for (const QString &name : withoutEmpty(names)) {
                if (!forwarded.contains(name)) {
                    forwarded << name;
                    added << name;
                }
            }
            if (!added.isEmpty())
                setParameter(key, forwarded);
            store.remove(kOldStoreGroup);
            store.sync();
            oldStoreFile = store.fileName();
            oldStoreEmpty = store.allKeys().isEmpty();
            note(QStringLiteral("Settings: moved the environment variables to forward from %1 to %2: %3")
                     .arg(oldStoreFile, parameterPath(key),
                          added.isEmpty() ? QStringLiteral("(none new)") : added.join(QLatin1String(", "))));
        }
    }
    if (oldStoreEmpty && QFile::exists(oldStoreFile))
        QFile::remove(oldStoreFile);

    // A remembered password in the file stays where it is: start-up and the window read it from
    // there, and the window moves it to the keychain when it next saves. A stored second factor
    // stays for the runs without a window, which send it; the window removes it when it loads.

    if (!done.isEmpty()) {
        if (stampVersion())
            note(QStringLiteral("Settings: file format version %1").arg(CurrentVersion));
        sync();
    }
    return done;
}

bool ClientSettings::stampVersion()
{
    // A file of a newer build keeps its number.
    if (m_settings.value(path(Version)).toInt() >= CurrentVersion)
        return false;
    set(Version, CurrentVersion);
    return true;
}

void ClientSettings::applyLibraryPolicies() const
{
    ZELNXBackend::setAllowTrustedX(get(AllowTrustedX).toBool());
    SlaveShareFolderWithVM::setAllowUnconfined(get(AllowUnconfinedFolders).toBool());
}

void ClientSettings::sync()
{
    m_settings.sync();
    // The file may hold a password and trust decisions: the owner alone reads it.
    if (QFile::exists(m_settings.fileName()))
        QFile::setPermissions(m_settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString ClientSettings::fileName() const
{
    return m_settings.fileName();
}
