// The settings file behind one key table: entries of earlier builds brought into today's keys
// (twice gives the same file), the file still in the forms older builds read, the variables to
// forward reaching the broker after the move, and the settings the library needs handed to it.
#include "../broker/brokerfixture.h"
#include "clientsettings.h"
#include "configloader.h"
#include "temphome.h"

#include "backends/zelnxbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/slavesharefolderwithvm.h"
#include "testbroker.h"

#include <QFile>
#include <QSettings>
#include <QTest>

#include <memory>

namespace {

// The store in which earlier builds kept the names of the variables to forward.
QSettings *openOldStore()
{
    // Returns a new native-format, user-scope QSettings under the organization and application
    // names the earlier builds used. The caller owns it, and every caller here holds it in a
    // std::unique_ptr so it is flushed and deleted at the end of its scope.
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Telmor"),
                         QStringLiteral("ZEL Client"));
}

// Replaces the whole old store with the given names. clear() drops whatever a previous row left,
// then each name becomes element i of the ZELEnvVar array under Params, kept under its envvar key.
// An empty string still takes an index, which is how the rows model an entry with nothing ticked.
// sync() puts the file on disk before migrate() checks that it exists.
void writeOldStore(const QStringList &names)
{
    std::unique_ptr<QSettings> store(openOldStore());
    store->clear();
    store->beginGroup(QStringLiteral("Params"));
    store->beginWriteArray(QStringLiteral("ZELEnvVar"));
    for (int i = 0; i < names.size(); ++i) {
        store->setArrayIndex(i);
        store->setValue(QStringLiteral("envvar"), names.at(i));
    }
    store->endArray();
    store->endGroup();
    store->sync();
}

// A file that is missing or cannot be opened reads as an empty QByteArray, so a row that expects
// no write compares "no file" before with "no file" after as equal.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Every slot shares one temporary home, and init() empties both the current settings file and the
// old store before each row, so data rows never see each other's keys.
class tst_ClientSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void migrate_data();
    void migrate();
    void tableDefaults();
    void forwardedVariablesReachTheBroker();
    void libraryPolicies_data();
    void libraryPolicies();

private:
    // Held by pointer so that it is created inside initTestCase(), where its validity can be
    // checked with QVERIFY, and then lives until the test object is destroyed.
    std::unique_ptr<TempHome> m_home;
};

void tst_ClientSettings::initTestCase()
{
    // QSettings fixes its paths on first use: one home for the whole run.
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
}

// Runs before every row. Both stores are cleared and synced, then the old store's file is deleted
// too, so that in migrate() its existence reflects only whether the current row wrote one.
void tst_ClientSettings::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
    std::unique_ptr<QSettings> store(openOldStore());
    store->clear();
    store->sync();
    QFile::remove(store->fileName());
}

