#include "commandlineparser.h"
#include "configloader.h"
#include "envloader.h"
#include "nxerrorcommanddata.h"
#include "paramtext.h"
#include "temphome.h"
#include "zelclienturiparser.h"

#include <QSettings>
#include <QSize>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestParameterSources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void environment_data();
    void environment();
    void environmentNullSet();
    void uri_data();
    void uri();
    void malformedUriChangesNothing_data();
    void malformedUriChangesNothing();
    void linkCannotWidenUserChoices_data();
    void linkCannotWidenUserChoices();
    void linkAddressItems_data();
    void linkAddressItems();
    void settingsFile_data();
    void settingsFile();
    void settingsFileMissingKeys();
    void priority_data();
    void priority();
    void sourcesAgree_data();
    void sourcesAgree();

private:
    void writeIni(const QVariantMap &values);

    TempHome m_home;
    // allowed/ with self -> allowed itself and link-to-outside -> outside/; outside/
    QTemporaryDir m_folders;
};

void TestParameterSources::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_folders.isValid());
    const QString root = m_folders.path();
    QVERIFY(QDir().mkpath(root + QStringLiteral("/allowed")));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/outside")));
    QVERIFY(QFile::link(root + QStringLiteral("/allowed"), root + QStringLiteral("/allowed/self")));
    QVERIFY(QFile::link(root + QStringLiteral("/outside"), root + QStringLiteral("/allowed/link-to-outside")));
    TempHome::useProgramSettings();
}

void TestParameterSources::init()
{
    clearZelEnvironment();
    writeIni({});
}

void TestParameterSources::writeIni(const QVariantMap &values)
{
    QSettings settings;
    settings.clear();
    settings.beginGroup(QStringLiteral("Connection"));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    settings.sync();
    QCOMPARE(settings.fileName(), m_home.settingsFile());
}

void TestParameterSources::environment_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("bool yes is false") << "ZEL_FULLSCREEN"
                                       << "yes"
                                       << "fullscreen"
                                       << "false";
    QTest::newRow("bool TRUE") << "ZEL_FULLSCREEN"
                               << "TRUE"
                               << "fullscreen"
                               << "true";
    QTest::newRow("bool 1") << "ZEL_FULLSCREEN"
                            << "1"
                            << "fullscreen"
                            << "true";
    QTest::newRow("bool false turns a default off") << "ZEL_AUDIO_COMPRESSION"
                                                    << "0"
                                                    << "audio_compression"
                                                    << "false";
    QTest::newRow("int") << "ZEL_VM_ID"
                         << "12"
                         << "vm_id"
                         << "12";
    QTest::newRow("non-numeric int dropped") << "ZEL_VM_ID"
                                             << "abc"
                                             << "vm_id"
                                             << "<unset>";
    QTest::newRow("uint") << "ZEL_PORT"
                          << "9000"
                          << "port"
                          << "9000";
    QTest::newRow("speed is a number") << "ZEL_CONNECTION_SPEED"
                                       << "4"
                                       << "connection_speed"
                                       << "4";
    QTest::newRow("speed by name") << "ZEL_CONNECTION_SPEED"
                                   << "lan"
                                   << "connection_speed"
                                   << "4";
    QTest::newRow("string, UTF-8") << "ZEL_USERNAME"
                                   << "jos\u00e9"
                                   << "username"
                                   << "jos\u00e9";
    QTest::newRow("@Invalid() dropped") << "ZEL_HOST"
                                        << "@Invalid()"
                                        << "host"
                                        << "<unset>";
    QTest::newRow("string list split at :") << "ZEL_SHARED_FOLDERS"
                                            << "/srv/a::/srv/b"
                                            << "shared_folders"
                                            << "/srv/a|/srv/b";
    QTest::newRow("string list without items") << "ZEL_SHARED_FOLDERS"
                                               << ":::"
                                               << "shared_folders"
                                               << "<unset>";
    QTest::newRow("size") << "ZEL_GEOMETRY"
                          << "800x600"
                          << "geometry"
                          << "800x600";
    QTest::newRow("size with non-numbers") << "ZEL_GEOMETRY"
                                           << "axb"
                                           << "geometry"
                                           << "0x0";
    QTest::newRow("malformed size dropped") << "ZEL_GEOMETRY"
                                            << "800"
                                            << "geometry"
                                            << "<unset>";
    QTest::newRow("devices separated by ; and a blank") << "ZEL_SHARED_USB_DEVICES"
                                                        << "047f:c056; 27c6:633c"
                                                        << "shared_usb_devices"
                                                        << "047f:c056|27c6:633c";
    QTest::newRow("serial letter case kept, duplicates kept") << "ZEL_SHARED_USB_DEVICES"
                                                              << "047F:C056@AB,\t047f:c056@ab\n047f:c056@AB\nbad"
                                                              << "shared_usb_devices"
                                                              << "047f:c056@AB|047f:c056@ab|047f:c056@AB";
    QTest::newRow("only invalid devices") << "ZEL_SHARED_USB_DEVICES"
                                          << "bad zz:1"
                                          << "shared_usb_devices"
                                          << "<unset>";
    QTest::newRow("bus ids: duplicates and invalid dropped") << "ZEL_SHARED_USB_BUSIDS"
                                                             << "3-6.1.3.1; 2-4.4.3\n3-6.1.3.1,usb3"
                                                             << "shared_usb_busids"
                                                             << "3-6.1.3.1|2-4.4.3";
    QTest::newRow("only invalid bus ids") << "ZEL_SHARED_USB_BUSIDS"
                                          << "x-1"
                                          << "shared_usb_busids"
                                          << "<unset>";
    QTest::newRow("flag without setter") << "ZEL_SSL_NO_CERT_CHECK"
                                         << "true"
                                         << "ssl_no_cert_check"
                                         << "true";
}

