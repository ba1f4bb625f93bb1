// Remembered passwords against a real Secret Service (gnome-keyring-daemon, started by
// keyringsession.sh on a private session bus).
#include "mainwindow.h"
#include "passwordstore.h"
#include "temphome.h"

#include <QCheckBox>
#include <QLineEdit>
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

QTEST_MAIN(tst_Keychain)
#include "tst_keychain.moc"
