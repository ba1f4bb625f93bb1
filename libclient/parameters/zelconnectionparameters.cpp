#include "parameters/zelconnectionparameters.h"

#include "parameters/parameterconverter.h"
#include "zellogging.h"

#include <QDebug>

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
const QString kProxy = QStringLiteral("proxy");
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
const QString kReconnectWindow = QStringLiteral("reconnect_window");
const QString kVmProtocol = QStringLiteral("vm_protocol");
const QString kXfreerdpExtraArgs = QStringLiteral("xfreerdp_extra_args");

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
                                                                                 const char *description)
{
    return ParameterMeta{name, QString::fromUtf8(description), type, defaultValue, envVarName(name), cliName(name)};
}

const QMap<QString, ZELConnectionParameters::ParameterMeta> &ZELConnectionParameters::parameterMeta()
{
    static const QMap<QString, ParameterMeta> table = [] {
        const QList<ParameterMeta> rows = {
            genParameterMeta(kSslNoCertCheck, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "Disable SSL certificate verification for testing. Use only for "
                                               "development. For permanent acceptance, see ssl-save-cert.")),
            genParameterMeta(kSslSaveCert, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "Accept and save the incoming SSL certificate to the .ini file for "
                                               "future connections.")),
            genParameterMeta(kHost, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Server host to connect to")),
            genParameterMeta(kPort, QVariant::UInt, 8443, QT_TRANSLATE_NOOP("ZELConnectionParameters", "Server port")),
            // The values are in BrokerProxy: a proxy URL (http, socks5, socks5h), "direct", or empty
            // for the environment. One short help line; a link cannot set it.
            genParameterMeta(kProxy, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Proxy URL, or direct")),
            genParameterMeta(kUsername, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Login username")),
            genParameterMeta(kPassword, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Login password")),
            genParameterMeta(kSecondFactor, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Second factor for authentication")),
            genParameterMeta(kToken, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Bearer token for authentication")),
            genParameterMeta(
                kConnectionSpeed, QVariant::Int, int(ADSL),
                QT_TRANSLATE_NOOP("ZELConnectionParameters", "Connection speed (modem, isdn, adsl, wan, lan, local)")),
            genParameterMeta(kGeometry, QVariant::Size, QSize(1024, 768),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Window geometry (e.g. 1024x768)")),
            genParameterMeta(kKeyboard, QVariant::String, QStringLiteral("empty/empty"),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Keyboard layout")),
            genParameterMeta(kNxagentExtraArgs, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Extra arguments for nxagent")),
            genParameterMeta(kNxproxyExtraArgs, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Extra arguments for nxproxy")),
            genParameterMeta(kXfreerdpExtraArgs, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Extra arguments for xfreerdp")),
            genParameterMeta(kFullscreen, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Fullscreen mode")),
            genParameterMeta(kPrinting, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Enable printing")),
            genParameterMeta(kUsbForwarding, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Enable USB forwarding")),
            genParameterMeta(kEnvironmentVariables, QVariant::StringList, QStringList(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Environment variables")),
            genParameterMeta(kSharedFolders, QVariant::StringList, QStringList(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Shared folders")),
            genParameterMeta(kSharedUsbDevices, QVariant::List, QVariantList(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "Shared USB devices (format: vvvv:pppp[@serial]); repeat or "
                                               "comma-separate. Example: --shared-usb-devices 047f:c056 "
                                               "--shared-usb-devices 27c6:633c@UID123")),
            genParameterMeta(kSharedUsbBusids, QVariant::StringList, QStringList(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "Raw sysfs USB bus IDs to share (e.g. 3-6.1.3.1). Not shown in UI. "
                                               "Accepts list, repeat, env var (ZEL_SHARED_USB_BUSIDS).")),
            genParameterMeta(kAudio, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Enable audio")),
            genParameterMeta(kMicrophone, QVariant::Bool, false,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Enable microphone")),
            genParameterMeta(kAudioCompression, QVariant::Bool, true,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Enable audio compression")),
            genParameterMeta(kTimezone, QVariant::String, QString(),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters", "Timezone")),
            genParameterMeta(kReconnectWindow, QVariant::Int, 120,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "Seconds a session whose connection to the broker was lost tries to "
                                               "reconnect (0: not at all)")),
            genParameterMeta(kVmId, QVariant::Int, -1,
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "Indicates the vm_id of the connection, usually used with the "
                                               "--connect-to-vm option.")),
            genParameterMeta(kVmProtocol, QVariant::String, QStringLiteral("nx"),
                             QT_TRANSLATE_NOOP("ZELConnectionParameters",
                                               "VM protocol to use for connection (nx or rdp), default is nx.")),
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

QVariant ZELConnectionParameters::value(const QString &key) const
{
    const auto stored = values.constFind(key);
    if (stored == values.cend())
        return parameterMeta().value(key).defaultValue;
    return ParameterConverter::convert(key, *stored, ParameterConverter::Origin::Stored).value;
}

QString ZELConnectionParameters::proxy() const
{
    return value(kProxy).toString();
}

void ZELConnectionParameters::setProxy(const QString &proxy)
{
    values.insert(kProxy, proxy);
}

QString ZELConnectionParameters::host() const
{
    return value(kHost).toString();
}

void ZELConnectionParameters::setHost(const QString &host)
{
    values.insert(kHost, host);
}

quint16 ZELConnectionParameters::port() const
{
    return quint16(value(kPort).toUInt());
}

void ZELConnectionParameters::setPort(quint16 port)
{
    values.insert(kPort, int(port));
}

QString ZELConnectionParameters::username() const
{
    return value(kUsername).toString();
}

void ZELConnectionParameters::setUsername(const QString &username)
{
    values.insert(kUsername, username);
}

QString ZELConnectionParameters::password() const
{
    return value(kPassword).toString();
}

void ZELConnectionParameters::setPassword(const QString &password)
{
    values.insert(kPassword, password);
}

QString ZELConnectionParameters::secondFactor() const
{
    return value(kSecondFactor).toString();
}

void ZELConnectionParameters::setSecondFactor(const QString &secondFactor)
{
    values.insert(kSecondFactor, secondFactor);
}

QString ZELConnectionParameters::token() const
{
    return value(kToken).toString();
}

void ZELConnectionParameters::setToken(const QString &token)
{
    values.insert(kToken, token);
}

ZELConnectionParameters::ConnectionSpeed ZELConnectionParameters::connectionSpeed() const
{
    return ConnectionSpeed(value(kConnectionSpeed).toInt());
}

void ZELConnectionParameters::setConnectionSpeed(const ConnectionSpeed &speed)
{
    values.insert(kConnectionSpeed, int(speed));
}

QSize ZELConnectionParameters::geometry() const
{
    return value(kGeometry).toSize();
}

void ZELConnectionParameters::setGeometry(const QSize &geometry)
{
    values.insert(kGeometry, geometry);
}

QString ZELConnectionParameters::keyboard() const
{
    return value(kKeyboard).toString();
}

void ZELConnectionParameters::setKeyboard(const QString &keyboard)
{
    values.insert(kKeyboard, keyboard);
}

QString ZELConnectionParameters::nxagent_extra_args() const
{
    return value(kNxagentExtraArgs).toString();
}

void ZELConnectionParameters::setNxagent_extra_args(const QString &args)
{
    values.insert(kNxagentExtraArgs, args);
}

QString ZELConnectionParameters::nxproxy_extra_args() const
{
    return value(kNxproxyExtraArgs).toString();
}

void ZELConnectionParameters::setNxproxy_extra_args(const QString &args)
{
    values.insert(kNxproxyExtraArgs, args);
}

QString ZELConnectionParameters::xfreerdp_extra_args() const
{
    return value(kXfreerdpExtraArgs).toString();
}

void ZELConnectionParameters::setXfreerdp_extra_args(const QString &args)
{
    values.insert(kXfreerdpExtraArgs, args);
}

bool ZELConnectionParameters::fullscreen() const
{
    return value(kFullscreen).toBool();
}

void ZELConnectionParameters::setFullscreen(bool fullscreen)
{
    values.insert(kFullscreen, fullscreen);
}

bool ZELConnectionParameters::printing() const
{
    return value(kPrinting).toBool();
}

void ZELConnectionParameters::setPrinting(bool printing)
{
    values.insert(kPrinting, printing);
}

bool ZELConnectionParameters::usb_forwarding() const
{
    return value(kUsbForwarding).toBool();
}

void ZELConnectionParameters::setUsb_forwarding(bool usbForwarding)
{
    values.insert(kUsbForwarding, usbForwarding);
}

QStringList ZELConnectionParameters::environmentVariables() const
{
    return value(kEnvironmentVariables).toStringList();
}

void ZELConnectionParameters::setEnvironmentVariables(const QStringList &variables)
{
    values.insert(kEnvironmentVariables, variables);
}

QStringList ZELConnectionParameters::sharedFolders() const
{
    return value(kSharedFolders).toStringList();
}

void ZELConnectionParameters::setSharedFolders(const QStringList &folders)
{
    values.insert(kSharedFolders, folders);
}

QList<USBDevice> ZELConnectionParameters::sharedUsbDevices() const
{
    return value(kSharedUsbDevices).value<QList<USBDevice>>();
}

void ZELConnectionParameters::setSharedUsbDevices(const QList<USBDevice> &devices)
{
    values.insert(kSharedUsbDevices, QVariant::fromValue(devices));
}

QStringList ZELConnectionParameters::sharedUsbBusids() const
{
    return value(kSharedUsbBusids).toStringList();
}

void ZELConnectionParameters::setSharedUsbBusids(const QStringList &busids)
{
    values.insert(kSharedUsbBusids, busids);
}

bool ZELConnectionParameters::audio() const
{
    return value(kAudio).toBool();
}

void ZELConnectionParameters::setAudio(bool audio)
{
    values.insert(kAudio, audio);
}

bool ZELConnectionParameters::microphone() const
{
    return value(kMicrophone).toBool();
}

void ZELConnectionParameters::setMicrophone(bool microphone)
{
    values.insert(kMicrophone, microphone);
}

bool ZELConnectionParameters::audioCompression() const
{
    return value(kAudioCompression).toBool();
}

void ZELConnectionParameters::setAudioCompression(bool compression)
{
    values.insert(kAudioCompression, compression);
}

QString ZELConnectionParameters::timezone() const
{
    return value(kTimezone).toString();
}

void ZELConnectionParameters::setTimezone(const QString &timezone)
{
    values.insert(kTimezone, timezone);
}

int ZELConnectionParameters::reconnectWindow() const
{
    return qMax(0, value(kReconnectWindow).toInt());
}

void ZELConnectionParameters::setReconnectWindow(int seconds)
{
    values.insert(kReconnectWindow, seconds);
}

int ZELConnectionParameters::vmId() const
{
    return value(kVmId).toInt();
}

void ZELConnectionParameters::setVmId(int vmId)
{
    values.insert(kVmId, vmId);
}

QString ZELConnectionParameters::vmProtocol() const
{
    return value(kVmProtocol).toString();
}

void ZELConnectionParameters::setVmProtocol(const QString &protocol)
{
    values.insert(kVmProtocol, protocol);
}

bool ZELConnectionParameters::sslNoCertCheck() const
{
    return value(kSslNoCertCheck).toBool();
}

bool ZELConnectionParameters::sslSaveCert() const
{
    return value(kSslSaveCert).toBool();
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
        else if (key == kProxy)
            dbg << QVariant(maskedProxyUrl(it.value().toString()));
        else
            dbg << it.value();
    }
    dbg << " }";
    return dbg;
}

QString maskedProxyUrl(const QString &url)
{
    // "scheme://user:password@host": the password is the text between the first colon after the
    // scheme and the last "@", which a password typed with a raw "@" may contain.
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const int userStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < userStart)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), userStart);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + QStringLiteral("********") + url.mid(at);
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