void TestParameterSources::environment()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, key);

    qputenv(variable.toUtf8().constData(), value.toUtf8());
    ZELConnectionParameters parameters;
    EnvLoader::loadEnv(&parameters);
    QTEST(paramText(parameters, key), "expected");
}

void TestParameterSources::environmentNullSet()
{
    qputenv("ZEL_HOST", "h");
    EnvLoader::loadEnv(nullptr); // nothing to fill, nothing to crash
    ZELConnectionParameters parameters;
    qputenv("ZEL_HOST", "");
    EnvLoader::loadEnv(&parameters);
    QCOMPARE(parameters.toVariantMap(), QVariantMap());
}

void TestParameterSources::uri_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    const QString full = "zelclient://alice:p%40ss@Broker.example.com:9443/?vm_id=7&token=tok";
    QTest::newRow("user") << full << "username"
                          << "alice";
    QTest::newRow("password decoded") << full << "password"
                                      << "p@ss";
    QTest::newRow("host") << full << "host"
                          << "broker.example.com";
    QTest::newRow("port") << full << "port"
                          << "9443";
    QTest::newRow("query item") << full << "vm_id"
                                << "7";
    QTest::newRow("token") << full << "token"
                           << "tok";
    QTest::newRow("no port") << "zelclient://h/?vm_id=7"
                             << "port"
                             << "<unset>";
    QTest::newRow("no user") << "zelclient://h/?vm_id=7"
                             << "username"
                             << "<unset>";
    QTest::newRow("items in the path") << "zelclient://h/vm_id=7&vm_protocol=rdp"
                                       << "vm_id"
                                       << "7";
    QTest::newRow("items in the path, protocol") << "zelclient://h/vm_id=7&vm_protocol=rdp"
                                                 << "vm_protocol"
                                                 << "rdp";
    QTest::newRow("encoded separators in a path value")
        << "zelclient://h/shared_folders=/srv/R%26D%3D1&shared_folders=/srv/a%20b"
        << "shared_folders"
        << "/srv/R&D=1|/srv/a b";
    QTest::newRow("encoded text in a path value") << "zelclient://h/vm_protocol=rdp&timezone=Europe%2FZ%C3%BCrich"
                                                  << "timezone"
                                                  << "Europe/Z\u00fcrich";
    QTest::newRow("encoded separators in a query value") << "zelclient://h?shared_folders=/srv/R%26D%3D1"
                                                         << "shared_folders"
                                                         << "/srv/R&D=1";
    QTest::newRow("repeated key becomes a list") << "zelclient://h?shared_folders=/srv/a&shared_folders=/srv/b"
                                                 << "shared_folders"
                                                 << "/srv/a|/srv/b";
    QTest::newRow("path items before query items") << "zelclient://h/shared_folders=/srv/a?shared_folders=/srv/b"
                                                   << "shared_folders"
                                                   << "/srv/a|/srv/b";
    QTest::newRow("empty value ignored") << "zelclient://h?vm_id=&token=t"
                                         << "vm_id"
                                         << "<unset>";
    QTest::newRow("bool text") << "zelclient://h?ssl_no_cert_check=true"
                               << "ssl_no_cert_check"
                               << "true";
    QTest::newRow("size as text") << "zelclient://h?geometry=1280x800"
                                  << "geometry"
                                  << "1280x800";
    QTest::newRow("devices as spec strings")
        << "zelclient://h?shared_usb_devices=047f:c056&shared_usb_devices=27c6:633c@U1"
        << "shared_usb_devices"
        << "047f:c056|27c6:633c@U1";
    QTest::newRow("scheme in capitals") << "ZELCLIENT://h?vm_id=3"
                                        << "vm_id"
                                        << "3";
}