void tst_ClientSettings::migrate_data()
{
    QTest::addColumn<QVariantMap>("file"); // "Group/key" -> value before
    QTest::addColumn<QStringList>("oldStore"); // names in the old store; empty: no old store
    QTest::addColumn<QVariantMap>("after"); // "Group/key" -> value after (invalid: absent)
    QTest::addColumn<QStringList>("lines"); // what the file's text holds after, as older builds read it
    QTest::addColumn<QStringList>("logged"); // what the report says, one part per line

    // The Base64 form of a word with a non-ASCII letter, the form in which a remembered password
    // sits in the file; migrate() later checks that the plain word never shows up in the report.
    const QString pw = QString::fromLatin1(QByteArray("pässword").toBase64());
    // A default QVariant is invalid; in an "after" map it means the key must be absent from the
    // file.
    const QVariant absent;

    // With an empty file and no old store the expected report is empty, so migrate() treats this
    // row as "nothing written at all", and even the version key stays absent.
    QTest::newRow("nothing yet: nothing written")
        << QVariantMap{} << QStringList{} << QVariantMap{{"version", absent}} << QStringList{} << QStringList{};
    QTest::newRow("old USB key") << QVariantMap{{"Connection/enable_usb_redirection", true}} << QStringList{}
                                 << QVariantMap{{"Connection/usb_forwarding", true},
                                                {"Connection/enable_usb_redirection", absent},
                                                {"version", 1}}
                                 << QStringList{"[Connection]", "usb_forwarding=true", "[General]", "version=1"}
                                 << QStringList{
                                        "moved Connection/enable_usb_redirection to Connection/usb_forwarding (true)",
                                        "file format version 1"};
    // Both keys are present, so the new key's false is kept over the old key's true, and only the
    // old key is dropped.
    QTest::newRow("old USB key beside the new one")
        << QVariantMap{{"Connection/enable_usb_redirection", true}, {"Connection/usb_forwarding", false}}
        << QStringList{}
        << QVariantMap{{"Connection/usb_forwarding", false}, {"Connection/enable_usb_redirection", absent}}
        << QStringList{"usb_forwarding=false"}
        << QStringList{"removed Connection/enable_usb_redirection, Connection/usb_forwarding is set",
                       "file format version 1"};
    // Traced: the file holds EDITOR and the old store holds LANG, "", EDITOR and TZ. The empty
    // name is skipped and EDITOR is not added twice. The file's entry stays first, giving EDITOR,
    // LANG, TZ, written as one comma-separated line, and the report names only LANG and TZ as new.
    QTest::newRow("forwarded variables join the parameter")
        << QVariantMap{{"Connection/environment_variables", "EDITOR"}} << QStringList{"LANG", "", "EDITOR", "TZ"}
        << QVariantMap{{"Connection/environment_variables", QStringList{"EDITOR", "LANG", "TZ"}}}
        << QStringList{"environment_variables=EDITOR, LANG, TZ"}
        << QStringList{"moved the environment variables to forward", "Connection/environment_variables: LANG, TZ"};
    // With no such key yet, the parameter is created from the old store alone, and the version is
    // written as well.
    QTest::newRow("forwarded variables into an empty file")
        << QVariantMap{} << QStringList{"LANG"}
        << QVariantMap{{"Connection/environment_variables", QStringList{"LANG"}}, {"version", 1}}
        << QStringList{"environment_variables=LANG"} << QStringList{"Connection/environment_variables: LANG"};
    // An old store whose only entry is empty adds nothing, so the parameter stays absent, yet the
    // report is not empty; migrate() still requires the old store file to be gone afterwards.
    QTest::newRow("old store with nothing ticked")
        << QVariantMap{{"Connection/host", "broker.example"}} << QStringList{""}
        << QVariantMap{{"Connection/environment_variables", absent}} << QStringList{} << QStringList{"(none new)"};
    // Both are read from here by the runs without a window; the window moves the password to the
    // keychain and drops the second factor.
    QTest::newRow("stored password and second factor stay where they are read")
        << QVariantMap{{"Connection/password", pw},
                       {"Connection/remember_password", true},
                       {"Connection/second_factor", "123456"}}
        << QStringList{}
        << QVariantMap{{"Connection/password", pw},
                       {"Connection/remember_password", true},
                       {"Connection/second_factor", "123456"}}
        << QStringList{"password=" + pw, "second_factor=123456"} << QStringList{};
    // Already at version 1 with nothing old to move, the report is empty, so the file's bytes must
    // stay unchanged.
    QTest::newRow("current file") << QVariantMap{{"Connection/host", "broker.example"}, {"version", 1}} << QStringList{}
                                  << QVariantMap{{"version", 1}} << QStringList{"version=1"} << QStringList{};
    // A higher version is kept rather than lowered to 1, while the old USB key is still moved;
    // only that part of the report is required.
    QTest::newRow("file of a newer build")
        << QVariantMap{{"Connection/enable_usb_redirection", true}, {"version", 7}} << QStringList{}
        << QVariantMap{{"Connection/usb_forwarding", true}, {"version", 7}} << QStringList{"version=7"}
        << QStringList{"moved Connection/enable_usb_redirection"};
}

