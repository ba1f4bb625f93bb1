// The machine choice, the certificate question and the list of environment variables to forward.
#include "certificatestore.h"
#include "listdialog.h"
#include "sslerrordialog.h"
#include "temphome.h"
#include "testbroker.h"
#include "zellistmodel.h"

#include "parameters/zelconnectionparameters.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {

QList<ZELClient::VMInfo> machines()
{
    ZELClient::VMInfo nx;
    nx.id = 7;
    nx.name = QStringLiteral("Office desktop");
    nx.protocol = QStringLiteral("nx");
    ZELClient::VMInfo rdp;
    rdp.id = 12;
    rdp.name = QStringLiteral("Windows");
    rdp.protocol = QStringLiteral("rdp");
    return {nx, rdp};
}

QPushButton *buttonWithText(QWidget *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

class tst_Dialogs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void listShowsMachines();
    void listChoice_data();
    void listChoice();
    void emptyListChoosesNothing();
    void certificateAnswerWithoutDialog_data();
    void certificateAnswerWithoutDialog();
    void certificateDialogShowsChain();
    void certificateDialogWarnsOfChange();
    void certificateButtons_data();
    void certificateButtons();
    void environmentTicksAreAnnounced();
    void environmentModelRefusesOtherRoles();

private:
    std::unique_ptr<TempHome> m_home;
    QSslCertificate m_certificate;
    QSslCertificate m_other; // another server's certificate
};

void tst_Dialogs::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    m_certificate = broker.certificate();
    QVERIFY(!m_certificate.isNull());
    TestBroker other;
    QVERIFY2(other.listen(TestBroker::CertificateKind::WrongHost), qPrintable(other.errorString()));
    m_other = other.certificate();
    QVERIFY(m_other != m_certificate);
}

void tst_Dialogs::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

void tst_Dialogs::listShowsMachines()
{
    ListDialog dialog;
    dialog.DisplayVMs(machines());
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    QVERIFY(tree);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Select your VM"));
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(1)->text(0), QStringLiteral("12"));
    QCOMPARE(tree->topLevelItem(1)->text(1), QStringLiteral("rdp"));
    QCOMPARE(tree->topLevelItem(1)->text(2), QStringLiteral("Windows"));
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Connect")));
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Cancel")));
}

void tst_Dialogs::listChoice_data()
{
    // What the user does in the shown dialog: keys into the list, or a button click.
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("vm");
    QTest::addColumn<QString>("protocol");
    QTest::newRow("Return takes the first machine")
        << QList<int>{Qt::Key_Return} << QString() << 1 << 7 << QStringLiteral("nx");
    QTest::newRow("Down, Return") << QList<int>{Qt::Key_Down, Qt::Key_Return} << QString() << 1 << 12
                                  << QStringLiteral("rdp");
    QTest::newRow("Down, Escape") << QList<int>{Qt::Key_Down, Qt::Key_Escape} << QString() << 0 << 12
                                  << QStringLiteral("rdp");
    QTest::newRow("Connect button") << QList<int>{} << QStringLiteral("Connect") << 1 << 7 << QStringLiteral("nx");
    QTest::newRow("Cancel after choosing")
        << QList<int>{Qt::Key_Down} << QStringLiteral("Cancel") << 0 << 12 << QStringLiteral("rdp");
}

void tst_Dialogs::listChoice()
{
    QFETCH(QList<int>, keys);
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(int, vm);
    QFETCH(QString, protocol);
    ListDialog dialog;
    dialog.DisplayVMs(machines());
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    QTRY_COMPARE(QApplication::focusWidget(), tree);
    for (int key : keys)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    if (!button.isEmpty())
        QTest::mouseClick(buttonWithText(&dialog, button), Qt::LeftButton);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
    QCOMPARE(dialog.getSelectedVM(), vm);
    QCOMPARE(dialog.getSelectedProtocol(), protocol);
}