void TestParameterSources::uri()
{
    QFETCH(QString, uri);
    QFETCH(QString, key);
    ZELConnectionParameters parameters;
    ZelClientUriParser::parse(uri, &parameters);
    QTEST(paramText(parameters, key), "expected");
}

void TestParameterSources::malformedUriChangesNothing_data()
{
    QTest::addColumn<QString>("uri");
    QTest::newRow("other scheme") << "https://h/?vm_id=1";
    QTest::newRow("invalid URL") << "zelclient://h:port/?vm_id=1";
    QTest::newRow("no scheme") << "vm_id=1";
}

void TestParameterSources::malformedUriChangesNothing()
{
    QFETCH(QString, uri);
    ZELConnectionParameters parameters;
    parameters.setHost(QStringLiteral("kept.example.com"));
    const QVariantMap before = parameters.toVariantMap();
    ZelClientUriParser::parse(uri, &parameters);
    QCOMPARE(parameters.toVariantMap(), before);
    ZelClientUriParser::parse(uri, nullptr);
}

namespace {

QStringList capturedWarnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        capturedWarnings << message;
}

} // namespace

void TestParameterSources::linkCannotWidenUserChoices_data()
{
    QTest::addColumn<QVariantMap>("user");
    QTest::addColumn<QStringList>("forwarded"); // what the window's environment dialog forwards
    QTest::addColumn<QString>("uri"); // {allowed}, {outside}: folders of the test, see initTestCase
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // {real}: the real path of {allowed}
    QTest::addColumn<QStringList>("warnings");

    const QString notShared = " from a zelclient:// link: it is not shared in the user's own settings.";
    const QString noArguments = " from a zelclient:// link: a link cannot add arguments to the display program.";
    const QString off = " from a zelclient:// link: it is off in the user's own settings.";
    const QString notForwarded = " from a zelclient:// link: it is not forwarded in the user's own settings.";
    const QVariantMap device = {
        {"shared_usb_devices", QVariant::fromValue(QList<USBDevice>{USBDevice::deserialize("047f:c056")})}};
    const QVariantMap allowed = {{"shared_folders", QStringList{"{allowed}"}}};
    const QStringList none;

    QTest::newRow("xfreerdp arguments dropped, the user's own kept")
        << QVariantMap{{"xfreerdp_extra_args", "/f"}} << none
        << "zelclient://h/?xfreerdp_extra_args=/v:elsewhere%20/drive:r,/"
        << "xfreerdp_extra_args"
        << "/f" << QStringList{"Ignoring xfreerdp_extra_args" + noArguments};
    QTest::newRow("nxproxy arguments dropped") << QVariantMap{} << none << "zelclient://h/nxproxy_extra_args=-S"
                                               << "nxproxy_extra_args"
                                               << "<unset>" << QStringList{"Ignoring nxproxy_extra_args" + noArguments};
    QTest::newRow("nxagent arguments dropped")
        << QVariantMap{{"nxagent_extra_args", "-nolisten tcp"}} << none
        << "zelclient://h/nxagent_extra_args=-listen%20tcp"
        << "nxagent_extra_args"
        << "-nolisten tcp"
        << QStringList{"Ignoring nxagent_extra_args from a zelclient:// link: a link cannot add arguments to the "
                       "agent."};

    // Where the user's traffic goes is not the link's to choose, not even "direct".
    QTest::newRow("proxy dropped, the user's own kept")
        << QVariantMap{{"proxy", "http://proxy.corp:3128"}} << none
        << "zelclient://h/?proxy=http://attacker.example:8080"
        << "proxy"
        << "http://proxy.corp:3128"
        << QStringList{"Ignoring proxy from a zelclient:// link: a link cannot choose the proxy."};
    QTest::newRow("proxy=direct dropped")
        << QVariantMap{{"proxy", "socks5h://socks.corp"}} << none << "zelclient://h/proxy=direct"
        << "proxy"
        << "socks5h://socks.corp"
        << QStringList{"Ignoring proxy from a zelclient:// link: a link cannot "
                       "choose the proxy."};

    // Resource flags: the user's value AND the link's.
    QTest::newRow("audio off in the settings, on in the link")
        << QVariantMap{{"audio", false}} << none << "zelclient://h/?audio=1"
        << "audio"
        << "false" << QStringList{"Ignoring audio=1" + off};
    QTest::newRow("audio on in the settings, off in the link")
        << QVariantMap{{"audio", "true"}} << none << "zelclient://h/?audio=0"
        << "audio"
        << "false" << QStringList{};
    QTest::newRow("audio on in both") << QVariantMap{{"audio", true}} << none << "zelclient://h/?audio=true"
                                      << "audio"
                                      << "true" << QStringList{};
    QTest::newRow("microphone never set by the user") << QVariantMap{} << none << "zelclient://h/?microphone=TRUE"
                                                      << "microphone"
                                                      << "false" << QStringList{"Ignoring microphone=1" + off};
    QTest::newRow("audio compression off in the settings")
        << QVariantMap{{"audio_compression", "false"}} << none << "zelclient://h/?audio_compression=1"
        << "audio_compression"
        << "false" << QStringList{"Ignoring audio_compression=1" + off};
    QTest::newRow("printing") << QVariantMap{{"printing", false}} << none << "zelclient://h/printing=1"
                              << "printing"
                              << "false" << QStringList{"Ignoring printing=1" + off};
    QTest::newRow("usb forwarding") << QVariantMap{} << none << "zelclient://h/?usb_forwarding=1"
                                    << "usb_forwarding"
                                    << "false" << QStringList{"Ignoring usb_forwarding=1" + off};
    QTest::newRow("fullscreen") << QVariantMap{{"fullscreen", false}} << none << "zelclient://h/?fullscreen=true"
                                << "fullscreen"
                                << "false" << QStringList{"Ignoring fullscreen=1" + off};

    // Environment variables: only names the user forwards already.
    QTest::newRow("variables narrowed to the forwarded ones")
        << QVariantMap{{"environment_variables", QStringList{"LANG"}}} << QStringList{"SESSION_ID"}
        << "zelclient://h/?environment_variables=LANG&environment_variables=SSH_AUTH_SOCK"
           "&environment_variables=SESSION_ID"
        << "environment_variables"
        << "LANG|SESSION_ID" << QStringList{"Ignoring environment variable SSH_AUTH_SOCK" + notForwarded};
    QTest::newRow("variable while the user forwards none")
        << QVariantMap{} << none << "zelclient://h/?environment_variables=HOME"
        << "environment_variables"
        << "<unset>" << QStringList{"Ignoring environment variable HOME" + notForwarded};

    // Folders, by real path.
    QTest::newRow("folder the user shares, passed on by its real path")
        << allowed << none << "zelclient://h/?shared_folders={allowed}/"
        << "shared_folders"
        << "{real}" << QStringList{};
    QTest::newRow("symbolic link to the allowed folder itself")
        << allowed << none << "zelclient://h/?shared_folders={allowed}/self"
        << "shared_folders"
        << "{real}" << QStringList{};
    QTest::newRow("\"..\" after a link that leads outside")
        << allowed << none << "zelclient://h/?shared_folders={allowed}/link-to-outside/.."
        << "shared_folders"
        << "{allowed}" << QStringList{"Ignoring shared folder {allowed}/link-to-outside/.." + notShared};
    QTest::newRow("link that leads outside")
        << allowed << none << "zelclient://h/?shared_folders={allowed}/link-to-outside&shared_folders={allowed}"
        << "shared_folders"
        << "{real}" << QStringList{"Ignoring shared folder {allowed}/link-to-outside" + notShared};
    QTest::newRow("folder that does not exist")
        << QVariantMap{{"shared_folders", QStringList{"{allowed}/gone"}}} << none
        << "zelclient://h/?shared_folders={allowed}/gone"
        << "shared_folders"
        << "{allowed}/gone"
        << QStringList{"Ignoring shared folder {allowed}/gone from a zelclient:// link: it is not an existing folder."};
    QTest::newRow("folder the user does not share")
        << allowed << none << "zelclient://h/?shared_folders=/&shared_folders={allowed}"
        << "shared_folders"
        << "{real}" << QStringList{"Ignoring shared folder /" + notShared};
    QTest::newRow("folder while the user shares none")
        << QVariantMap{} << none << "zelclient://h/?shared_folders={outside}"
        << "shared_folders"
        << "<unset>" << QStringList{"Ignoring shared folder {outside}" + notShared};

    QTest::newRow("device the user shares, device not shared")
        << device << none << "zelclient://h/?shared_usb_devices=047f:c056&shared_usb_devices=27c6:633c"
        << "shared_usb_devices"
        << "047f:c056" << QStringList{"Ignoring USB device 27c6:633c" + notShared};
    QTest::newRow("same device with another serial")
        << device << none << "zelclient://h/?shared_usb_devices=047f:c056@OTHER"
        << "shared_usb_devices"
        << "047f:c056" << QStringList{"Ignoring USB device 047f:c056@OTHER" + notShared};
    QTest::newRow("bus ids") << QVariantMap{{"shared_usb_busids", QStringList{"3-1"}}} << none
                             << "zelclient://h/?shared_usb_busids=3-1&shared_usb_busids=2-2"
                             << "shared_usb_busids"
                             << "3-1" << QStringList{"Ignoring USB bus id 2-2" + notShared};

    // Trust is not the link's to give; the user's own choice stays.
    QTest::newRow("certificate checks off: dropped, with a warning")
        << QVariantMap{} << none << "zelclient://h/?ssl_no_cert_check=true"
        << "ssl_no_cert_check"
        << "<unset>"
        << QStringList{
               "Ignoring ssl_no_cert_check from a zelclient:// link: a link cannot turn certificate checks off."};
    QTest::newRow("certificate checks off in the settings stay off")
        << QVariantMap{{"ssl_no_cert_check", true}} << none << "zelclient://h/?ssl_no_cert_check=0"
        << "ssl_no_cert_check"
        << "true" << QStringList{};
    QTest::newRow("certificate saved: dropped, with a warning")
        << QVariantMap{} << none << "zelclient://h/ssl_save_cert=1"
        << "ssl_save_cert"
        << "<unset>"
        << QStringList{"Ignoring ssl_save_cert from a zelclient:// link: a link cannot save a certificate."};
}

