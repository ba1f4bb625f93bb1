// The window's settings file: what a file puts into the widgets, and what the widgets write back.
// No keychain answers in this process, so a remembered password stays in the file (with a warning).
#include "clientsettings.h"
#include "mainwindow.h"
#include "temphome.h"

#include "parameters/usbdatabase.h"
#include "parameters/zelconnectionparameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSettings>
#include <QStringListModel>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Looks up a descendant of the given type by object name. A missing widget stops the whole run
// through qFatal, so a renamed widget fails loudly at the lookup instead of dereferencing null
// later.
template<typename T>
T *child(MainWindow &window, const char *name)
{
    T *widget = window.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// What the user sees of the settings, by name.
QVariantMap shown(MainWindow &window)
{
    // The map built here uses the short keys of roundTrip_data's widgets column. roundTrip
    // compares only the keys a row names, so adding a key here affects no existing row.
    auto *tabs = child<QTabWidget>(window, "mainTabWidget");
    // The combo's items are collected in their order, so roundTrip's list comparison also checks
    // the order in which recent servers appear.
    QStringList recent;
    auto *servers = child<QComboBox>(window, "serverComboBox");
    for (int i = 0; i < servers->count(); ++i)
        recent << servers->itemText(i);
    QStringList folders;
    // The folder list is read only when the view's model is a QStringListModel. With any other
    // model, "folders" stays an empty list, and a row that expects folders would fail rather than
    // crash.
    if (auto *model = qobject_cast<QStringListModel *>(child<QListView>(window, "sharedFoldersList")->model()))
        folders = model->stringList();
    // roundTrip never shows the window, so isVisible would be false for every widget. That is why
    // "rememberVisible" uses !isHidden, which reflects only an explicit hide, and "settingsTab"
    // asks the tab widget about that tab's index.
    return {
        {QStringLiteral("server"), child<QLineEdit>(window, "serverLineEdit")->text()},
        {QStringLiteral("user"), child<QLineEdit>(window, "lineEdit_username")->text()},
        {QStringLiteral("password"), child<QLineEdit>(window, "lineEdit_password")->text()},
        {QStringLiteral("remember"), child<QCheckBox>(window, "rememberPasswordCheck")->isChecked()},
        {QStringLiteral("speed"), child<QComboBox>(window, "connectionTypeComboBox")->currentText()},
        {QStringLiteral("proxy"), child<QLineEdit>(window, "proxyLineEdit")->text()},
        {QStringLiteral("fullscreen"), child<QCheckBox>(window, "fullScreenCheck")->isChecked()},
        {QStringLiteral("printing"), child<QCheckBox>(window, "enablePrintingCheck")->isChecked()},
        {QStringLiteral("usb"), child<QCheckBox>(window, "enableUSBRedirectionCheck")->isChecked()},
        {QStringLiteral("audio"), child<QCheckBox>(window, "enableAudioCheck")->isChecked()},
        {QStringLiteral("folders"), folders},
        {QStringLiteral("foldersEnabled"), child<QListView>(window, "sharedFoldersList")->isEnabled()},
        {QStringLiteral("settingsTab"), tabs->isTabVisible(tabs->indexOf(child<QWidget>(window, "settingsTab")))},
        {QStringLiteral("rememberVisible"), !child<QCheckBox>(window, "rememberPasswordCheck")->isHidden()},
        {QStringLiteral("twoFactor"), child<QCheckBox>(window, "enableTwoFactorAuthCheck")->isChecked()},
        {QStringLiteral("windowSize"), child<QComboBox>(window, "windowSizeComboBox")->currentText()},
        {QStringLiteral("keyboard"), child<QComboBox>(window, "keyboardComboBox")->currentText()},
        {QStringLiteral("recent"), recent},
    };
}

} // namespace

