/*
 * Checks the connection parameter class against its own metadata table: each key's type, default,
 * environment variable, command-line option and help text, and that getters answer defaults while
 * nothing is stored. Values enter through typed setters or fromVariantMap and are kept as given in
 * a variant map; the getters convert text, lists and numbers on the way out, which the conversion
 * rows trace case by case. Further tests cover INI loading through QSettings, merging, cloning,
 * debug output that masks secret keys, and the helpers envVarName, cliName and speedToString. The
 * read and write helpers map each key to its typed getter or setter, so data rows can address any
 * parameter by name.
 */
#include "parameters/zelconnectionparameters.h"

#include "temphome.h"

#include <QMetaEnum>
#include <QPointer>
#include <QSettings>
#include <QtTest>

#include <functional>

using Params = ZELConnectionParameters;

namespace {

// A device list as its spec strings, so that tables can state the expected devices as text.
QStringList specs(const QList<USBDevice> &devices)
{
    QStringList result;
    for (const USBDevice &device : devices)
        result << device.serialize();
    return result;
}

// What the typed getter of a parameter answers, as a variant.
QVariant read(const Params &p, const QString &key)
{
    // Built once on first call. connection_speed and port are cast to int so rows can give plain
    // int values. The device list goes through specs so rows can state devices as text.
    static const QHash<QString, std::function<QVariant(const Params &)>> getters = {
        {"audio", [](const Params &p) { return QVariant(p.audio()); }},
        {"audio_compression", [](const Params &p) { return QVariant(p.audioCompression()); }},
        {"connection_speed", [](const Params &p) { return QVariant(int(p.connectionSpeed())); }},
        {"environment_variables", [](const Params &p) { return QVariant(p.environmentVariables()); }},
        {"fullscreen", [](const Params &p) { return QVariant(p.fullscreen()); }},
        {"geometry", [](const Params &p) { return QVariant(p.geometry()); }},
        {"host", [](const Params &p) { return QVariant(p.host()); }},
        {"keyboard", [](const Params &p) { return QVariant(p.keyboard()); }},
        {"microphone", [](const Params &p) { return QVariant(p.microphone()); }},
        {"nxagent_extra_args", [](const Params &p) { return QVariant(p.nxagent_extra_args()); }},
        {"nxproxy_extra_args", [](const Params &p) { return QVariant(p.nxproxy_extra_args()); }},
        {"password", [](const Params &p) { return QVariant(p.password()); }},
        {"proxy", [](const Params &p) { return QVariant(p.proxy()); }},
        {"port", [](const Params &p) { return QVariant(int(p.port())); }},
        {"printing", [](const Params &p) { return QVariant(p.printing()); }},
        {"second_factor", [](const Params &p) { return QVariant(p.secondFactor()); }},
        {"shared_folders", [](const Params &p) { return QVariant(p.sharedFolders()); }},
        {"shared_usb_busids", [](const Params &p) { return QVariant(p.sharedUsbBusids()); }},
        {"shared_usb_devices", [](const Params &p) { return QVariant(specs(p.sharedUsbDevices())); }},
        {"ssl_no_cert_check", [](const Params &p) { return QVariant(p.sslNoCertCheck()); }},
        {"ssl_save_cert", [](const Params &p) { return QVariant(p.sslSaveCert()); }},
        {"timezone", [](const Params &p) { return QVariant(p.timezone()); }},
        {"token", [](const Params &p) { return QVariant(p.token()); }},
        {"usb_forwarding", [](const Params &p) { return QVariant(p.usb_forwarding()); }},
        {"username", [](const Params &p) { return QVariant(p.username()); }},
        {"vm_id", [](const Params &p) { return QVariant(p.vmId()); }},
        {"vm_protocol", [](const Params &p) { return QVariant(p.vmProtocol()); }},
        {"xfreerdp_extra_args", [](const Params &p) { return QVariant(p.xfreerdp_extra_args()); }},
    };
    // The key must be listed above: for any other key value() returns an empty std::function,
    // whose call throws std::bad_function_call.
    return getters.value(key)(p);
}

// Stores a value through the typed setter of a parameter.
void write(Params &p, const QString &key, const QVariant &v)
{
    // Mirrors the getters: each lambda converts the variant to the type its setter takes, for
    // example port goes through toUInt and is narrowed to quint16.
    static const QHash<QString, std::function<void(Params &, const QVariant &)>> setters = {
        {"audio", [](Params &p, const QVariant &v) { p.setAudio(v.toBool()); }},
        {"audio_compression", [](Params &p, const QVariant &v) { p.setAudioCompression(v.toBool()); }},
        {"connection_speed",
         [](Params &p, const QVariant &v) { p.setConnectionSpeed(Params::ConnectionSpeed(v.toInt())); }},
        {"environment_variables", [](Params &p, const QVariant &v) { p.setEnvironmentVariables(v.toStringList()); }},
        {"fullscreen", [](Params &p, const QVariant &v) { p.setFullscreen(v.toBool()); }},
        {"geometry", [](Params &p, const QVariant &v) { p.setGeometry(v.toSize()); }},
        {"host", [](Params &p, const QVariant &v) { p.setHost(v.toString()); }},
        {"keyboard", [](Params &p, const QVariant &v) { p.setKeyboard(v.toString()); }},
        {"microphone", [](Params &p, const QVariant &v) { p.setMicrophone(v.toBool()); }},
        {"nxagent_extra_args", [](Params &p, const QVariant &v) { p.setNxagent_extra_args(v.toString()); }},
        {"nxproxy_extra_args", [](Params &p, const QVariant &v) { p.setNxproxy_extra_args(v.toString()); }},
        {"password", [](Params &p, const QVariant &v) { p.setPassword(v.toString()); }},
        {"proxy", [](Params &p, const QVariant &v) { p.setProxy(v.toString()); }},
        {"port", [](Params &p, const QVariant &v) { p.setPort(quint16(v.toUInt())); }},
        {"printing", [](Params &p, const QVariant &v) { p.setPrinting(v.toBool()); }},
        {"second_factor", [](Params &p, const QVariant &v) { p.setSecondFactor(v.toString()); }},
        {"shared_folders", [](Params &p, const QVariant &v) { p.setSharedFolders(v.toStringList()); }},
        {"shared_usb_busids", [](Params &p, const QVariant &v) { p.setSharedUsbBusids(v.toStringList()); }},
        {"shared_usb_devices",
         [](Params &p, const QVariant &v) {
             // Rows give devices as spec strings; each one becomes a USBDevice here, so the stored
             // value is a device list, not text.
             QList<USBDevice> devices;
             for (const QString &spec : v.toStringList())
                 devices << USBDevice::deserialize(spec);
             p.setSharedUsbDevices(devices);
         }},
        {"timezone", [](Params &p, const QVariant &v) { p.setTimezone(v.toString()); }},
        {"token", [](Params &p, const QVariant &v) { p.setToken(v.toString()); }},
        {"usb_forwarding", [](Params &p, const QVariant &v) { p.setUsb_forwarding(v.toBool()); }},
        {"username", [](Params &p, const QVariant &v) { p.setUsername(v.toString()); }},
        {"vm_id", [](Params &p, const QVariant &v) { p.setVmId(v.toInt()); }},
        {"vm_protocol", [](Params &p, const QVariant &v) { p.setVmProtocol(v.toString()); }},
        {"xfreerdp_extra_args", [](Params &p, const QVariant &v) { p.setXfreerdp_extra_args(v.toString()); }},
    };
    // Same precondition as read: only listed keys have a setter.
    setters.value(key)(p, v);
}

QString debugText(const Params &p)
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, so the string holds the full
    // text before it is trimmed.
    QDebug(&text) << p;
    // A string stream keeps the separating blank that a log line drops.
    return text.trimmed();
}

} // namespace