void TestParameterSources::linkCannotWidenUserChoices()
{
    QFETCH(QVariantMap, user);
    QFETCH(QStringList, forwarded);
    QFETCH(QString, uri);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QFETCH(QStringList, warnings);

    const QString allowed = m_folders.path() + QStringLiteral("/allowed");
    const auto fill = [&allowed, this](QString text) {
        return text.replace(QLatin1String("{allowed}"), allowed)
            .replace(QLatin1String("{outside}"), m_folders.path() + QStringLiteral("/outside"))
            .replace(QLatin1String("{real}"), QFileInfo(allowed).canonicalFilePath());
    };
    if (user.contains(QStringLiteral("shared_folders"))) {
        QStringList folders;
        for (const QString &folder : user.value(QStringLiteral("shared_folders")).toStringList())
            folders << fill(folder);
        user.insert(QStringLiteral("shared_folders"), folders);
    }
    for (QString &warning : warnings)
        warning = fill(warning);

    ZELConnectionParameters parameters;
    parameters.fromVariantMap(user);
    ZELConnectionParameters fromLink;
    ZelClientUriParser::parse(fill(uri), &fromLink);

    capturedWarnings.clear();
    QStringList returned;
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    const QVariantMap kept =
        ZelClientUriParser::restrictToUserChoices(fromLink.toVariantMap(), parameters, forwarded, &returned);
    qInstallMessageHandler(previous);
    parameters.fromVariantMap(kept);

    QCOMPARE(paramText(parameters, key), fill(expected));
    QCOMPARE(capturedWarnings, warnings);
    QCOMPARE(returned, warnings);
}