// Each private slot is one Qt Test function. Between them, they read settings into a MainWindow,
// check what a save writes, and check what a second window built afterwards shows.
class tst_MainWindowSettings : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase once before all the tests, and init before every test function
    // and every data row.
    void initTestCase();
    void init();
    void roundTrip_data();
    void roundTrip();
    void uncheckedRememberForgetsPassword();
    void fileFallbackIsShown();
    void deferredUsbSelection();
    void forwardedVariablesFollowTicks();

private:
    // Created once in initTestCase and kept for the whole run.
    std::unique_ptr<TempHome> m_home;
};

void tst_MainWindowSettings::initTestCase()
{
    // The home is created and its validity checked before useProgramSettings is called and before
    // any test slot opens a QSettings.
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
}

void tst_MainWindowSettings::init()
{
    // The default settings are wiped before every function and every roundTrip row, so each row
    // starts from an empty file plus only its own "file" entries. sync pushes the clearing out
    // before the next window reads.
    QSettings settings;
    settings.clear();
    settings.sync();
}

void tst_MainWindowSettings::roundTrip_data()
{
    QTest::addColumn<QVariantMap>("file"); // "Group/key" → value, written before the window is built
    QTest::addColumn<QVariantMap>("widgets"); // what the window shows (subset)
    QTest::addColumn<QVariantMap>("saved"); // what a save writes (subset)
    // The Base64 here is taken over the literal's bytes, non-ASCII letter included. The window is
    // expected to show the decoded text "pässword" and to save the same Base64 again. Base64
    // output is plain ASCII, so fromLatin1 is enough.
    const QString pw = QString::fromLatin1(QByteArray("pässword").toBase64());

    // With nothing in the file, the widgets show their defaults. A save still writes the
    // visibility flags, port "8443", an empty password, audio compression on and "version" 1.
    QTest::newRow("empty file") << QVariantMap{}
                                << QVariantMap{{"server", QString()},
                                               {"remember", false},
                                               {"speed", QStringLiteral("ADSL")},
                                               {"foldersEnabled", true},
                                               {"settingsTab", true},
                                               {"rememberVisible", true},
                                               {"twoFactor", false},
                                               {"windowSize", QStringLiteral("Default")},
                                               {"keyboard", QStringLiteral("Automatic")}}
                                << QVariantMap{{"UI/settingsTabVisible", true},
                                               {"UI/versionTabVisible", true},
                                               {"UI/rememberPasswordVisible", true},
                                               {"UI/restartSessionVisible", true},
                                               {"Connection/port", QStringLiteral("8443")},
                                               {"Connection/remember_password", false},
                                               {"Connection/password", QString()},
                                               {"Connection/audio_compression", true},
                                               {"Connection/two_factor_auth", false},
                                               {"version", 1}};
    // A QSize of 1366 by 768 is shown as the list text "1366 × 768", and "pc105/fr" is shown by
    // its list name "French". Both are saved in their stored form, not as the displayed text.
    QTest::newRow("two factor, window size, keyboard, recent servers")
        << QVariantMap{{"Connection/two_factor_auth", true},
                       {"Connection/geometry", QSize(1366, 768)},
                       {"Connection/keyboard", "pc105/fr"},
                       {"Connection/recent_servers", QStringList{"one.example", "two.example:9443"}}}
        << QVariantMap{{"twoFactor", true},
                       {"windowSize", QStringLiteral("1366 × 768")},
                       {"keyboard", QStringLiteral("French")},
                       {"recent", QStringList{"one.example", "two.example:9443"}}}
        << QVariantMap{{"Connection/two_factor_auth", true},
                       {"Connection/geometry", QSize(1366, 768)},
                       {"Connection/keyboard", QStringLiteral("pc105/fr")},
                       {"Connection/recent_servers", QStringList{"one.example", "two.example:9443"}}};
    // A size and a layout that the lists do not offer are shown as they are and kept.
    QTest::newRow("size and layout from elsewhere")
        << QVariantMap{{"Connection/geometry", QSize(800, 600)}, {"Connection/keyboard", "pc104/us-intl"}}
        << QVariantMap{{"windowSize", QStringLiteral("800 × 600")}, {"keyboard", QStringLiteral("pc104/us-intl")}}
        << QVariantMap{{"Connection/geometry", QSize(800, 600)},
                       {"Connection/keyboard", QStringLiteral("pc104/us-intl")}};
    // Only a host names a server: the port alone, as an empty field saves it, shows nothing.
    QTest::newRow("port without host") << QVariantMap{{"Connection/host", ""}, {"Connection/port", "8443"}}
                                       << QVariantMap{{"server", QString()}}
                                       << QVariantMap{{"Connection/host", QString()}};
    // Host and port are joined as "broker.example:9443" in one field and split back into two keys
    // on save.
    QTest::newRow("host and port") << QVariantMap{{"Connection/host", "broker.example"}, {"Connection/port", "9443"}}
                                   << QVariantMap{{"server", QStringLiteral("broker.example:9443")}}
                                   << QVariantMap{{"Connection/host", QStringLiteral("broker.example")},
                                                  {"Connection/port", QStringLiteral("9443")}};
    QTest::newRow("proxy") << QVariantMap{{"Connection/proxy", "socks5h://socks.corp:1080"}}
                           << QVariantMap{{"proxy", QStringLiteral("socks5h://socks.corp:1080")}}
                           << QVariantMap{{"Connection/proxy", QStringLiteral("socks5h://socks.corp:1080")}};
    // The remember key is absent, yet the stored password ticks the box. The save then writes
    // remember_password true and the same Base64. In roundTrip this row also expects the
    // file-fallback warning.
    QTest::newRow("stored password, remember absent")
        << QVariantMap{{"Connection/username", "anna"}, {"Connection/password", pw}}
        << QVariantMap{{"user", QStringLiteral("anna")}, {"password", QStringLiteral("pässword")}, {"remember", true}}
        << QVariantMap{{"Connection/remember_password", true}, {"Connection/password", pw}};
    // Speed 4 selects "LAN". Printing stored as the text "true" still ticks the box and is saved
    // back as a real bool. Audio is shown but not checked among the saved keys.
    QTest::newRow("options and speed")
        << QVariantMap{{"Connection/connection_speed", 4},
                       {"Connection/fullscreen", true},
                       {"Connection/printing", "true"},
                       {"Connection/audio", true}}
        << QVariantMap{{"speed", QStringLiteral("LAN")}, {"fullscreen", true}, {"printing", true}, {"audio", true}}
        << QVariantMap{
               {"Connection/connection_speed", 4}, {"Connection/fullscreen", true}, {"Connection/printing", true}};
    // No item matches: the selection stays at the first item.
    QTest::newRow("speed without item") << QVariantMap{{"Connection/connection_speed", 9}}
                                        << QVariantMap{{"speed", QStringLiteral("Modem")}}
                                        << QVariantMap{{"Connection/connection_speed", 0}};
    // Unreadable values fall back. "fast" leaves speed at the first item, "Modem", which is saved
    // as 0. The string "false" unticks fullscreen. A single string under shared_folders becomes a
    // one-entry list.
    QTest::newRow("text where numbers and flags belong")
        << QVariantMap{{"Connection/connection_speed", "fast"},
                       {"Connection/fullscreen", "false"},
                       {"Connection/shared_folders", "/srv/one"}}
        << QVariantMap{{"speed", QStringLiteral("Modem")}, {"fullscreen", false}, {"folders", QStringList{"/srv/one"}}}
        << QVariantMap{{"Connection/connection_speed", 0}, {"Connection/fullscreen", false}};
    // The old key enable_usb_redirection is read, and only the new key usb_forwarding is expected
    // after a save.
    QTest::newRow("old USB key") << QVariantMap{{"Connection/enable_usb_redirection", true}}
                                 << QVariantMap{{"usb", true}} << QVariantMap{{"Connection/usb_forwarding", true}};
    // When both keys are present, usb_forwarding decides: true on the old key and false on the new
    // one shows unticked.
    QTest::newRow("new USB key wins") << QVariantMap{{"Connection/enable_usb_redirection", true},
                                                     {"Connection/usb_forwarding", false}}
                                      << QVariantMap{{"usb", false}}
                                      << QVariantMap{{"Connection/usb_forwarding", false}};
    QTest::newRow("folders") << QVariantMap{{"Connection/shared_folders", QStringList{"/srv/a", "/srv/b"}}}
                             << QVariantMap{{"folders", QStringList{"/srv/a", "/srv/b"}}, {"foldersEnabled", true}}
                             << QVariantMap{{"Connection/shared_folders", QStringList{"/srv/a", "/srv/b"}}};
    // Hidden parts stay hidden after a save. versionTabVisible, which the file never set, is still
    // written as true.
    QTest::newRow("hidden parts") << QVariantMap{{"UI/settingsTabVisible", false},
                                                 {"UI/rememberPasswordVisible", false}}
                                  << QVariantMap{{"settingsTab", false}, {"rememberVisible", false}}
                                  << QVariantMap{{"UI/settingsTabVisible", false},
                                                 {"UI/rememberPasswordVisible", false},
                                                 {"UI/versionTabVisible", true}};
}

