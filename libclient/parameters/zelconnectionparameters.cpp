#include "parameters/zelconnectionparameters.h"

#include "zellogging.h"

#include <QDebug>
#include <QRegularExpression>

namespace {

const QString kAudio = QStringLiteral("audio");
const QString kAudioCompression = QStringLiteral("audio_compression");
const QString kConnectionSpeed = QStringLiteral("connection_speed");
const QString kEnvironmentVariables = QStringLiteral("environment_variables");
const QString kFullscreen = QStringLiteral("fullscreen");
const QString kGeometry = QStringLiteral("geometry");
const QString kHost = QStringLiteral("host");
const QString kKeyboard = QStringLiteral("keyboard");
const QString kMicrophone = QStringLiteral("microphone");
const QString kNxagentExtraArgs = QStringLiteral("nxagent_extra_args");
const QString kNxproxyExtraArgs = QStringLiteral("nxproxy_extra_args");
const QString kPassword = QStringLiteral("password");
const QString kPort = QStringLiteral("port");
const QString kPrinting = QStringLiteral("printing");
const QString kSecondFactor = QStringLiteral("second_factor");
const QString kSharedFolders = QStringLiteral("shared_folders");
const QString kSharedUsbBusids = QStringLiteral("shared_usb_busids");
const QString kSharedUsbDevices = QStringLiteral("shared_usb_devices");
const QString kSslNoCertCheck = QStringLiteral("ssl_no_cert_check");
const QString kSslSaveCert = QStringLiteral("ssl_save_cert");
const QString kTimezone = QStringLiteral("timezone");
const QString kToken = QStringLiteral("token");
const QString kUsbForwarding = QStringLiteral("usb_forwarding");
const QString kUsername = QStringLiteral("username");
const QString kVmId = QStringLiteral("vm_id");
const QString kVmProtocol = QStringLiteral("vm_protocol");
const QString kXfreerdpExtraArgs = QStringLiteral("xfreerdp_extra_args");

const quint16 kDefaultPort = 8443;
const QSize kDefaultGeometry(1024, 768);
const QString kDefaultKeyboard = QStringLiteral("empty/empty");
const QString kDefaultVmProtocol = QStringLiteral("nx");

// Separators of texts that hold several items: runs of blanks, line breaks, tabs and ";".
const QRegularExpression &listSeparators()
{
    static const QRegularExpression separators(QStringLiteral("[\\s;]+"));
    return separators;
}

// Items of a text list separated by "," or by the separators above; trimmed, empty items dropped.
QStringList splitItems(QString text)
{
    text.replace(listSeparators(), QStringLiteral(","));
    QStringList items;
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString item = part.trimmed();
        if (!item.isEmpty())
            items.append(item);
    }
    return items;
}

bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

// "WIDTHxHEIGHT" as the other sources write it: exactly two parts, each a decimal number or 0.
QSize sizeFromText(const QString &text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
    if (parts.size() != 2)
        return QSize();
    return QSize(parts.at(0).trimmed().toInt(), parts.at(1).trimmed().toInt());
}

// Spec strings separated by "," as on the command line. Blanks split nothing, so that a serial
// holding one survives the settings file.
void appendDevicesFromText(const QString &text, QList<USBDevice> *devices)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const USBDevice device = USBDevice::deserialize(part.trimmed());
        if (device.isValid())
            devices->append(device);
    }
}