void TestParameterSources::linkAddressItems_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("error"); // empty: the address is settled
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");

    const QString ok;
    QTest::newRow("items repeating the address")
        << "zelclient://Broker.example:9443/?host=broker.EXAMPLE&port=9443&vm_id=1" << ok << "broker.example"
        << "9443";
    QTest::newRow("the same port written otherwise") << "zelclient://b:9443/port=09443" << ok << "b"
                                                     << "9443";
    QTest::newRow("a port item where the address names none") << "zelclient://b/?port=9443" << ok << "b"
                                                              << "9443";
    QTest::newRow("host item elsewhere")
        << "zelclient://broker.example/?host=evil.example&vm_id=1"
        << "zelclient:// link: host=evil.example contradicts the link's address (host broker.example); nothing "
           "was sent."
        << ""
        << "";
    QTest::newRow("port item elsewhere, in the path")
        << "zelclient://b:9443/port=8443"
        << "zelclient:// link: port=8443 contradicts the link's address (port 9443); nothing was sent."
        << ""
        << "";
    QTest::newRow("port item that is no number")
        << "zelclient://b:9443/?port=x"
        << "zelclient:// link: port=x contradicts the link's address (port 9443); nothing was sent."
        << ""
        << "";
    QTest::newRow("two host items without an address")
        << "zelclient:///?host=a.example&host=b.example"
        << "zelclient:// link: host=b.example contradicts the link's address (host a.example); nothing was sent."
        << ""
        << "";
}

