// The store of accepted server certificates in the settings file and the headless commands'
// certificate decision.
#include "certificatestore.h"
#include "temphome.h"
#include "testbroker.h"
#include "zelapi.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <memory>

class tst_CertificateStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void twoSavesMakeTwoEntries();
    void sizeLargerThanEntriesDoesNotMatch();
    void digestComparedCaseSensitively();
    void fileReadableByOwnerOnly();
    void decision_data();
    void decision();

private:
    std::unique_ptr<TempHome> m_home;
    QSslCertificate m_certificate;
    QString m_digest;
};

void tst_CertificateStore::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    m_certificate = broker.certificate();
    m_digest = broker.certificateDigest();
    QCOMPARE(certificateDigestText(m_certificate), m_digest);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(m_digest).hasMatch());
}

void tst_CertificateStore::init()
{
    QSettings settings;
    settings.remove(QStringLiteral("SSL"));
    settings.sync();
}

void tst_CertificateStore::twoSavesMakeTwoEntries()
{
    QVERIFY(!isCertificateTrusted(m_certificate));
    QString confirmation;
    QTextStream stream(&confirmation);
    saveAcceptedCertificate(m_certificate, &stream);
    saveAcceptedCertificate(m_certificate, nullptr);
    QCOMPARE(confirmation, QStringLiteral("Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"));
    QVERIFY(isCertificateTrusted(m_certificate));

    QFile file(m_home->settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[SSL]\n"), text.constData());
    QVERIFY2(text.contains("AcceptedCertificates\\1\\hash=" + m_digest.toLatin1() + '\n'), text.constData());
    QVERIFY2(text.contains("AcceptedCertificates\\2\\hash=" + m_digest.toLatin1() + '\n'), text.constData());
    QVERIFY2(text.contains("AcceptedCertificates\\size=2\n"), text.constData());
}

void tst_CertificateStore::sizeLargerThanEntriesDoesNotMatch()
{
    {
        QSettings settings;
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/size"), 3);
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/hash"), QString(40, QLatin1Char('0')));
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/2/hash"), QString(40, QLatin1Char('1')));
        // the entry of the digest sits beyond the size and does not count
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/4/hash"), m_digest);
    }
    QVERIFY(!isCertificateTrusted(m_certificate));
    saveAcceptedCertificate(m_certificate, nullptr);
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size")).toInt(), 4);
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/4/hash")).toString(), m_digest);
    QVERIFY(isCertificateTrusted(m_certificate));
}

void tst_CertificateStore::digestComparedCaseSensitively()
{
    {
        QSettings settings;
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/size"), 1);
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/hash"), m_digest.toUpper());
    }
    QVERIFY(m_digest != m_digest.toUpper());
    QVERIFY(!isCertificateTrusted(m_certificate));
}

void tst_CertificateStore::fileReadableByOwnerOnly()
{
    saveAcceptedCertificate(m_certificate, nullptr);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QCOMPARE(QFileInfo(m_home->settingsFile()).permissions() & others, QFileDevice::Permissions());
    // A later write through the settings keeps the file private.
    {
        QSettings settings;
        settings.setValue(QStringLiteral("UI/probe"), 1);
    }
    QCOMPARE(QFileInfo(m_home->settingsFile()).permissions() & others, QFileDevice::Permissions());
}

void tst_CertificateStore::decision_data()
{
    QTest::addColumn<QString>("option"); // "", "ssl_no_cert_check" or "ssl_save_cert"
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("stored");

    const QString errors =
        QStringLiteral("  The certificate is self-signed, and untrusted\n"
                       "  The host name did not match any of the valid hosts for this certificate\n");
    QTest::newRow("save") << "ssl_save_cert" << false << true
                          << "SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:\n"
            + errors + "Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"
                          << true;
    QTest::newRow("no check") << "ssl_no_cert_check" << false << true
                              << "SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:\n"
            + errors << false;
    QTest::newRow("trusted") << "" << true << true << "" << true;
    // Fingerprints as openssl writes them: upper-case hex bytes of the DER form's hash, joined by ":".
    auto fingerprint = [this](QCryptographicHash::Algorithm algorithm) {
        const QByteArray hex = QCryptographicHash::hash(m_certificate.toDer(), algorithm).toHex().toUpper();
        QStringList bytes;
        for (int i = 0; i < hex.size(); i += 2)
            bytes << QString::fromLatin1(hex.mid(i, 2));
        return bytes.join(QLatin1Char(':'));
    };
    QTest::newRow("unknown") << "" << false << false
                             << "SSL certificate verification failed:\n" + errors
            + "Server certificate SHA-256 fingerprint: " + fingerprint(QCryptographicHash::Sha256)
            + "\nServer certificate SHA-1 fingerprint: " + fingerprint(QCryptographicHash::Sha1)
            + "\nConnection aborted due to SSL errors. To ignore SSL errors, use --ssl-no-cert-check or "
              "--ssl-save-cert.\n--ssl-save-cert would save this certificate as accepted in "
            + m_home->settingsFile() + ".\n"
                             << false;
}

void tst_CertificateStore::decision()
{
    QFETCH(QString, option);
    QFETCH(bool, trusted);
    QFETCH(bool, accept);
    QFETCH(QString, text);
    QFETCH(bool, stored);

    if (trusted)
        saveAcceptedCertificate(m_certificate, nullptr);
    ZELConnectionParameters parameters;
    if (!option.isEmpty())
        parameters.fromVariantMap({{option, true}});
    ZELClient client;
    client.setParameters(&parameters);
    QEventLoop loop;
    QString output;
    QTextStream stream(&output);
    const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate, m_certificate),
                                  QSslError(QSslError::HostNameMismatch, m_certificate)};
    bool accepted = !accept;
    ZELAPI::handleSslErrors(&client, &loop, &stream, errors, {m_certificate}, accepted);
    stream.flush();
    QCOMPARE(accepted, accept);
    QCOMPARE(output, text);
    QCOMPARE(isCertificateTrusted(m_certificate), stored);

    // A refusal ends the command's loop (queued); an acceptance leaves it running.
    bool timedOut = false;
    QTimer::singleShot(accept ? 200 : 30000, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    loop.exec();
    QCOMPARE(timedOut, accept);
}

QTEST_GUILESS_MAIN(tst_CertificateStore)
#include "tst_certificatestore.moc"
