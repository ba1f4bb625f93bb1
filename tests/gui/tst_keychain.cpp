// Remembered passwords against a real Secret Service (gnome-keyring-daemon, started by
// keyringsession.sh on a private session bus).
#include "mainwindow.h"
#include "passwordstore.h"
#include "temphome.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QString kAccount = QStringLiteral("anna@127.0.0.1:9443");

// What the keychain holds for the account: the password, or a null string when it has no entry.
QString keychainEntry()
{
    PasswordStore store;
    QSignalSpy read(&store, &PasswordStore::readFinished);
    QSignalSpy failed(&store, &PasswordStore::readFailed);
    store.read(kAccount);
    if (!QTest::qWaitFor([&] { return !read.isEmpty() || !failed.isEmpty(); }, 30000) || !failed.isEmpty())
        return QStringLiteral("<no keychain>");
    return read.first().at(2).toBool() ? read.first().at(1).toString() : QString();
}

QLineEdit *passwordField(MainWindow &window)
{
    return window.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"));
}

// The line under "Remember password", as the user reads it; empty while it is not shown.
QString storageNote(MainWindow &window)
{
    auto *note = window.findChild<QWidget *>(QStringLiteral("passwordStorageNote"));
    auto *text = window.findChild<QLabel *>(QStringLiteral("passwordStorageText"));
    return note && text && !note->isHidden() ? text->text() : QString();
}

QPushButton *storageButton(MainWindow &window)
{
    return window.findChild<QPushButton *>(QStringLiteral("passwordStorageButton"));
}

QDBusMessage secretCall(const QString &path, const QString &interface, const QString &method,
                        const QVariantList &arguments = {})
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 30000);
}

// The Secret Service's default keyring: its object path ("/" for none).
QString defaultKeyring()
{
    const QDBusMessage reply =
        secretCall(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
                   QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    return reply.arguments().value(0).value<QDBusObjectPath>().path();
}

QVariant keyringProperty(const QString &path, const char *name)
{
    const QDBusMessage reply =
        secretCall(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                   {QStringLiteral("org.freedesktop.Secret.Collection"), QLatin1String(name)});
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

} // namespace

class tst_Keychain : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void rememberedPasswordLivesInKeychain();
    void filePasswordMovesToKeychain();
    void untickedRememberForgets();
    void noteNamesTheKeyring();
    // These change the keyring for good (it cannot be unlocked or created again without a person);
    // they run last, in this order.
    void lockedKeyringAsksNothing();
    void keyringNotSetUpAsksNothing();

private:
    void writeAccount(const QByteArray &filePassword = QByteArray());
    std::unique_ptr<TempHome> m_home;
};

void tst_Keychain::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "run through keyringsession.sh");
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
}

void tst_Keychain::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
    PasswordStore store;
    QSignalSpy idle(&store, &PasswordStore::idle);
    store.remove(kAccount);
    QVERIFY(idle.wait(30000));
}