void TestParameterSources::linkAddressItems()
{
    QFETCH(QString, uri);
    QFETCH(QString, error);

    ZELConnectionParameters fromLink;
    ZelClientUriParser::parse(uri, &fromLink);
    QVariantMap values = fromLink.toVariantMap();
    QString reported;
    QCOMPARE(ZelClientUriParser::settleAddress(&values, &reported), error.isEmpty());
    QCOMPARE(reported, error);
    if (!error.isEmpty())
        return;
    ZELConnectionParameters settled;
    settled.fromVariantMap(values);
    QTEST(settled.host(), "host");
    QTEST(QString::number(settled.port()), "port");
}

void TestParameterSources::settingsFile_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain text") << "host" << QVariant("ini.example.com") << "ini.example.com";
    QTest::newRow("password as Base64 text") << "password" << QVariant("czNjcmV0") << "s3cret";
    QTest::newRow("password as bytes") << "password" << QVariant(QByteArray("cMOkc3M=")) << "p\u00e4ss";
    QTest::newRow("bool text") << "fullscreen" << QVariant("true") << "true";
    QTest::newRow("int text") << "vm_id" << QVariant("10002") << "10002";
    QTest::newRow("speed") << "connection_speed" << QVariant(4) << "4";
    QTest::newRow("one folder") << "shared_folders" << QVariant("/srv/a") << "/srv/a";
    QTest::newRow("folder list") << "shared_folders" << QVariant(QStringList{"/srv/a", "/srv/b"}) << "/srv/a|/srv/b";
    QTest::newRow("environment variables")
        << "environment_variables" << QVariant(QStringList{"LANG", "TZ"}) << "LANG|TZ";
    QTest::newRow("size as the INI writer stores it") << "geometry" << QVariant(QSize(1280, 800)) << "1280x800";
    QTest::newRow("size as text") << "geometry" << QVariant("1280x800") << "1280x800";
    QTest::newRow("size as text, capital X and blanks") << "geometry" << QVariant(" 640 X 480") << "640x480";
    QTest::newRow("malformed size dropped") << "geometry" << QVariant("large") << "<unset>";
    QTest::newRow("devices as a spec list")
        << "shared_usb_devices" << QVariant(QStringList{"047f:c056", "27c6:633c@UID123"})
        << "047f:c056|27c6:633c@UID123";
    QTest::newRow("devices as one text") << "shared_usb_devices" << QVariant("047f:c056 , 27c6:633c@Ab")
                                         << "047f:c056|27c6:633c@Ab";
    QTest::newRow("serial with a blank") << "shared_usb_devices" << QVariant(QStringList{"047f:c056@AB 12"})
                                         << "047f:c056@AB 12";
    QTest::newRow("invalid devices skipped")
        << "shared_usb_devices" << QVariant(QStringList{"zz", "047F:C056"}) << "047f:c056";
    QTest::newRow("only invalid devices") << "shared_usb_devices" << QVariant("usb") << "<unset>";
    QTest::newRow("bus ids as text") << "shared_usb_busids" << QVariant("3-1;2-2") << "3-1|2-2";
}