void registerDeviceTypes()
{
    qRegisterMetaType<USBDevice>("USBDevice");
    qRegisterMetaType<QList<USBDevice>>("QList<USBDevice>");
    // Once per process: registering these twice only produces warnings.
    static const bool registered = [] {
        // Lets device lists print in the parameter log and compare inside variant maps.
        QMetaType::registerDebugStreamOperator<USBDevice>();
        QMetaType::registerDebugStreamOperator<QList<USBDevice>>();
        QMetaType::registerEqualsComparator<USBDevice>();
        QMetaType::registerEqualsComparator<QList<USBDevice>>();
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

ZELConnectionParameters::ZELConnectionParameters(QObject *parent)
    : QObject(parent)
{
    registerDeviceTypes();
}

ZELConnectionParameters::~ZELConnectionParameters() = default;

ZELConnectionParameters *ZELConnectionParameters::clone(QObject *parent) const
{
    auto *copy = new ZELConnectionParameters(parent);
    copy->fromVariantMap(toVariantMap());
    return copy;
}

QVariantMap ZELConnectionParameters::toVariantMap() const
{
    return values;
}

void ZELConnectionParameters::fromVariantMap(const QVariantMap &map)
{
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        values.insert(it.key(), it.value());
}

ZELConnectionParameters::ParameterMeta ZELConnectionParameters::genParameterMeta(const QString &name,
                                                                                 QVariant::Type type,
                                                                                 const QVariant &defaultValue,
                                                                                 const QString &description)
{
    return ParameterMeta{name, description, type, defaultValue, envVarName(name), cliName(name)};
}

const QMap<QString, ZELConnectionParameters::ParameterMeta> &ZELConnectionParameters::parameterMeta()
{
    static const QMap<QString, ParameterMeta> table = [] {
        const QList<ParameterMeta> rows = {
            genParameterMeta(kSslNoCertCheck, QVariant::Bool, false,
                             QStringLiteral("Disable SSL certificate verification for testing. Use only for "
                                            "development. For permanent acceptance, see ssl-save-cert.")),
            genParameterMeta(kSslSaveCert, QVariant::Bool, false,
                             QStringLiteral("Accept and save the incoming SSL certificate to the .ini file for "
                                            "future connections.")),
            genParameterMeta(kHost, QVariant::String, QString(), QStringLiteral("Server host to connect to")),
            genParameterMeta(kPort, QVariant::UInt, 8443, QStringLiteral("Server port")),
            genParameterMeta(kUsername, QVariant::String, QString(), QStringLiteral("Login username")),
            genParameterMeta(kPassword, QVariant::String, QString(), QStringLiteral("Login password")),
            genParameterMeta(kSecondFactor, QVariant::String, QString(),
                             QStringLiteral("Second factor for authentication")),
            genParameterMeta(kToken, QVariant::String, QString(), QStringLiteral("Bearer token for authentication")),
            genParameterMeta(kConnectionSpeed, QVariant::Int, int(ADSL),
                             QStringLiteral("Connection speed (modem, isdn, adsl, wan, lan, local)")),
            genParameterMeta(kGeometry, QVariant::Size, kDefaultGeometry,
                             QStringLiteral("Window geometry (e.g. 1024x768)")),
            genParameterMeta(kKeyboard, QVariant::String, kDefaultKeyboard, QStringLiteral("Keyboard layout")),
            genParameterMeta(kNxagentExtraArgs, QVariant::String, QString(),
                             QStringLiteral("Extra arguments for nxagent")),
            genParameterMeta(kNxproxyExtraArgs, QVariant::String, QString(),
                             QStringLiteral("Extra arguments for nxproxy")),
            genParameterMeta(kXfreerdpExtraArgs, QVariant::String, QString(),
                             QStringLiteral("Extra arguments for xfreerdp")),
            genParameterMeta(kFullscreen, QVariant::Bool, false, QStringLiteral("Fullscreen mode")),
            genParameterMeta(kPrinting, QVariant::Bool, false, QStringLiteral("Enable printing")),
            genParameterMeta(kUsbForwarding, QVariant::Bool, false, QStringLiteral("Enable USB forwarding")),
            genParameterMeta(kEnvironmentVariables, QVariant::StringList, QStringList(),
                             QStringLiteral("Environment variables")),
            genParameterMeta(kSharedFolders, QVariant::StringList, QStringList(), QStringLiteral("Shared folders")),
            genParameterMeta(kSharedUsbDevices, QVariant::List, QVariantList(),
                             QStringLiteral("Shared USB devices (format: vvvv:pppp[@serial]); repeat or "
                                            "comma-separate. Example: --shared-usb-devices 047f:c056 "
                                            "--shared-usb-devices 27c6:633c@UID123")),
            genParameterMeta(kSharedUsbBusids, QVariant::StringList, QStringList(),
                             QStringLiteral("Raw sysfs USB bus IDs to share (e.g. 3-6.1.3.1). Not shown in UI. "
                                            "Accepts list, repeat, env var (ZEL_SHARED_USB_BUSIDS).")),
            genParameterMeta(kAudio, QVariant::Bool, false, QStringLiteral("Enable audio")),
            genParameterMeta(kMicrophone, QVariant::Bool, false, QStringLiteral("Enable microphone")),
            genParameterMeta(kAudioCompression, QVariant::Bool, true, QStringLiteral("Enable audio compression")),
            genParameterMeta(kTimezone, QVariant::String, QString(), QStringLiteral("Timezone")),
            genParameterMeta(kVmId, QVariant::Int, -1,
                             QStringLiteral("Indicates the vm_id of the connection, usually used with the "
                                            "--connect-to-vm option.")),
            genParameterMeta(kVmProtocol, QVariant::String, kDefaultVmProtocol,
                             QStringLiteral("VM protocol to use for connection (nx or rdp), default is nx.")),
        };
        QMap<QString, ParameterMeta> map;
        for (const ParameterMeta &row : rows)
            map.insert(row.name, row);
        return map;
    }();
    return table;
}

QStringList ZELConnectionParameters::allParameterKeys()
{
    return parameterMeta().keys();
}

QVariant ZELConnectionParameters::value(const QString &key, const QVariant &fallback) const
{
    return values.value(key, fallback);
}

QString ZELConnectionParameters::host() const
{
    return value(kHost, QString()).toString();
}

void ZELConnectionParameters::setHost(const QString &host)
{
    values.insert(kHost, host);
}

quint16 ZELConnectionParameters::port() const
{
    return quint16(value(kPort, uint(kDefaultPort)).toUInt());
}

void ZELConnectionParameters::setPort(quint16 port)
{
    values.insert(kPort, int(port));
}

QString ZELConnectionParameters::username() const
{
    return value(kUsername, QString()).toString();
}

void ZELConnectionParameters::setUsername(const QString &username)
{
    values.insert(kUsername, username);
}

QString ZELConnectionParameters::password() const
{
    return value(kPassword, QString()).toString();
}

void ZELConnectionParameters::setPassword(const QString &password)
{
    values.insert(kPassword, password);
}

QString ZELConnectionParameters::secondFactor() const
{
    return value(kSecondFactor, QString()).toString();
}

void ZELConnectionParameters::setSecondFactor(const QString &secondFactor)
{
    values.insert(kSecondFactor, secondFactor);
}

QString ZELConnectionParameters::token() const
{
    return value(kToken, QString()).toString();
}

void ZELConnectionParameters::setToken(const QString &token)
{
    values.insert(kToken, token);
}

ZELConnectionParameters::ConnectionSpeed ZELConnectionParameters::connectionSpeed() const
{
    return ConnectionSpeed(value(kConnectionSpeed, int(ADSL)).toInt());
}

void ZELConnectionParameters::setConnectionSpeed(const ConnectionSpeed &speed)
{
    values.insert(kConnectionSpeed, int(speed));
}

QSize ZELConnectionParameters::geometry() const
{
    const QVariant stored = value(kGeometry, kDefaultGeometry);
    // The settings file and URIs deliver the size as text; the other sources parse it already.
    if (isText(stored))
        return sizeFromText(stored.toString());
    if (stored.userType() == QMetaType::QStringList) {
        const QStringList texts = stored.toStringList();
        return texts.isEmpty() ? QSize() : sizeFromText(texts.last());
    }
    return stored.toSize();
}

void ZELConnectionParameters::setGeometry(const QSize &geometry)
{
    values.insert(kGeometry, geometry);
}

QString ZELConnectionParameters::keyboard() const
{
    return value(kKeyboard, kDefaultKeyboard).toString();
}

void ZELConnectionParameters::setKeyboard(const QString &keyboard)
{
    values.insert(kKeyboard, keyboard);
}

QString ZELConnectionParameters::nxagent_extra_args() const
{
    return value(kNxagentExtraArgs, QString()).toString();
}

void ZELConnectionParameters::setNxagent_extra_args(const QString &args)
{
    values.insert(kNxagentExtraArgs, args);
}

QString ZELConnectionParameters::nxproxy_extra_args() const
{
    return value(kNxproxyExtraArgs, QString()).toString();
}

void ZELConnectionParameters::setNxproxy_extra_args(const QString &args)
{
    values.insert(kNxproxyExtraArgs, args);
}

QString ZELConnectionParameters::xfreerdp_extra_args() const
{
    return value(kXfreerdpExtraArgs, QString()).toString();
}

void ZELConnectionParameters::setXfreerdp_extra_args(const QString &args)
{
    values.insert(kXfreerdpExtraArgs, args);
}

bool ZELConnectionParameters::fullscreen() const
{
    return value(kFullscreen, false).toBool();
}

void ZELConnectionParameters::setFullscreen(bool fullscreen)
{
    values.insert(kFullscreen, fullscreen);
}

bool ZELConnectionParameters::printing() const
{
    return value(kPrinting, false).toBool();
}

void ZELConnectionParameters::setPrinting(bool printing)
{
    values.insert(kPrinting, printing);
}

bool ZELConnectionParameters::usb_forwarding() const
{
    return value(kUsbForwarding, false).toBool();
}

void ZELConnectionParameters::setUsb_forwarding(bool usbForwarding)
{
    values.insert(kUsbForwarding, usbForwarding);
}

QStringList ZELConnectionParameters::environmentVariables() const
{
    return value(kEnvironmentVariables, QStringList()).toStringList();
}

void ZELConnectionParameters::setEnvironmentVariables(const QStringList &variables)
{
    values.insert(kEnvironmentVariables, variables);
}

QStringList ZELConnectionParameters::sharedFolders() const
{
    return value(kSharedFolders, QStringList()).toStringList();
}

void ZELConnectionParameters::setSharedFolders(const QStringList &folders)
{
    values.insert(kSharedFolders, folders);
}

QList<USBDevice> ZELConnectionParameters::sharedUsbDevices() const
{
    const QVariant stored = values.value(kSharedUsbDevices);
    const int type = stored.userType();
    if (type == qMetaTypeId<QList<USBDevice>>())
        return stored.value<QList<USBDevice>>();

    // The settings file and URIs deliver spec strings: one text (possibly a list in itself) or a
    // list of texts. Invalid specs are skipped, the loaders that parse them report them.
    QList<USBDevice> devices;
    if (type == qMetaTypeId<USBDevice>()) {
        devices.append(stored.value<USBDevice>());
    } else if (isText(stored)) {
        appendDevicesFromText(stored.toString(), &devices);
    } else if (type == QMetaType::QStringList) {
        const QStringList texts = stored.toStringList();
        for (const QString &text : texts)
            appendDevicesFromText(text, &devices);
    } else if (type == QMetaType::QVariantList) {
        const QVariantList items = stored.toList();
        for (const QVariant &item : items) {
            if (item.userType() == qMetaTypeId<USBDevice>())
                devices.append(item.value<USBDevice>());
            else if (item.userType() == qMetaTypeId<QList<USBDevice>>())
                devices.append(item.value<QList<USBDevice>>());
            else if (isText(item))
                appendDevicesFromText(item.toString(), &devices);
        }
    }
    return devices;
}

void ZELConnectionParameters::setSharedUsbDevices(const QList<USBDevice> &devices)
{
    values.insert(kSharedUsbDevices, QVariant::fromValue(devices));
}

QStringList ZELConnectionParameters::sharedUsbBusids() const
{
    const QVariant stored = values.value(kSharedUsbBusids);
    if (!stored.isValid())
        return QStringList();
    if (stored.userType() == QMetaType::QStringList)
        return stored.toStringList();
    if (stored.userType() == QMetaType::QVariantList) {
        QStringList ids;
        const QVariantList items = stored.toList();
        for (const QVariant &item : items)
            ids.append(item.toString());
        return ids;
    }

    const QString text = stored.toString();
    if (text.isEmpty())
        return QStringList();
    QStringList ids;
    const QStringList items = splitItems(text);
    for (const QString &item : items) {
        if (!ids.contains(item))
            ids.append(item);
    }
    return ids;
}

void ZELConnectionParameters::setSharedUsbBusids(const QStringList &busids)
{
    values.insert(kSharedUsbBusids, busids);
}

bool ZELConnectionParameters::audio() const
{
    return value(kAudio, false).toBool();
}

void ZELConnectionParameters::setAudio(bool audio)
{
    values.insert(kAudio, audio);
}

bool ZELConnectionParameters::microphone() const
{
    return value(kMicrophone, false).toBool();
}

void ZELConnectionParameters::setMicrophone(bool microphone)
{
    values.insert(kMicrophone, microphone);
}

bool ZELConnectionParameters::audioCompression() const
{
    return value(kAudioCompression, true).toBool();
}

void ZELConnectionParameters::setAudioCompression(bool compression)
{
    values.insert(kAudioCompression, compression);
}

QString ZELConnectionParameters::timezone() const
{
    return value(kTimezone, QString()).toString();
}

void ZELConnectionParameters::setTimezone(const QString &timezone)
{
    values.insert(kTimezone, timezone);
}

int ZELConnectionParameters::vmId() const
{
    return value(kVmId, -1).toInt();
}

void ZELConnectionParameters::setVmId(int vmId)
{
    values.insert(kVmId, vmId);
}

QString ZELConnectionParameters::vmProtocol() const
{
    return value(kVmProtocol, kDefaultVmProtocol).toString();
}

void ZELConnectionParameters::setVmProtocol(const QString &protocol)
{
    values.insert(kVmProtocol, protocol);
}

bool ZELConnectionParameters::sslNoCertCheck() const
{
    return value(kSslNoCertCheck, false).toBool();
}

bool ZELConnectionParameters::sslSaveCert() const
{
    return value(kSslSaveCert, false).toBool();
}

QDebug operator<<(QDebug dbg, const ZELConnectionParameters &parameters)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "ZELConnectionParameters{";
    bool first = true;
    for (auto it = parameters.values.cbegin(); it != parameters.values.cend(); ++it) {
        if (!first)
            dbg << ";";
        first = false;
        dbg << " " << it.key() << " = ";
        // The set is logged after every source; credentials must never reach the log file, not even
        // under a key in other letter case that a URI or the settings file may bring along.
        const QString key = it.key().toLower();
        if (key == kPassword || key == kToken || key == kSecondFactor)
            dbg << "********";
        else
            dbg << it.value();
    }
    dbg << " }";
    return dbg;
}

QString envVarName(const QString &key)
{
    return QStringLiteral("ZEL_%1").arg(key.toUpper().replace(QLatin1Char('-'), QLatin1Char('_')));
}

QString cliName(const QString &key)
{
    QString name = key;
    if (name.startsWith(QLatin1String("KEY_")))
        name.remove(0, 4);
    return name.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
}

QString speedToString(ZELConnectionParameters::ConnectionSpeed speed)
{
    switch (speed) {
    case ZELConnectionParameters::Modem:
        return QStringLiteral("modem");
    case ZELConnectionParameters::ISDN:
        return QStringLiteral("isdn");
    case ZELConnectionParameters::ADSL:
        return QStringLiteral("adsl");
    case ZELConnectionParameters::WAN:
        return QStringLiteral("wan");
    case ZELConnectionParameters::LAN:
        return QStringLiteral("lan");
    case ZELConnectionParameters::Local:
        return QStringLiteral("local");
    }
    qCCritical(lcParams, "Can't convert speed %d to string, new constant? Please fix me! Assuming ADSL.", int(speed));
    return QStringLiteral("adsl");
}