void tst_MainWindowSettings::roundTrip()
{
    QFETCH(QVariantMap, file);
    QFETCH(QVariantMap, widgets);
    QFETCH(QVariantMap, saved);
    {
        // The block closes this QSettings before migrate runs and the window reads, so the window
        // sees the row's entries.
        QSettings settings;
        for (auto it = file.cbegin(); it != file.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    // As the program's start does before it builds the window.
    ClientSettings().migrate();
    // shown() runs straight after construction, so every value compared comes from what the
    // constructor loaded from the migrated file.
    MainWindow window;
    const QVariantMap seen = shown(window);
    // Each value is compared as "key=value" text, so a failure message names the key, and a bool
    // true matches the text "true". Lists get an element-wise comparison in the loop below.
    for (auto it = widgets.cbegin(); it != widgets.cend(); ++it)
        QCOMPARE(QString(it.key() + QLatin1Char('=') + seen.value(it.key()).toString()),
                 QString(it.key() + QLatin1Char('=') + it.value().toString()));
    for (const QString &list : {QStringLiteral("folders"), QStringLiteral("recent")}) {
        if (widgets.contains(list))
            QCOMPARE(seen.value(list).toStringList(), widgets.value(list).toStringList());
    }

    // The warning is expected only when a non-empty password is to be remembered. An ignored
    // message that never arrives also fails the test, so this asserts that the warning appears.
    if (!window.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"))->text().isEmpty()
        && window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->isChecked())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("kept in the settings file")));
    window.saveSettings();
    // QTRY_COMPARE keeps the event loop running until the keychain jobs report zero or the timeout
    // passes, so the file is read only after they finish.
    QTRY_COMPARE(window.pendingKeychainJobs(), 0);
    QSettings settings;
    // Every listed key must exist after the save. String lists and sizes are compared by value.
    // Other values are compared as text, so for example a saved connection_speed of 4 matches
    // "Connection/connection_speed=4" whatever type it was written with.
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        QVERIFY2(settings.contains(it.key()), qPrintable(it.key()));
        const QVariant value = settings.value(it.key());
        if (it.value().type() == QVariant::StringList)
            QCOMPARE(value.toStringList(), it.value().toStringList());
        else if (it.value().type() == QVariant::Size)
            QCOMPARE(value.toSize(), it.value().toSize());
        else
            QCOMPARE(QString(it.key() + QLatin1Char('=') + value.toString()),
                     QString(it.key() + QLatin1Char('=') + it.value().toString()));
    }
}