void TestParameterSources::settingsFile()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    writeIni({{key, stored}});
    const std::unique_ptr<ZELConnectionParameters> parameters(ConfigLoader::loadConnectionParameters());
    QVERIFY(parameters);
    QCOMPARE(parameters->parent(), nullptr);
    QTEST(paramText(*parameters, key), "expected");
}

void TestParameterSources::settingsFileMissingKeys()
{
    writeIni({{"remember_password", true}, {"host", "h"}});
    QSettings settings;
    settings.setValue(QStringLiteral("UI/settingsTabVisible"), false);
    settings.sync();
    const std::unique_ptr<ZELConnectionParameters> parameters(ConfigLoader::loadConnectionParameters());
    QCOMPARE(parameters->toVariantMap(), (QVariantMap{{"host", "h"}}));
}

void TestParameterSources::priority_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("last"); // "uri", "cli" or ""
    QTest::addColumn<QString>("expected");

    QTest::newRow("settings file alone") << "ini.example"
                                         << ""
                                         << ""
                                         << "ini.example";
    QTest::newRow("environment over settings file") << "ini.example"
                                                    << "env.example"
                                                    << ""
                                                    << "env.example";
    QTest::newRow("command line over both") << "ini.example"
                                            << "env.example"
                                            << "cli"
                                            << "cli.example";
    QTest::newRow("URI over both") << "ini.example"
                                   << "env.example"
                                   << "uri"
                                   << "uri.example";
    QTest::newRow("command line without the option") << "ini.example"
                                                     << "env.example"
                                                     << "cli-other"
                                                     << "env.example";
}