// Sets up the row's file and optional old store, runs the migration once and checks the report,
// the keys and the raw lines. It then runs the migration a second time to show it is idempotent:
// an empty report, identical bytes and no old store file.
void tst_ClientSettings::migrate()
{
    QFETCH(QVariantMap, file);
    QFETCH(QStringList, oldStore);
    QFETCH(QVariantMap, after);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, logged);
    {
        QSettings settings;
        for (auto it = file.cbegin(); it != file.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    if (!oldStore.isEmpty())
        writeOldStore(oldStore);
    // The temporary QSettings is destroyed at the end of this statement; only its file name is
    // kept.
    const QString oldStoreFile = std::unique_ptr<QSettings>(openOldStore())->fileName();
    QCOMPARE(QFile::exists(oldStoreFile), !oldStore.isEmpty());

    const QString path = m_home->settingsFile();
    // Empty if the row wrote nothing, because fileBytes() reads a missing file as empty.
    const QByteArray before = fileBytes(path);
    const QStringList report = ClientSettings().migrate();
    // A row with no expected report demands that nothing was written, down to the byte.
    if (logged.isEmpty()) {
        QCOMPARE(report, QStringList());
        QCOMPARE(fileBytes(path), before);
    }
    // Each expected part only has to appear somewhere in the whole report joined by newlines, so
    // parts may be partial lines and may come in any order. The failure message prints the full
    // report.
    for (const QString &part : qAsConst(logged))
        QVERIFY2(report.join(QLatin1Char('\n')).contains(part), qPrintable(report.join(QLatin1Char('\n'))));
    // The undecoded password must never be logged, whatever else the report says.
    QVERIFY(!report.join(QLatin1Char('\n')).contains(QStringLiteral("pässword")));

    QSettings settings;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!it->isValid()) {
            QVERIFY2(!settings.contains(it.key()), qPrintable(it.key()));
        } else if (it->type() == QVariant::StringList) {
            QCOMPARE(settings.value(it.key()).toStringList(), it->toStringList());
        } else {
            // Other values are compared as "key=value" text. A failure message then names the key,
            // and an int 1 in the row matches the text read back from the file.
            QCOMPARE(QString(it.key() + QLatin1Char('=') + settings.value(it.key()).toString()),
                     QString(it.key() + QLatin1Char('=') + it->toString()));
        }
    }
    // The old store is read once: nothing is left in it.
    QVERIFY(!QFile::exists(oldStoreFile));

    const QByteArray text = fileBytes(path);
    // Each expected line must equal a whole line of the file, not merely occur inside one, so
    // "version=1" would not match "version=10".
    const QList<QByteArray> fileLines = text.split('\n');
    for (const QString &line : qAsConst(lines))
        QVERIFY2(fileLines.contains(line.toUtf8()), text.constData());

    // Once more: nothing left to do, the same file.
    QCOMPARE(ClientSettings().migrate(), QStringList());
    QCOMPARE(fileBytes(path), text);
    QVERIFY(!QFile::exists(oldStoreFile));
}

// Runs on the file init() emptied, so every value here comes from a table default and not from the
// file.
void tst_ClientSettings::tableDefaults()
{
    const ClientSettings settings;
    // Parameters: the parameter table's defaults; the program's own keys: the key table's.
    QCOMPARE(settings.parameter(QStringLiteral("port")).toInt(), 8443);
    QCOMPARE(settings.parameter(QStringLiteral("vm_protocol")).toString(), QStringLiteral("nx"));
    QCOMPARE(settings.parameter(QStringLiteral("audio_compression")).toBool(), true);
    // parameter() reports the default, yet storedParameter() sees only what the file holds, and
    // the file holds no port.
    QVERIFY(!settings.storedParameter(QStringLiteral("port")).isValid());
    QCOMPARE(settings.get(ClientSettings::SettingsTabVisible), QVariant(true));
    QCOMPARE(settings.get(ClientSettings::AllowTrustedX), QVariant(false));
    QCOMPARE(ClientSettings::path(ClientSettings::AllowUnconfinedFolders),
             QStringLiteral("Sharing/allow_unconfined_folders"));
    QCOMPARE(ClientSettings::path(ClientSettings::Version), QStringLiteral("version"));

    // Text as a hand-written file gives it reads as the key's type.
    QSettings().setValue(QStringLiteral("UI/versionTabVisible"), QStringLiteral("false"));
    QSettings().setValue(QStringLiteral("Connection/enable_networkTraffic"), QStringLiteral("true"));
    // A fresh object reads the two strings written above; they come back as QVariant bool values,
    // matching the keys' type, not as text.
    const ClientSettings again;
    QCOMPARE(again.get(ClientSettings::VersionTabVisible), QVariant(false));
    QCOMPARE(again.get(ClientSettings::NetworkTraffic), QVariant(true));
}