void tst_MainWindowSettings::uncheckedRememberForgetsPassword()
{
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Connection/password"), QByteArray("secret").toBase64());
    }
    {
        MainWindow window;
        // Only the password is in the file, with no remember key, yet the field is filled with the
        // decoded text.
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"))->text(), QStringLiteral("secret"));
        // Closing the window, with no explicit saveSettings call, is expected to save the
        // now-unticked box.
        window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->setChecked(false);
        window.close();
        QTRY_COMPARE(window.pendingKeychainJobs(), 0);
    }
    QSettings settings;
    // An absent key also converts to an empty string, so this passes whether the password entry
    // was removed or set empty.
    QCOMPARE(settings.value(QStringLiteral("Connection/password")).toString(), QString());
    MainWindow again;
    // A fresh window must neither show the old password nor tick the box.
    QVERIFY(again.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"))->text().isEmpty());
    QVERIFY(!again.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->isChecked());
}

// Where no keychain answers, the password goes to the file, and the window says so under the box.
void tst_MainWindowSettings::fileFallbackIsShown()
{
    MainWindow window;
    // The window is shown because the note's visibility is asserted, and isVisible needs shown
    // ancestors.
    window.show();
    auto *note = window.findChild<QWidget *>(QStringLiteral("passwordStorageNote"));
    auto *text = window.findChild<QLabel *>(QStringLiteral("passwordStorageText"));
    QVERIFY(note && text);
    // The settings file starts empty, so no fallback has happened yet and the note starts hidden.
    QVERIFY(!note->isVisible());
    child<QLineEdit>(window, "lineEdit_username")->setText(QStringLiteral("anna"));
    child<QLineEdit>(window, "lineEdit_password")->setText(QStringLiteral("typed"));
    child<QCheckBox>(window, "rememberPasswordCheck")->setChecked(true);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("kept in the settings file")));
    window.saveSettings();
    QTRY_COMPARE(window.pendingKeychainJobs(), 0);
    // With no keychain reachable, the typed password lands in the file as Base64 of its bytes.
    QCOMPARE(QSettings().value(QStringLiteral("Connection/password")).toString(),
             QString::fromLatin1(QByteArray("typed").toBase64()));
    // The note can appear only after the keychain job has failed, so this polls instead of
    // checking once.
    QTRY_VERIFY(note->isVisible());
    QCOMPARE(text->text(),
             QStringLiteral("No keychain answered: the password is kept in the settings file, not "
                            "encrypted. Anyone who can read your files can read it."));
    // The tooltip carries the settings file's path, so the user can see which file holds the
    // password.
    QCOMPARE(text->toolTip(), ClientSettings().fileName());
    // A later start says it from the beginning.
    MainWindow again;
    // Nothing is typed in this second window, so the note must come from the stored state alone.
    again.show();
    QVERIFY(again.findChild<QWidget *>(QStringLiteral("passwordStorageNote"))->isVisible());
}