void TestParameterSources::priority()
{
    QFETCH(QString, ini);
    QFETCH(QString, env);
    QFETCH(QString, last);

    writeIni({{"host", ini}, {"geometry", "1280x800"}});
    if (!env.isEmpty())
        qputenv("ZEL_HOST", env.toUtf8());

    // The order of the program's start-up.
    const std::unique_ptr<ZELConnectionParameters> parameters(ConfigLoader::loadConnectionParameters());
    EnvLoader::loadEnv(parameters.get());
    if (last == QLatin1String("uri")) {
        ZelClientUriParser::parse(QStringLiteral("zelclient://uri.example/?vm_id=4"), parameters.get());
    } else if (last.startsWith(QLatin1String("cli"))) {
        CommandLineParser parser;
        parser.setArguments(last == QLatin1String("cli")
                                ? QStringList{"ZEL_Client", "--host", "cli.example", "--vm-id", "4"}
                                : QStringList{"ZEL_Client", "--vm-id", "4"});
        NXErrorCommandData nx;
        CommandLineParser::MiscParameters misc;
        QCOMPARE(parser.parse(parameters.get(), nx, misc), 0);
    }
    QTEST(parameters->host(), "expected");
    // What later sources did not name survives from the earlier ones.
    QCOMPARE(parameters->geometry(), QSize(1280, 800));
    QCOMPARE(parameters->vmId(), last.isEmpty() ? -1 : 4);
}

// The same text means the same value in every source.
void TestParameterSources::sourcesAgree_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("text") << "host"
                          << "h.example"
                          << "h.example";
    QTest::newRow("number") << "vm_id"
                            << "12"
                            << "12";
    QTest::newRow("port") << "port"
                          << "9443"
                          << "9443";
    QTest::newRow("speed by name") << "connection_speed"
                                   << "LAN"
                                   << "4";
    QTest::newRow("speed by number") << "connection_speed"
                                     << "3"
                                     << "3";
    QTest::newRow("size with a capital X") << "geometry"
                                           << "800X600"
                                           << "800x600";
    QTest::newRow("size with blanks") << "geometry"
                                      << " 640 x 480"
                                      << "640x480";
    QTest::newRow("bool in capitals") << "fullscreen"
                                      << "TRUE"
                                      << "true";
    QTest::newRow("bool yes is not true") << "fullscreen"
                                          << "yes"
                                          << "false";
    QTest::newRow("one folder") << "shared_folders"
                                << "/srv/a"
                                << "/srv/a";
    QTest::newRow("device serial keeps its letter case") << "shared_usb_devices"
                                                         << "047F:C056@SerIAL"
                                                         << "047f:c056@SerIAL";
    QTest::newRow("two devices") << "shared_usb_devices"
                                 << "047f:c056,27c6:633c"
                                 << "047f:c056|27c6:633c";
    QTest::newRow("bus ids") << "shared_usb_busids"
                             << "3-6.1.3.1;2-4.4.3"
                             << "3-6.1.3.1|2-4.4.3";
}

void TestParameterSources::sourcesAgree()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const ZELConnectionParameters::ParameterMeta meta = ZELConnectionParameters::parameterMeta().value(key);

    qputenv(meta.envVar.toUtf8().constData(), text.toUtf8());
    ZELConnectionParameters fromEnvironment;
    EnvLoader::loadEnv(&fromEnvironment);
    QCOMPARE(paramText(fromEnvironment, key), expected);
    clearZelEnvironment();

    ZELConnectionParameters fromUri;
    ZelClientUriParser::parse(
        QStringLiteral("zelclient://h/?%1=%2").arg(key, QString::fromUtf8(QUrl::toPercentEncoding(text))), &fromUri);
    QCOMPARE(paramText(fromUri, key), expected);

    writeIni({{key, text}});
    const std::unique_ptr<ZELConnectionParameters> fromSettings(ConfigLoader::loadConnectionParameters());
    QCOMPARE(paramText(*fromSettings, key), expected);

    // A flag has no text on the command line.
    if (meta.type != QVariant::Bool) {
        CommandLineParser parser;
        parser.setArguments({QStringLiteral("ZEL_Client"), QStringLiteral("--") + meta.cliOption, text});
        ZELConnectionParameters fromCommandLine;
        NXErrorCommandData nx;
        CommandLineParser::MiscParameters misc;
        QCOMPARE(parser.parse(&fromCommandLine, nx, misc), 0);
        QCOMPARE(paramText(fromCommandLine, key), expected);
    }
}

QTEST_GUILESS_MAIN(TestParameterSources)
#include "tst_parametersources.moc"