class TestZELConnectionParameters : public QObject
{
    Q_OBJECT

private slots:
    // One row per table key, named by the key; the type is carried as an int so it fits a plain
    // int column.
    void table_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariant>("defaultValue");
        QTest::addColumn<QString>("envVar");
        QTest::addColumn<QString>("cliOption");
        QTest::addColumn<QString>("description");

        // Converts the Latin-1 literals to QString so each column holds the type the test fetches.
        auto row = [](const char *key, QVariant::Type type, const QVariant &def, const char *env, const char *cli,
                      const char *help) {
            QTest::newRow(key) << QString::fromLatin1(key) << int(type) << def << QString::fromLatin1(env)
                               << QString::fromLatin1(cli) << QString::fromLatin1(help);
        };
        row("ssl_no_cert_check", QVariant::Bool, false, "ZEL_SSL_NO_CERT_CHECK", "ssl-no-cert-check",
            "Disable SSL certificate verification for testing. Use only for development. For permanent "
            "acceptance, see ssl-save-cert.");
        row("ssl_save_cert", QVariant::Bool, false, "ZEL_SSL_SAVE_CERT", "ssl-save-cert",
            "Accept and save the incoming SSL certificate to the .ini file for future connections.");
        row("host", QVariant::String, QString(), "ZEL_HOST", "host", "Server host to connect to");
        // 8443 is an int literal, and the user types are compared, so the table's own default must
        // be an int too although the declared type is UInt.
        row("port", QVariant::UInt, 8443, "ZEL_PORT", "port", "Server port");
        row("proxy", QVariant::String, QString(), "ZEL_PROXY", "proxy", "Proxy URL, or direct");
        row("username", QVariant::String, QString(), "ZEL_USERNAME", "username", "Login username");
        row("password", QVariant::String, QString(), "ZEL_PASSWORD", "password", "Login password");
        row("second_factor", QVariant::String, QString(), "ZEL_SECOND_FACTOR", "second-factor",
            "Second factor for authentication");
        row("token", QVariant::String, QString(), "ZEL_TOKEN", "token", "Bearer token for authentication");
        // 2 is ADSL, the third of the six speed names checked in metaObject.
        row("connection_speed", QVariant::Int, 2, "ZEL_CONNECTION_SPEED", "connection-speed",
            "Connection speed (modem, isdn, adsl, wan, lan, local)");
        row("geometry", QVariant::Size, QSize(1024, 768), "ZEL_GEOMETRY", "geometry",
            "Window geometry (e.g. 1024x768)");
        row("keyboard", QVariant::String, QStringLiteral("empty/empty"), "ZEL_KEYBOARD", "keyboard", "Keyboard layout");
        row("nxagent_extra_args", QVariant::String, QString(), "ZEL_NXAGENT_EXTRA_ARGS", "nxagent-extra-args",
            "Extra arguments for nxagent");
        row("nxproxy_extra_args", QVariant::String, QString(), "ZEL_NXPROXY_EXTRA_ARGS", "nxproxy-extra-args",
            "Extra arguments for nxproxy");
        row("xfreerdp_extra_args", QVariant::String, QString(), "ZEL_XFREERDP_EXTRA_ARGS", "xfreerdp-extra-args",
            "Extra arguments for xfreerdp");
        row("fullscreen", QVariant::Bool, false, "ZEL_FULLSCREEN", "fullscreen", "Fullscreen mode");
        row("printing", QVariant::Bool, false, "ZEL_PRINTING", "printing", "Enable printing");
        row("usb_forwarding", QVariant::Bool, false, "ZEL_USB_FORWARDING", "usb-forwarding", "Enable USB forwarding");
        row("environment_variables", QVariant::StringList, QStringList(), "ZEL_ENVIRONMENT_VARIABLES",
            "environment-variables", "Environment variables");
        row("shared_folders", QVariant::StringList, QStringList(), "ZEL_SHARED_FOLDERS", "shared-folders",
            "Shared folders");
        // Declared as a List with an empty QVariantList default, while the getter hands out
        // USBDevice values; table() therefore compares this key differently.
        row("shared_usb_devices", QVariant::List, QVariantList(), "ZEL_SHARED_USB_DEVICES", "shared-usb-devices",
            "Shared USB devices (format: vvvv:pppp[@serial]); repeat or comma-separate. Example: "
            "--shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123");
        row("shared_usb_busids", QVariant::StringList, QStringList(), "ZEL_SHARED_USB_BUSIDS", "shared-usb-busids",
            "Raw sysfs USB bus IDs to share (e.g. 3-6.1.3.1). Not shown in UI. Accepts list, repeat, env var "
            "(ZEL_SHARED_USB_BUSIDS).");
        row("audio", QVariant::Bool, false, "ZEL_AUDIO", "audio", "Enable audio");
        row("microphone", QVariant::Bool, false, "ZEL_MICROPHONE", "microphone", "Enable microphone");
        row("audio_compression", QVariant::Bool, true, "ZEL_AUDIO_COMPRESSION", "audio-compression",
            "Enable audio compression");
        row("timezone", QVariant::String, QString(), "ZEL_TIMEZONE", "timezone", "Timezone");
        // -1 is the default vm id, which newObject also checks.
        row("vm_id", QVariant::Int, -1, "ZEL_VM_ID", "vm-id",
            "Indicates the vm_id of the connection, usually used with the --connect-to-vm option.");
        row("vm_protocol", QVariant::String, QStringLiteral("nx"), "ZEL_VM_PROTOCOL", "vm-protocol",
            "VM protocol to use for connection (nx or rdp), default is nx.");
    }

    void table()
    {
        QFETCH(QString, key);
        QFETCH(int, type);
        QFETCH(QVariant, defaultValue);
        QFETCH(QString, envVar);
        QFETCH(QString, cliOption);
        QFETCH(QString, description);

        // parameterMeta maps each key to its metadata row; contains is checked first so an unknown
        // key fails here instead of reading a default-built row.
        const auto &meta = Params::parameterMeta();
        QVERIFY(meta.contains(key));
        const Params::ParameterMeta row = meta.value(key);
        QCOMPARE(row.name, key);
        QCOMPARE(int(row.type), type);
        // The user types are compared first because QVariant equality can succeed across numeric
        // types, such as int against uint.
        QCOMPARE(row.defaultValue.userType(), defaultValue.userType());
        QCOMPARE(row.defaultValue, defaultValue);
        QCOMPARE(row.envVar, envVar);
        QCOMPARE(row.cliOption, cliOption);
        QCOMPARE(row.description, description);

        // The getter of a new object answers the table's default.
        const Params p;
        // read gives shared_usb_devices as spec strings, so its empty default is an empty
        // QStringList rather than the table's QVariantList; port is compared as ints.
        if (key == QLatin1String("shared_usb_devices"))
            QCOMPARE(read(p, key), QVariant(QStringList()));
        else if (key == QLatin1String("port"))
            QCOMPARE(read(p, key).toInt(), defaultValue.toInt());
        else
            QCOMPARE(read(p, key), defaultValue);
    }

    // allParameterKeys is expected in plain sorted order, and parameterMeta().keys() must give the
    // very same list.
    void keysAreSorted()
    {
        const QStringList keys = Params::allParameterKeys();
        const QStringList expected = {"audio",
                                      "audio_compression",
                                      "connection_speed",
                                      "environment_variables",
                                      "fullscreen",
                                      "geometry",
                                      "host",
                                      "keyboard",
                                      "microphone",
                                      "nxagent_extra_args",
                                      "nxproxy_extra_args",
                                      "password",
                                      "port",
                                      "printing",
                                      "proxy",
                                      "reconnect_window",
                                      "second_factor",
                                      "shared_folders",
                                      "shared_usb_busids",
                                      "shared_usb_devices",
                                      "ssl_no_cert_check",
                                      "ssl_save_cert",
                                      "timezone",
                                      "token",
                                      "usb_forwarding",
                                      "username",
                                      "vm_id",
                                      "vm_protocol",
                                      "xfreerdp_extra_args"};
        QCOMPARE(keys, expected);
        QCOMPARE(Params::parameterMeta().keys(), expected);
        // Built once: every call hands out the same table.
        QCOMPARE(&Params::parameterMeta(), &Params::parameterMeta());
    }

    void newObject()
    {
        const Params p;
        QCOMPARE(p.port(), quint16(8443));
        QCOMPARE(p.vmId(), -1);
        QCOMPARE(p.vmProtocol(), QStringLiteral("nx"));
        QCOMPARE(p.keyboard(), QStringLiteral("empty/empty"));
        QCOMPARE(p.geometry(), QSize(1024, 768));
        QCOMPARE(p.connectionSpeed(), Params::ADSL);
        QVERIFY(p.audioCompression());
        QVERIFY(!p.fullscreen() && !p.printing() && !p.usb_forwarding() && !p.audio() && !p.microphone());
        QVERIFY(!p.sslNoCertCheck() && !p.sslSaveCert());
        // Defaults are not written into the map: a new object stores nothing, and every getter
        // above falls back to the table's default.
        QVERIFY(p.toVariantMap().isEmpty());
        QVERIFY(p.sharedUsbDevices().isEmpty());
        QVERIFY(p.sharedUsbBusids().isEmpty());
        // An empty map prints as the type name followed by an empty brace pair.
        QCOMPARE(debugText(p), QStringLiteral("ZELConnectionParameters{ }"));
    }

    void metaObject()
    {
        const QMetaObject &mo = Params::staticMetaObject;
        // enumeratorCount minus enumeratorOffset counts only the enums this class declares itself,
        // here just ConnectionSpeed.
        QCOMPARE(mo.enumeratorCount() - mo.enumeratorOffset(), 1);
        const QMetaEnum speed = QMetaEnum::fromType<Params::ConnectionSpeed>();
        QCOMPARE(QString::fromLatin1(speed.name()), QStringLiteral("ConnectionSpeed"));
        QCOMPARE(speed.keyCount(), 6);
        const char *names[] = {"Modem", "ISDN", "ADSL", "WAN", "LAN", "Local"};
        // Values 0 to 5 map in order to the six key names, so 2 is ADSL and 4 is LAN.
        for (int value = 0; value < 6; ++value)
            QCOMPARE(QString::fromLatin1(speed.valueToKey(value)), QString::fromLatin1(names[value]));
        // Equal count and offset mean the class adds no meta-methods or properties beyond those of
        // its base classes.
        QCOMPARE(mo.methodCount(), mo.methodOffset());
        QCOMPARE(mo.propertyCount(), mo.propertyOffset());
    }

    void metaTypesRegistered()
    {
        // The lookups run after an object is built; both type names must be known by then, and the
        // list name must resolve to the same id as qMetaTypeId.
        const Params p;
        QVERIFY(QMetaType::type("USBDevice") != QMetaType::UnknownType);
        QCOMPARE(QMetaType::type("QList<USBDevice>"), qMetaTypeId<QList<USBDevice>>());
    }

    void setterRoundTrip_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        // storedType is the user type the value has inside the map after the setter ran, which can
        // differ from the type of the given variant.
        QTest::addColumn<int>("storedType");

        QTest::newRow("host") << "host" << QVariant("broker.example") << int(QMetaType::QString);
        // setPort takes a quint16, yet the stored value is expected to be an int.
        QTest::newRow("port") << "port" << QVariant(443) << int(QMetaType::Int);
        QTest::newRow("username") << "username" << QVariant("alice") << int(QMetaType::QString);
        QTest::newRow("password") << "password" << QVariant("s3cret") << int(QMetaType::QString);
        QTest::newRow("second_factor") << "second_factor" << QVariant("123456") << int(QMetaType::QString);
        QTest::newRow("token") << "token" << QVariant("tok") << int(QMetaType::QString);
        QTest::newRow("connection_speed") << "connection_speed" << QVariant(int(Params::LAN)) << int(QMetaType::Int);
        QTest::newRow("geometry") << "geometry" << QVariant(QSize(1920, 1080)) << int(QMetaType::QSize);
        QTest::newRow("keyboard") << "keyboard" << QVariant("pc105/de") << int(QMetaType::QString);
        QTest::newRow("nxagent_extra_args") << "nxagent_extra_args" << QVariant("-a") << int(QMetaType::QString);
        QTest::newRow("nxproxy_extra_args") << "nxproxy_extra_args" << QVariant("-b") << int(QMetaType::QString);
        QTest::newRow("xfreerdp_extra_args") << "xfreerdp_extra_args" << QVariant("/f") << int(QMetaType::QString);
        QTest::newRow("fullscreen") << "fullscreen" << QVariant(true) << int(QMetaType::Bool);
        QTest::newRow("printing") << "printing" << QVariant(true) << int(QMetaType::Bool);
        QTest::newRow("usb_forwarding") << "usb_forwarding" << QVariant(true) << int(QMetaType::Bool);
        QTest::newRow("environment_variables")
            << "environment_variables" << QVariant(QStringList{"A", "B"}) << int(QMetaType::QStringList);
        QTest::newRow("shared_folders") << "shared_folders" << QVariant(QStringList{"/tmp/a", "/tmp/b,c"})
                                        << int(QMetaType::QStringList);
        // Given as spec strings, converted by the write helper, and expected in the map as
        // QList<USBDevice>; read turns them back into the same strings.
        QTest::newRow("shared_usb_devices")
            << "shared_usb_devices" << QVariant(QStringList{"047f:c056", "27c6:633c@UID123"})
            << qMetaTypeId<QList<USBDevice>>();
        QTest::newRow("shared_usb_busids")
            << "shared_usb_busids" << QVariant(QStringList{"3-6.1", " 3-6.1"}) << int(QMetaType::QStringList);
        QTest::newRow("audio") << "audio" << QVariant(true) << int(QMetaType::Bool);
        QTest::newRow("microphone") << "microphone" << QVariant(true) << int(QMetaType::Bool);
        // false differs from the default of true, so the stored value shows a change.
        QTest::newRow("audio_compression off") << "audio_compression" << QVariant(false) << int(QMetaType::Bool);
        QTest::newRow("timezone") << "timezone" << QVariant("Europe/Berlin") << int(QMetaType::QString);
        QTest::newRow("vm_id") << "vm_id" << QVariant(10002) << int(QMetaType::Int);
        QTest::newRow("vm_protocol") << "vm_protocol" << QVariant("rdp") << int(QMetaType::QString);
    }

    void setterRoundTrip()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(int, storedType);

        Params p;
        write(p, key, value);
        QCOMPARE(read(p, key), value);
        const QVariantMap stored = p.toVariantMap();
        // Only the written key appears in the map; a setter adds no other keys.
        QCOMPARE(stored.keys(), QStringList{key});
        QCOMPARE(stored.value(key).userType(), storedType);
    }

    // Values that arrive as text (settings file, URI) or in other shapes read through the getters.
    void conversions_data()
    {
        // stored is placed in the map unchanged through fromVariantMap; expected is what the
        // getter must answer.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("expected");

        // Text reads true only for "true" in upper or lower case and for "1"; "yes", "no", "0" and
        // empty text read false.
        QTest::newRow("bool text true") << "fullscreen" << QVariant("true") << QVariant(true);
        QTest::newRow("bool text 0") << "fullscreen" << QVariant("0") << QVariant(false);
        QTest::newRow("bool text FALSE") << "fullscreen" << QVariant("FALSE") << QVariant(false);
        QTest::newRow("bool empty text") << "printing" << QVariant("") << QVariant(false);
        QTest::newRow("bool other text") << "audio" << QVariant("yes") << QVariant(false);
        QTest::newRow("bool text no") << "audio" << QVariant("no") << QVariant(false);
        QTest::newRow("bool text TRUE") << "audio" << QVariant("TRUE") << QVariant(true);
        QTest::newRow("bool text 1") << "microphone" << QVariant("1") << QVariant(true);
        // A number 1 reads true.
        QTest::newRow("bool int 1") << "ssl_no_cert_check" << QVariant(1) << QVariant(true);
        QTest::newRow("ssl_save_cert text") << "ssl_save_cert" << QVariant("true") << QVariant(true);
        QTest::newRow("audio_compression text false") << "audio_compression" << QVariant("false") << QVariant(false);
        QTest::newRow("vm_id text") << "vm_id" << QVariant("10002") << QVariant(10002);
        // Text that does not parse gives 0, not the default -1.
        QTest::newRow("vm_id unparsable") << "vm_id" << QVariant("ten") << QVariant(0);
        QTest::newRow("port text") << "port" << QVariant("9443") << QVariant(9443);
        // 70000 does not fit 16 bits and wraps: 70000 - 65536 = 4464.
        QTest::newRow("port truncated") << "port" << QVariant(70000) << QVariant(4464);
        QTest::newRow("speed text number") << "connection_speed" << QVariant("4") << QVariant(4);
        // Speed accepts a lower-case name, so "lan" gives 4. An unknown name gives 0, and the
        // number 9, outside 0 to 5, passes through unchanged.
        QTest::newRow("speed name") << "connection_speed" << QVariant("lan") << QVariant(4);
        QTest::newRow("speed unknown name") << "connection_speed" << QVariant("fast") << QVariant(0);
        QTest::newRow("speed out of range") << "connection_speed" << QVariant(9) << QVariant(9);
        QTest::newRow("geometry size") << "geometry" << QVariant(QSize(800, 600)) << QVariant(QSize(800, 600));
        // Text of the form WxH, with x or X, given as QString or QByteArray, yields that size;
        // "800x" gives width 800 and height 0.
        QTest::newRow("geometry text") << "geometry" << QVariant("1280x720") << QVariant(QSize(1280, 720));
        QTest::newRow("geometry text upper X") << "geometry" << QVariant("640X480") << QVariant(QSize(640, 480));
        QTest::newRow("geometry text bytes")
            << "geometry" << QVariant(QByteArray("1600x900")) << QVariant(QSize(1600, 900));
        QTest::newRow("geometry missing height") << "geometry" << QVariant("800x") << QVariant(QSize(800, 0));
        // Text without exactly one separator, or a plain number, gives an invalid QSize.
        QTest::newRow("geometry no x") << "geometry" << QVariant("800") << QVariant(QSize());
        QTest::newRow("geometry three parts") << "geometry" << QVariant("1x2x3") << QVariant(QSize());
        QTest::newRow("geometry repeated text")
            << "geometry" << QVariant(QStringList{"640x480", "800x600"}) << QVariant(QSize(800, 600));
        QTest::newRow("geometry number") << "geometry" << QVariant(5) << QVariant(QSize());
        // A single text becomes a one-element list.
        QTest::newRow("string list from text")
            << "environment_variables" << QVariant("LANG") << QVariant(QStringList{"LANG"});
        QTest::newRow("folders list") << "shared_folders" << QVariant(QStringList{"/a", "/b"})
                                      << QVariant(QStringList{"/a", "/b"});
        // A number reads as its decimal text.
        QTest::newRow("string from number") << "host" << QVariant(42) << QVariant("42");
        QTest::newRow("vm_protocol text") << "vm_protocol" << QVariant("rdp") << QVariant("rdp");
        QTest::newRow("devices one spec text")
            << "shared_usb_devices" << QVariant("047f:c056") << QVariant(QStringList{"047f:c056"});
        // Text is split at commas, and items are trimmed and lower-cased. Empty items vanish, and
        // "0:1" and "junk" are dropped, leaving three devices.
        QTest::newRow("devices text list")
            << "shared_usb_devices" << QVariant(" 047F:C056, 27c6:633c@UID123,,1234:5678 ,0:1,junk")
            << QVariant(QStringList{"047f:c056", "27c6:633c@UID123", "1234:5678"});
        // Blanks inside a serial are kept; the comma is the only separator.
        QTest::newRow("devices serial with blank")
            << "shared_usb_devices" << QVariant("046d:c52b@AB 12") << QVariant(QStringList{"046d:c52b@AB 12"});
        // Each list element is split at commas too. "bad" is dropped, the repeated 047f:c056 is
        // kept, and blanks around an element are trimmed.
        QTest::newRow("devices string list")
            << "shared_usb_devices"
            << QVariant(QStringList{"047f:c056", "bad", "27c6:633c@UID123,047f:c056", " 046d:c52b@AB 12 "})
            << QVariant(QStringList{"047f:c056", "27c6:633c@UID123", "047f:c056", "046d:c52b@AB 12"});
        // A variant list may mix USBDevice values and spec texts.
        QTest::newRow("devices variant list")
            << "shared_usb_devices"
            << QVariant(QVariantList{QVariant::fromValue(USBDevice::deserialize("abcd:0001")), "047f:c056"})
            << QVariant(QStringList{"abcd:0001", "047f:c056"});
        // Text or a number that holds no valid spec gives an empty list.
        QTest::newRow("devices invalid text")
            << "shared_usb_devices" << QVariant("nonsense") << QVariant(QStringList());
        QTest::newRow("devices number") << "shared_usb_devices" << QVariant(17) << QVariant(QStringList());
        QTest::newRow("busids text") << "shared_usb_busids" << QVariant("3-6.1.3.1; 2-4.4.3\n3-6.1.3.1")
                                     << QVariant(QStringList{"3-6.1.3.1", "2-4.4.3"});
        QTest::newRow("busids text separators") << "shared_usb_busids" << QVariant(" 1-1,,\t1-2 ;; 1-1\r\n1-3 ")
                                                << QVariant(QStringList{"1-1", "1-2", "1-3"});
        // A string list is not cleaned: blanks and duplicates stay. A variant list is converted to
        // strings, so 2 becomes "2", again keeping duplicates.
        QTest::newRow("busids string list kept as is")
            << "shared_usb_busids" << QVariant(QStringList{"1-1", " 1-1 ", "1-1"})
            << QVariant(QStringList{"1-1", " 1-1 ", "1-1"});
        QTest::newRow("busids variant list") << "shared_usb_busids" << QVariant(QVariantList{"1-1", 2, "1-1"})
                                             << QVariant(QStringList{"1-1", "2", "1-1"});
        // Empty text, or text of only separators, gives an empty list.
        QTest::newRow("busids empty text") << "shared_usb_busids" << QVariant("") << QVariant(QStringList());
        QTest::newRow("busids only separators") << "shared_usb_busids" << QVariant(" ;\n") << QVariant(QStringList());
    }

    void conversions()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, expected);

        Params p;
        p.fromVariantMap({{key, stored}});
        QCOMPARE(read(p, key), expected);
        // The getters convert on the way out only: the stored value stays as given.
        QCOMPARE(p.toVariantMap().value(key), stored);
    }

    // What an INI file hands over (text, or a list of texts) reads back through the getters.
    void settingsFileTextForms()
    {
        TempHome home;
        QVERIFY(home.isValid());
        const QString file = home.path() + QStringLiteral("/forms.ini");
        {
            QFile ini(file);
            QVERIFY(ini.open(QIODevice::WriteOnly));
            // QSettings reads an unquoted comma-separated INI value as a list of strings, so
            // shared_usb_devices arrives as two specs while the other values arrive as text.
            ini.write("[Connection]\n"
                      "geometry=1280x720\n"
                      "shared_usb_devices=047f:c056, 27c6:633c@UID123\n"
                      "fullscreen=true\n"
                      "vm_id=42\n");
        }
        {
            // The form the main window writes: a list of spec strings.
            QSettings settings(file, QSettings::IniFormat);
            // QSettings keeps the [Connection] group written above and adds these groups to the
            // same file.
            settings.setValue(QStringLiteral("Saved/shared_usb_devices"),
                              QStringList{QStringLiteral("046d:c52b@AB 12"), QStringLiteral("1234:5678")});
            settings.setValue(QStringLiteral("Single/shared_usb_devices"), QStringList{QStringLiteral("047f:c056")});
        }

        // The writing QSettings was destroyed at the closing brace, which writes its changes out,
        // so this instance sees all three groups.
        QSettings settings(file, QSettings::IniFormat);
        // As the settings loader does: every table key of the group, stored as read.
        auto load = [&settings](const QString &group, Params &p) {
            // beginGroup makes keys relative to the group; endGroup must pair with it so the next
            // call starts again from the top level.
            settings.beginGroup(group);
            for (const QString &key : Params::allParameterKeys()) {
                // Only keys present in the group are passed on, one at a time, so each
                // fromVariantMap call merges one value into what is already stored.
                if (settings.contains(key))
                    p.fromVariantMap({{key, settings.value(key)}});
            }
            settings.endGroup();
        };

        Params connection;
        load(QStringLiteral("Connection"), connection);
        QCOMPARE(connection.geometry(), QSize(1280, 720));
        QCOMPARE(specs(connection.sharedUsbDevices()), (QStringList{"047f:c056", "27c6:633c@UID123"}));
        QVERIFY(connection.fullscreen());
        QCOMPARE(connection.vmId(), 42);

        Params saved;
        load(QStringLiteral("Saved"), saved);
        QCOMPARE(specs(saved.sharedUsbDevices()), (QStringList{"046d:c52b@AB 12", "1234:5678"}));
        Params single;
        load(QStringLiteral("Single"), single);
        // A one-element list written by QSettings must still read back as that single device.
        QCOMPARE(specs(single.sharedUsbDevices()), QStringList{"047f:c056"});
    }

    // fromVariantMap merges: given keys replace their values, and keys not given keep theirs.
    void fromVariantMapMerges()
    {
        Params p;
        p.setHost(QStringLiteral("old.example"));
        p.setUsername(QStringLiteral("alice"));
        // no_such_key is not in the table, yet it is stored and returned by toVariantMap with its
        // value 5.
        p.fromVariantMap({{"host", "new.example"}, {"fullscreen", "true"}, {"no_such_key", 5}});
        QCOMPARE(p.host(), QStringLiteral("new.example"));
        QCOMPARE(p.username(), QStringLiteral("alice"));
        QVERIFY(p.fullscreen());
        const QVariantMap stored = p.toVariantMap();
        QCOMPARE(stored.keys(), (QStringList{"fullscreen", "host", "no_such_key", "username"}));
        QCOMPARE(stored.value("no_such_key"), QVariant(5));
        // "true" stays stored as text; only the getter turns it into a bool.
        QCOMPARE(stored.value("fullscreen").userType(), int(QMetaType::QString));
    }

    void cloneIsIndependent()
    {
        QObject owner;
        Params p;
        p.setHost(QStringLiteral("broker.example"));
        p.setPassword(QStringLiteral("pw"));
        p.setGeometry(QSize(640, 480));
        p.setSharedUsbDevices({USBDevice::deserialize(QStringLiteral("047f:c056@S1"))});
        // vm_id is stored as the text "7", so the copy must carry it as stored and still read 7.
        p.fromVariantMap({{"vm_id", "7"}});

        // The copy is a child of owner, which deletes it when the test returns; QPointer would
        // turn null if that happened earlier.
        QPointer<Params> copy = p.clone(&owner);
        QVERIFY(copy);
        QCOMPARE(copy->parent(), &owner);
        // The copy holds an equal map, including the device list.
        QCOMPARE(copy->toVariantMap(), p.toVariantMap());
        QCOMPARE(specs(copy->sharedUsbDevices()), QStringList{"047f:c056@S1"});

        // Changes on either side after cloning must not reach the other.
        copy->setHost(QStringLiteral("other.example"));
        p.setVmId(9);
        QCOMPARE(p.host(), QStringLiteral("broker.example"));
        QCOMPARE(copy->vmId(), 7);
        QVERIFY(copy->toVariantMap() != p.toVariantMap());

        // Without an argument the clone has no parent, so the caller owns it and must delete it.
        Params *orphan = p.clone();
        QCOMPARE(orphan->parent(), nullptr);
        delete orphan;
    }

    // Entries print in the map's key order as "key" = value, separated by "; ", with a secret's
    // value replaced by eight asterisks.
    void debugPrint_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("expected");

        QTest::newRow("host and password")
            << QVariantMap{{"password", "hunter2"}, {"host", "broker.example"}}
            << QStringLiteral("ZELConnectionParameters{ \"host\" = QVariant(QString, \"broker.example\"); "
                              "\"password\" = ******** }");
        QTest::newRow("token and second factor are masked too")
            << QVariantMap{{"token", "abc"}, {"second_factor", "123"}, {"username", "alice"}}
            << QStringLiteral("ZELConnectionParameters{ \"second_factor\" = ********; \"token\" = ********; "
                              "\"username\" = QVariant(QString, \"alice\") }");
        // Masking ignores the key's letter case. Order is by code point, so "Host" comes first and
        // "TOKEN" last.
        QTest::newRow("secret keys in other letter case")
            << QVariantMap{{"TOKEN", "abc"}, {"Password", "pw"}, {"Second_Factor", "1"}, {"Host", "h"}}
            << QStringLiteral("ZELConnectionParameters{ \"Host\" = QVariant(QString, \"h\"); \"Password\" = ********; "
                              "\"Second_Factor\" = ********; \"TOKEN\" = ******** }");
        QTest::newRow("number") << QVariantMap{{"vm_id", 5}}
                                << QStringLiteral("ZELConnectionParameters{ \"vm_id\" = QVariant(int, 5) }");
    }

    void debugPrint()
    {
        QFETCH(QVariantMap, values);
        QFETCH(QString, expected);
        Params p;
        // Values go in through fromVariantMap, so keys outside the table, such as "Host", are
        // stored and printed as well.
        p.fromVariantMap(values);
        QCOMPARE(debugText(p), expected);
    }

    // Secrets set through setters are masked too, not only those given as a map.
    void debugPrintNeverShowsSecrets()
    {
        Params p;
        p.setPassword(QStringLiteral("hunter2"));
        p.setToken(QStringLiteral("tok-secret"));
        p.setSecondFactor(QStringLiteral("424242"));
        // 047f in decimal is 4*256 + 7*16 + 15 = 1151, the number the printed device list is
        // expected to show.
        p.setSharedUsbDevices({USBDevice::deserialize(QStringLiteral("047f:c056"))});
        const QString text = debugText(p);
        QVERIFY(!text.contains(QStringLiteral("hunter2")));
        QVERIFY(!text.contains(QStringLiteral("tok-secret")));
        QVERIFY(!text.contains(QStringLiteral("424242")));
        QVERIFY(text.contains(QStringLiteral("\"password\" = ********")));
        // Device lists print their content, not an opaque variant.
        QVERIFY2(text.contains(QStringLiteral("[VID 1151]")), qPrintable(text));
    }

    // Printing the object must leave the stream's spacing as it found it: "a", the object and "b"
    // come out separated by single blanks.
    void debugPrintRestoresStream()
    {
        QString text;
        {
            QDebug dbg(&text);
            Params p;
            // dbg is destroyed at the closing brace, which completes the text before it is
            // compared.
            dbg << "a" << p << "b";
        }
        QCOMPARE(text.trimmed(), QStringLiteral("a ZELConnectionParameters{ } b"));
    }

    // The name is ZEL_ followed by the key upper-cased, with dashes turned into underscores:
    // "a-b-c" gives ZEL_A_B_C.
    void envVarNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("vm_id") << "vm_id"
                               << "ZEL_VM_ID";
        QTest::newRow("dashes") << "a-b-c"
                                << "ZEL_A_B_C";
        QTest::newRow("mixed case") << "Host"
                                    << "ZEL_HOST";
    }

    void envVarNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // envVarName and cliName are free functions from the included header.
        QCOMPARE(envVarName(key), expected);
    }

    // cliName lower-cases the key and turns underscores into dashes. A leading "KEY_" is dropped
    // only in that letter case, so "KEY_Vm_Id" gives vm-id while "key_vm" gives key-vm.
    void cliNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ssl_no_cert_check") << "ssl_no_cert_check"
                                           << "ssl-no-cert-check";
        QTest::newRow("KEY_ prefix dropped") << "KEY_Vm_Id"
                                             << "vm-id";
        QTest::newRow("lower-case key_ kept") << "key_vm"
                                              << "key-vm";
        QTest::newRow("upper case") << "SHARED_FOLDERS"
                                    << "shared-folders";
    }

    void cliNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(cliName(key), expected);
    }

    // Each in-range value has a lower-case name; 6 and -1 fall back to "adsl" and log a critical
    // message.
    void speeds_data()
    {
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("logs");
        QTest::newRow("modem") << 0 << "modem" << false;
        QTest::newRow("isdn") << 1 << "isdn" << false;
        QTest::newRow("adsl") << 2 << "adsl" << false;
        QTest::newRow("wan") << 3 << "wan" << false;
        QTest::newRow("lan") << 4 << "lan" << false;
        QTest::newRow("local") << 5 << "local" << false;
        QTest::newRow("6") << 6 << "adsl" << true;
        QTest::newRow("-1") << -1 << "adsl" << true;
    }

    void speeds()
    {
        QFETCH(int, speed);
        QFETCH(QString, expected);
        QFETCH(bool, logs);
        // ignoreMessage must be set before the call and must match the text exactly; an unexpected
        // message, or an expected one that never comes, fails the test.
        if (logs) {
            QTest::ignoreMessage(QtCriticalMsg,
                                 qPrintable(QStringLiteral("Can't convert speed %1 to string, new constant? Please "
                                                           "fix me! Assuming ADSL.")
                                                .arg(speed)));
        }
        // The int is cast to the enum without a check, which is how out-of-range values reach
        // speedToString.
        QCOMPARE(speedToString(Params::ConnectionSpeed(speed)), expected);
    }
};

// Builds a main with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestZELConnectionParameters)
#include "tst_zelconnectionparameters.moc"