void tst_MainWindowSettings::deferredUsbSelection()
{
    {
        QSettings settings;
        // One entry has surrounding spaces and one has no vendor:product@serial shape. The save
        // below expects the first trimmed and the second gone.
        settings.setValue(QStringLiteral("Connection/shared_usb_devices"),
                          QStringList{QStringLiteral(" 0781:5567@X "), QStringLiteral("garbage")});
    }
    // The window is built before the device exists, so the stored selection must wait until the
    // device appears.
    MainWindow window;
    // The wanted stick is plugged in later.
    QTemporaryDir bus;
    QDir(bus.path()).mkpath(QStringLiteral("2-1"));
    // These files give the device directory "2-1" vendor 0781, product 5567 and serial X, which
    // matches the stored "0781:5567@X".
    const QList<QPair<QString, QByteArray>> files{{QStringLiteral("idVendor"), "0781\n"},
                                                  {QStringLiteral("idProduct"), "5567\n"},
                                                  {QStringLiteral("serial"), "X\n"}};
    for (const auto &file : files) {
        QFile f(bus.filePath(QStringLiteral("2-1/") + file.first));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file.second);
    }
    UsbDeviceList *list = window.getUsbDeviceList();
    // The database path names a file that is never created, so the list must cope without an id
    // database.
    list->setDatabase(UsbDatabase(bus.filePath(QStringLiteral("none"))));
    list->setDevicePath(QDir(bus.path()));
    // The list is refreshed twice, and the test still expects exactly one row, so a repeated
    // refresh must not duplicate the device.
    list->refresh();
    list->refresh();
    QAbstractItemModel *model = window.findChild<QTableView *>(QStringLiteral("sharedDevicesList"))->model();
    QCOMPARE(model->rowCount(), 1);
    // The deferred selection is applied when the matching device shows up: its row is ticked.
    QCOMPARE(model->data(model->index(0, 0), Qt::CheckStateRole).toInt(), int(Qt::Checked));
    window.saveSettings();
    QSettings settings;
    // Only the trimmed, matched entry is written back.
    QCOMPARE(settings.value(QStringLiteral("Connection/shared_usb_devices")).toStringList(),
             QStringList{QStringLiteral("0781:5567@X")});
}