void tst_Dialogs::emptyListChoosesNothing()
{
    ListDialog dialog;
    dialog.DisplayVMs({});
    dialog.open();
    QTest::mouseClick(buttonWithText(&dialog, QStringLiteral("Connect")), Qt::LeftButton);
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(dialog.getSelectedVM() < 1);
}

void tst_Dialogs::certificateAnswerWithoutDialog_data()
{
    // The dialog's parameter set connects to broker.example port 8443.
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QString>("acceptedFor"); // host:port the certificate was accepted for; empty: never
    QTest::addColumn<int>("answer");
    QTest::newRow("no check asked") << QVariantMap{{QStringLiteral("ssl_no_cert_check"), true}} << QString() << 1;
    QTest::newRow("save asked") << QVariantMap{{QStringLiteral("ssl_save_cert"), true}} << QString() << 2;
    QTest::newRow("no check wins over save")
        << QVariantMap{{QStringLiteral("ssl_no_cert_check"), true}, {QStringLiteral("ssl_save_cert"), true}}
        << QString() << 1;
    QTest::newRow("accepted before") << QVariantMap{} << QStringLiteral("broker.example:8443") << 1;
    QTest::newRow("accepted for another port") << QVariantMap{} << QStringLiteral("broker.example:9443") << 0;
    QTest::newRow("accepted for another host") << QVariantMap{} << QStringLiteral("other.example:8443") << 0;
    QTest::newRow("unknown certificate") << QVariantMap{} << QString() << 0;
}

void tst_Dialogs::certificateAnswerWithoutDialog()
{
    QFETCH(QVariantMap, parameters);
    QFETCH(QString, acceptedFor);
    QFETCH(int, answer);
    if (!acceptedFor.isEmpty())
        saveAcceptedCertificate(acceptedFor.section(QLatin1Char(':'), 0, 0),
                                quint16(acceptedFor.section(QLatin1Char(':'), 1).toUInt()), m_certificate, nullptr);
    ZELConnectionParameters set;
    set.setHost(QStringLiteral("broker.example"));
    set.setPort(8443);
    set.fromVariantMap(parameters);
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    QCOMPARE(dialog.result(), answer);
    QVERIFY(!dialog.isVisible());
    // The queued confirmation keeps the answer.
    QCoreApplication::processEvents();
    QCOMPARE(dialog.result(), answer);
}

void tst_Dialogs::certificateDialogShowsChain()
{
    ZELConnectionParameters set;
    SSLErrorDialog dialog(nullptr, &set);
    const QSslError selfSigned(QSslError::SelfSignedCertificate, m_certificate);
    const QSslError notInChain(QSslError::CertificateExpired, QSslCertificate());
    dialog.displayErrors({selfSigned, notInChain}, {m_certificate});
    QCOMPARE(dialog.result(), 0);
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("errorTree"));
    QVERIFY(tree);
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->text(0), m_certificate.subjectInfo(QSslCertificate::CommonName).value(0));
    QCOMPARE(tree->topLevelItem(0)->childCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->child(0)->text(0), QStringLiteral("Medium"));
    QCOMPARE(tree->topLevelItem(0)->child(0)->text(1), selfSigned.errorString());
    auto *details = dialog.findChild<QPlainTextEdit *>(QStringLiteral("certDescription"));
    QVERIFY(details);
    QCOMPARE(details->toPlainText(), m_certificate.toText());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Certificate problem"));
}