void tst_Keychain::writeAccount(const QByteArray &filePassword)
{
    QSettings settings;
    settings.setValue(QStringLiteral("Connection/host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("Connection/port"), QStringLiteral("9443"));
    settings.setValue(QStringLiteral("Connection/username"), QStringLiteral("anna"));
    if (!filePassword.isEmpty())
        settings.setValue(QStringLiteral("Connection/password"), QString::fromLatin1(filePassword.toBase64()));
}

void tst_Keychain::rememberedPasswordLivesInKeychain()
{
    writeAccount();
    {
        MainWindow window;
        passwordField(window)->setText(QStringLiteral("s3cret ü"));
        window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->setChecked(true);
        window.close();
        QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    }
    QCOMPARE(keychainEntry(), QStringLiteral("s3cret ü"));
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Connection/password")).toString(), QString());
    QCOMPARE(settings.value(QStringLiteral("Connection/remember_password")).toBool(), true);

    // The next start fills the field from the keychain.
    MainWindow again;
    QTRY_COMPARE_WITH_TIMEOUT(passwordField(again)->text(), QStringLiteral("s3cret ü"), 30000);
}

void tst_Keychain::filePasswordMovesToKeychain()
{
    writeAccount("old-secret");
    MainWindow window;
    QCOMPARE(passwordField(window)->text(), QStringLiteral("old-secret"));
    QVERIFY(window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->isChecked());
    window.saveSettings();
    QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    QCOMPARE(keychainEntry(), QStringLiteral("old-secret"));
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Connection/password")).toString(), QString());
}

void tst_Keychain::untickedRememberForgets()
{
    writeAccount("forget-me");
    {
        MainWindow window;
        window.saveSettings();
        QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    }
    QCOMPARE(keychainEntry(), QStringLiteral("forget-me"));
    {
        MainWindow window;
        QTRY_COMPARE_WITH_TIMEOUT(passwordField(window)->text(), QStringLiteral("forget-me"), 30000);
        window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->setChecked(false);
        window.saveSettings();
        QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    }
    QCOMPARE(keychainEntry(), QString());
    MainWindow again;
    QVERIFY(!again.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->isChecked());
    QVERIFY(passwordField(again)->text().isEmpty());
}

void tst_Keychain::noteNamesTheKeyring()
{
    writeAccount();
    MainWindow window;
    window.show();
    passwordField(window)->setText(QStringLiteral("in-the-keyring"));
    window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->setChecked(true);
    // Nothing to say before anything is kept.
    QCOMPARE(storageNote(window), QString());
    window.saveSettings();
    QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    const QString label = keyringProperty(defaultKeyring(), "Label").toString();
    QVERIFY(!label.isEmpty());
    QCOMPARE(storageNote(window), QStringLiteral("The password is kept in the keyring “%1”.").arg(label));
    QVERIFY(storageButton(window)->isHidden());
    // Unticked, the note goes with the check box's promise.
    window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->setChecked(false);
    QCOMPARE(storageNote(window), QString());
}

// A locked keyring would ask for its password in the middle of the login: nothing is written
// until the user chooses to unlock it, and nothing lands in the file meanwhile.
void tst_Keychain::lockedKeyringAsksNothing()
{
    const QString keyring = defaultKeyring();
    QVERIFY(keyring != QLatin1String("/"));
    const QString label = keyringProperty(keyring, "Label").toString();
    secretCall(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
               QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(keyring)})});
    QCOMPARE(keyringProperty(keyring, "Locked").toBool(), true);

    writeAccount();
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Connection/remember_password"), true);
    }
    MainWindow window;
    window.show();
    // The remembered password is not fetched: that would ask to unlock.
    QTRY_VERIFY_WITH_TIMEOUT(!storageNote(window).isEmpty(), 30000);
    QCOMPARE(storageNote(window),
             QStringLiteral("The remembered password is in the keyring “%1”, which is locked.").arg(label));
    QCOMPARE(storageButton(window)->text(), QStringLiteral("&Unlock"));
    QVERIFY(passwordField(window)->text().isEmpty());

    passwordField(window)->setText(QStringLiteral("typed-now"));
    window.saveSettings();
    QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    QCOMPARE(storageNote(window), QStringLiteral("Not remembered yet: the keyring “%1” is locked.").arg(label));
    QCOMPARE(storageButton(window)->text(), QStringLiteral("&Unlock and save"));
    QVERIFY(!storageButton(window)->isHidden());
    QCOMPARE(keyringProperty(keyring, "Locked").toBool(), true);
    QCOMPARE(QSettings().value(QStringLiteral("Connection/password")).toString(), QString());

    // The user asks for the keyring; its question cannot be answered here (no prompter), which
    // leaves the password unsaved and the offer standing, still not in the file.
    QTest::mouseClick(storageButton(window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(storageNote(window),
                              QStringLiteral("Not remembered yet: the keyring “%1” is locked.").arg(label), 30000);
    QVERIFY(!storageButton(window)->isHidden());
    QCOMPARE(QSettings().value(QStringLiteral("Connection/password")).toString(), QString());
}

// No keyring at all: the keyring would ask to create one; the password waits for the user.
void tst_Keychain::keyringNotSetUpAsksNothing()
{
    const QString keyring = defaultKeyring();
    if (keyring != QLatin1String("/"))
        secretCall(keyring, QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Delete"));
    QCOMPARE(defaultKeyring(), QStringLiteral("/"));

    writeAccount();
    {
        MainWindow window;
        window.show();
        passwordField(window)->setText(QStringLiteral("typed-now"));
        window.findChild<QCheckBox *>(QStringLiteral("rememberPasswordCheck"))->setChecked(true);
        // Closing saves; nothing is left running that would hold the program.
        window.close();
        QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
        QCOMPARE(storageNote(window), QStringLiteral("Not remembered yet: this desktop has no keyring set up."));
        QCOMPARE(storageButton(window)->text(), QStringLiteral("&Set up a keyring"));
    }
    QCOMPARE(defaultKeyring(), QStringLiteral("/"));
    QCOMPARE(QSettings().value(QStringLiteral("Connection/password")).toString(), QString());

    // A password an earlier version left in the file stays there, and the note says so.
    writeAccount("from-the-file");
    MainWindow window;
    window.show();
    QCOMPARE(passwordField(window)->text(), QStringLiteral("from-the-file"));
    window.saveSettings();
    QTRY_COMPARE_WITH_TIMEOUT(window.pendingKeychainJobs(), 0, 30000);
    QCOMPARE(storageNote(window),
             QStringLiteral("The password is still kept in the settings file, not encrypted: "
                            "this desktop has no keyring set up."));
    QVERIFY(!storageButton(window)->isHidden());
}

QTEST_MAIN(tst_Keychain)
#include "tst_keychain.moc"