// The variables an earlier build's dialog chose travel, after the move, from the settings file
// through the start-up loader into the requests: one "Auth-" header per name.
void tst_ClientSettings::forwardedVariablesReachTheBroker()
{
    // The forwarded variable carries a non-ASCII value and the second one is made sure to be
    // unset, so the request must carry both an encoded value and an empty one.
    qputenv("ZEL_TEST_FORWARDED", "Grüße");
    qunsetenv("ZEL_TEST_UNSET");
    writeOldStore({QStringLiteral("ZEL_TEST_FORWARDED"), QStringLiteral("ZEL_TEST_UNSET")});
    // migrate() moves the two names from the old store into the settings file, where the loader
    // below finds them.
    ClientSettings().migrate();
    const std::unique_ptr<ZELConnectionParameters> loaded(ConfigLoader::loadConnectionParameters());

    BrokerFixture f;
    // The loaded parameters reach the fixture through their variant map.
    f.parameters.fromVariantMap(loaded->toVariantMap());
    QVERIFY(f.start());
    f.broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("pong"));
    QVERIFY(f.connectClient());
    f.client->ping();
    QVERIFY(f.waitFor(QStringLiteral("pingReplyReceived pong")));
    // Traced: each header name is "Auth-" followed by the hex of the variable's name, and its
    // value is the Base64 of the value's UTF-8 bytes. The unset variable still sends its header,
    // with an empty value.
    const QByteArray expected = "GET /zel/ping HTTP/1.1\n" + f.hostLine()
        + "User-Agent: ZELClient Qt/0.01 (Linux)\nAuth-" + QByteArray("ZEL_TEST_FORWARDED").toHex() + ": "
        + QStringLiteral("Grüße").toUtf8().toBase64() + "\nAuth-" + QByteArray("ZEL_TEST_UNSET").toHex() + ": \n\n";
    QCOMPARE(f.broker.lastRequest(), expected);
}

// The rows mix text and bool values, as a hand-written file and QSettings each store them; "both,
// one off" shows the two settings are read independently of each other.
void tst_ClientSettings::libraryPolicies_data()
{
    QTest::addColumn<QVariantMap>("file");
    QTest::addColumn<bool>("trustedX");
    QTest::addColumn<bool>("unconfined");
    QTest::newRow("not set") << QVariantMap{} << false << false;
    QTest::newRow("trusted X") << QVariantMap{{"Sharing/allow_trusted_x", "true"}} << true << false;
    QTest::newRow("unconfined folders") << QVariantMap{{"Sharing/allow_unconfined_folders", true}} << false << true;
    QTest::newRow("both, one off") << QVariantMap{{"Sharing/allow_trusted_x", false},
                                                  {"Sharing/allow_unconfined_folders", "true"}}
                                   << false << true;
}

void tst_ClientSettings::libraryPolicies()
{
    QFETCH(QVariantMap, file);
    QFETCH(bool, trustedX);
    QFETCH(bool, unconfined);
    {
        QSettings settings;
        for (auto it = file.cbegin(); it != file.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    // The opposite first, so that the values read are the file's.
    ZELNXBackend::setAllowTrustedX(!trustedX);
    SlaveShareFolderWithVM::setAllowUnconfined(!unconfined);
    // Reads both settings from the file and hands them to the two classes' static setters, which
    // the comparisons below read back.
    ClientSettings().applyLibraryPolicies();
    QCOMPARE(ZELNXBackend::allowTrustedX(), trustedX);
    QCOMPARE(SlaveShareFolderWithVM::allowUnconfined(), unconfined);
}

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_ClientSettings)
#include "tst_clientsettings.moc"