// Another certificate than the one accepted for this host and port is a question of its own.
void tst_Dialogs::certificateDialogWarnsOfChange()
{
    saveAcceptedCertificate(QStringLiteral("broker.example"), 8443, m_other, nullptr);
    ZELConnectionParameters set;
    set.setHost(QStringLiteral("broker.example"));
    set.setPort(8443);
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Warning: the server's certificate has changed"));
    auto *text = dialog.findChild<QPlainTextEdit *>(QStringLiteral("errorDescription"));
    QVERIFY(text);
    const QString shown = text->toPlainText();
    QVERIFY2(shown.contains(QStringLiteral("broker.example port 8443")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("man-in-the-middle")), qPrintable(shown));
    const QString accepted = QString::fromLatin1(m_other.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
    const QString presented =
        QString::fromLatin1(m_certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
    QVERIFY2(shown.contains(QStringLiteral("Accepted certificate SHA-256 fingerprint: ") + accepted),
             qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("Presented certificate SHA-256 fingerprint: ") + presented),
             qPrintable(shown));
    // The buttons stay those of the question; Return still trusts nothing.
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Accept &permanently")));
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Cancel"))->isDefault());
}

void tst_Dialogs::certificateButtons_data()
{
    QTest::addColumn<QString>("button"); // empty: keys only
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifier");
    QTest::addColumn<int>("answer");
    QTest::newRow("Accept temporarily") << QStringLiteral("Accept &temporarily") << 0 << 0 << 1;
    QTest::newRow("Accept permanently") << QStringLiteral("Accept &permanently") << 0 << 0 << 2;
    QTest::newRow("Cancel") << QStringLiteral("Cancel") << 0 << 0 << 0;
    QTest::newRow("Alt+P") << QString() << int(Qt::Key_P) << int(Qt::AltModifier) << 2;
    QTest::newRow("Alt+T") << QString() << int(Qt::Key_T) << int(Qt::AltModifier) << 1;
    QTest::newRow("Return does not trust") << QString() << int(Qt::Key_Return) << 0 << 0;
    QTest::newRow("Escape") << QString() << int(Qt::Key_Escape) << 0 << 0;
}

void tst_Dialogs::certificateButtons()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifier);
    QFETCH(int, answer);
    ZELConnectionParameters set;
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    int result = -1;
    connect(&dialog, &QDialog::finished, this, [&result, &dialog] { result = dialog.result(); });
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    if (!button.isEmpty()) {
        QPushButton *target = buttonWithText(&dialog, button);
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton);
    } else {
        QTRY_VERIFY(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifier));
    }
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(result >= 0);
    // What the caller reads once the modal run is over.
    QCOMPARE(dialog.result(), answer);
}

void tst_Dialogs::environmentTicksAreAnnounced()
{
    ZELListModel model;
    model.setStringList({QStringLiteral("LANG"), QStringLiteral("HOME"), QStringLiteral("EDITOR")});
    QSignalSpy ticks(&model, &ZELListModel::tickChanged);
    const QModelIndex lang = model.index(0);
    const QModelIndex editor = model.index(2);
    QVERIFY(model.flags(lang) & Qt::ItemIsUserCheckable);
    QCOMPARE(model.data(lang, Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

    QVERIFY(model.setData(editor, Qt::Checked, Qt::CheckStateRole));
    QVERIFY(model.setData(lang, Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(model.data(editor, Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(model.tickedNames(), (QStringList{QStringLiteral("LANG"), QStringLiteral("EDITOR")}));
    QVERIFY(model.setData(lang, Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(model.tickedNames(), QStringList{QStringLiteral("EDITOR")});
    const QList<QList<QVariant>> expected{
        {QStringLiteral("EDITOR"), true}, {QStringLiteral("LANG"), true}, {QStringLiteral("LANG"), false}};
    QCOMPARE(QList<QList<QVariant>>(ticks), expected);

    // Restored ticks: only names the list shows, and not announced as the user's.
    model.setTickedNames({QStringLiteral("HOME"), QStringLiteral("NOT_HERE")});
    QCOMPARE(model.tickedNames(), QStringList{QStringLiteral("HOME")});
    QCOMPARE(model.data(model.index(1), Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(model.data(editor, Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(ticks.count(), 3);
}

void tst_Dialogs::environmentModelRefusesOtherRoles()
{
    ZELListModel model({QStringLiteral("LANG")});
    QVERIFY(!model.setData(model.index(0), QStringLiteral("X"), Qt::EditRole));
    QCOMPARE(model.data(model.index(0), Qt::DisplayRole).toString(), QStringLiteral("LANG"));
    QVERIFY(!model.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(!model.data(QModelIndex(), Qt::CheckStateRole).isValid());
}

QTEST_MAIN(tst_Dialogs)
#include "tst_dialogs.moc"
