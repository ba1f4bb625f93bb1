#pragma once

#include "parameters/usbdevice.h"
#include "zelclient_export.h"

#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDebug;

/*
 * The set of parameters that describes one connection: broker address, credentials, the virtual
 * machine and its protocol, display options and the local resources offered to the machine.
 * Values live in a map from parameter key to QVariant; only what a setter or fromVariantMap()
 * stored is in the map, and every getter falls back to the parameter's default. The static table
 * parameterMeta() lists every parameter with its type, default, help text, environment variable
 * and command-line option, and drives the command line, the help text and the loaders. Getters
 * read stored values through ParameterConverter, as the sources do, so text forms such as
 * "1024x768" or a list of device spec strings read as their typed values.
 * The creator owns the object; everyone else keeps a plain pointer.
 */
class ZELCLIENT_EXPORT ZELConnectionParameters : public QObject
{
    Q_OBJECT

public:
    enum ConnectionSpeed { Modem = 0, ISDN = 1, ADSL = 2, WAN = 3, LAN = 4, Local = 5 };
    Q_ENUM(ConnectionSpeed)

    // One row of the parameter table.
    struct ParameterMeta
    {
        QString name; // the key, e.g. "vm_id"
        QString description; // help text
        QVariant::Type type; // Bool, Int, UInt, String, StringList, List or Size
        QVariant defaultValue; // informational; the getters carry the same defaults
        QString envVar; // e.g. "ZEL_VM_ID"
        QString cliOption; // without dashes, e.g. "vm-id"
    };

    explicit ZELConnectionParameters(QObject *parent = nullptr);
    ~ZELConnectionParameters() override;

    // A new object with the same stored values; the caller (or the given parent) owns it.
    ZELConnectionParameters *clone(QObject *parent = nullptr) const;
    // Only the stored keys.
    QVariantMap toVariantMap() const;
    // Stores every entry as given (no check against the table, no conversion); other keys stay.
    void fromVariantMap(const QVariantMap &map);

    // The parameter table, sorted by key; built once on first use.
    static const QMap<QString, ParameterMeta> &parameterMeta();
    // All parameter keys in ascending order.
    static QStringList allParameterKeys();

    // How the broker is reached: empty for the environment's https_proxy and no_proxy, "direct"
    // for no proxy, else a proxy URL (http, socks5 or socks5h), possibly with credentials.
    QString proxy() const;
    void setProxy(const QString &proxy);
    QString host() const;
    void setHost(const QString &host);
    quint16 port() const;
    void setPort(quint16 port);
    QString username() const;
    void setUsername(const QString &username);
    QString password() const;
    void setPassword(const QString &password);
    QString secondFactor() const;
    void setSecondFactor(const QString &secondFactor);
    QString token() const;
    void setToken(const QString &token);

    ConnectionSpeed connectionSpeed() const;
    void setConnectionSpeed(const ConnectionSpeed &speed);
    QSize geometry() const;
    void setGeometry(const QSize &geometry);
    QString keyboard() const;
    void setKeyboard(const QString &keyboard);

    QString nxagent_extra_args() const;
    void setNxagent_extra_args(const QString &args);
    QString nxproxy_extra_args() const;
    void setNxproxy_extra_args(const QString &args);
    QString xfreerdp_extra_args() const;
    void setXfreerdp_extra_args(const QString &args);

    bool fullscreen() const;
    void setFullscreen(bool fullscreen);
    bool printing() const;
    void setPrinting(bool printing);
    bool usb_forwarding() const;
    void setUsb_forwarding(bool usbForwarding);

    QStringList environmentVariables() const;
    void setEnvironmentVariables(const QStringList &variables);
    QStringList sharedFolders() const;
    void setSharedFolders(const QStringList &folders);
    QList<USBDevice> sharedUsbDevices() const;
    void setSharedUsbDevices(const QList<USBDevice> &devices);
    QStringList sharedUsbBusids() const;
    void setSharedUsbBusids(const QStringList &busids);

    bool audio() const;
    void setAudio(bool audio);
    bool microphone() const;
    void setMicrophone(bool microphone);
    bool audioCompression() const;
    void setAudioCompression(bool compression);

    QString timezone() const;
    void setTimezone(const QString &timezone);
    // Seconds a session tries to get back a lost connection to the broker; 0: it ends instead.
    int reconnectWindow() const;
    void setReconnectWindow(int seconds);
    int vmId() const;
    void setVmId(int vmId);
    QString vmProtocol() const;
    void setVmProtocol(const QString &protocol);

    // Set only through fromVariantMap (settings file, environment, command line, URI).
    bool sslNoCertCheck() const;
    bool sslSaveCert() const;

private:
    // The description is marked for translation under the context "ZELConnectionParameters"; the
    // program translates it where it shows it.
    static ParameterMeta genParameterMeta(const QString &name, QVariant::Type type, const QVariant &defaultValue,
                                          const char *description);
    // The stored value converted to the parameter's type, or the table's default when none is stored.
    QVariant value(const QString &key) const;

    QMap<QString, QVariant> values;

    friend ZELCLIENT_EXPORT QDebug operator<<(QDebug dbg, const ZELConnectionParameters &parameters);
};

// Logs the stored values in key order, with the password, token and second factor masked.
ZELCLIENT_EXPORT QDebug operator<<(QDebug dbg, const ZELConnectionParameters &parameters);

// A proxy URL with the password of its user information replaced by "********".
ZELCLIENT_EXPORT QString maskedProxyUrl(const QString &url);
// "vm_id" -> "ZEL_VM_ID"
ZELCLIENT_EXPORT QString envVarName(const QString &key);
// "ssl_no_cert_check" -> "ssl-no-cert-check"
ZELCLIENT_EXPORT QString cliName(const QString &key);
// Modem..Local -> "modem".."local"; anything else is logged and read as "adsl".
ZELCLIENT_EXPORT QString speedToString(ZELConnectionParameters::ConnectionSpeed speed);