// The environment dialog's ticks are kept with the settings, ticked again at the next start, and
// reach this run's parameter set at once (beside the names it got from elsewhere).
void tst_MainWindowSettings::forwardedVariablesFollowTicks()
{
    // The variable is set so the environment dialog lists it. The stored list holds a name that is
    // not set in this process.
    qputenv("ZEL_TEST_FORWARD", "on");
    QSettings().setValue(QStringLiteral("Connection/environment_variables"), QStringList{"ZEL_TEST_ABSENT"});
    const QString key = QStringLiteral("Connection/environment_variables");
    {
        MainWindow window;
        // The parameter set already carries a name from elsewhere, which ticking must keep in
        // front of the new one.
        auto *parameters = new ZELConnectionParameters;
        parameters->setEnvironmentVariables({QStringLiteral("FROM_COMMAND_LINE")});
        window.setConnectionParms(parameters);
        QAbstractItemModel *model = window.findChild<QListView *>(QStringLiteral("EnvVarList"))->model();
        const QModelIndexList rows =
            model->match(model->index(0, 0), Qt::DisplayRole, QStringLiteral("ZEL_TEST_FORWARD"), 1, Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(model->data(rows.first(), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

        // Ticking writes to the settings at once, before any saveSettings call. The absent name is
        // kept in front, and the parameter set gains the name after its existing one.
        QVERIFY(model->setData(rows.first(), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(QSettings().value(key).toStringList(), (QStringList{"ZEL_TEST_ABSENT", "ZEL_TEST_FORWARD"}));
        QCOMPARE(parameters->environmentVariables(), (QStringList{"FROM_COMMAND_LINE", "ZEL_TEST_FORWARD"}));
        window.saveSettings();
        // An explicit save leaves the list exactly as ticking left it.
        QCOMPARE(QSettings().value(key).toStringList(), (QStringList{"ZEL_TEST_ABSENT", "ZEL_TEST_FORWARD"}));
    }
    MainWindow again;
    QAbstractItemModel *model = again.findChild<QListView *>(QStringLiteral("EnvVarList"))->model();
    const QModelIndex row =
        model->match(model->index(0, 0), Qt::DisplayRole, QStringLiteral("ZEL_TEST_FORWARD"), 1, Qt::MatchExactly)
            .value(0);
    // The second window ticks the name again from the stored list.
    QCOMPARE(model->data(row, Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QVERIFY(model->setData(row, Qt::Unchecked, Qt::CheckStateRole));
    // Unticking removes the name at once, and the name that is absent from the environment
    // survives.
    QCOMPARE(QSettings().value(key).toStringList(), QStringList{"ZEL_TEST_ABSENT"});
    // The variable is removed at the end of the test.
    qunsetenv("ZEL_TEST_FORWARD");
}

int main(int argc, char *argv[])
{
    // No keychain service in this process: an address where no bus listens.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zel-test-bus");
    // The bus address is set before the application object exists, so every later keychain attempt
    // goes to a path where nothing listens. The warnings expected above depend on this.
    QApplication app(argc, argv);
    tst_MainWindowSettings test;
    // argc and argv go to qExec, so the usual Qt Test command-line options, such as picking single
    // tests, still work.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mainwindowsettings.moc"
