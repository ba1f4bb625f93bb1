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
    void trustPerServer_data();
    void trustPerServer();
    void decision_data();
    void decision();

private:
    std::unique_ptr<TempHome> m_home;
    QSslCertificate m_certificate;
    QSslCertificate m_other; // another server's certificate
    QString m_digest;
};

namespace {

const QString kHost = QStringLiteral("broker.example");
constexpr quint16 kPort = 9443;

// An entry as an older build wrote it: the digest alone.
void addOlderEntry(const QString &digest)
{
    QSettings settings;
    const int entry = settings.value(QStringLiteral("SSL/AcceptedCertificates/size"), 0).toInt() + 1;
    settings.setValue(QStringLiteral("SSL/AcceptedCertificates/%1/hash").arg(entry), digest);
    settings.setValue(QStringLiteral("SSL/AcceptedCertificates/size"), entry);
}

QString fingerprintOf(const QSslCertificate &certificate, QCryptographicHash::Algorithm algorithm)
{
    const QByteArray hex = QCryptographicHash::hash(certificate.toDer(), algorithm).toHex().toUpper();
    QStringList bytes;
    for (int i = 0; i < hex.size(); i += 2)
        bytes << QString::fromLatin1(hex.mid(i, 2));
    return bytes.join(QLatin1Char(':'));
}

} // namespace

Q_DECLARE_METATYPE(CertificateTrust)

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
    TestBroker other;
    QVERIFY2(other.listen(TestBroker::CertificateKind::WrongHost), qPrintable(other.errorString()));
    m_other = other.certificate();
    QVERIFY(m_other != m_certificate);
}

void tst_CertificateStore::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

void tst_CertificateStore::twoSavesMakeTwoEntries()
{
    QVERIFY(!isCertificateTrusted(kHost, kPort, m_certificate));
    QString confirmation;
    QTextStream stream(&confirmation);
    saveAcceptedCertificate(kHost, kPort, m_certificate, &stream);
    saveAcceptedCertificate(kHost, kPort, m_certificate, nullptr);
    QCOMPARE(confirmation, QStringLiteral("Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"));
    QVERIFY(isCertificateTrusted(kHost, kPort, m_certificate));

    QFile file(m_home->settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[SSL]\n"), text.constData());
    QVERIFY2(text.contains("AcceptedCertificates\\1\\hash=" + m_digest.toLatin1() + '\n'), text.constData());
    QVERIFY2(text.contains("AcceptedCertificates\\2\\hash=" + m_digest.toLatin1() + '\n'), text.constData());
    QVERIFY2(text.contains("AcceptedCertificates\\size=2\n"), text.constData());
    // The server it was accepted for, and the digest that decides for it.
    const QByteArray sha256 = m_certificate.digest(QCryptographicHash::Sha256).toHex();
    for (const char *entry : {"1", "2"}) {
        const QByteArray prefix = QByteArray("AcceptedCertificates\\") + entry + '\\';
        QVERIFY2(text.contains(prefix + "host=broker.example\n"), text.constData());
        QVERIFY2(text.contains(prefix + "port=9443\n"), text.constData());
        QVERIFY2(text.contains(prefix + "sha256=" + sha256 + '\n'), text.constData());
    }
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
    QVERIFY(!isCertificateTrusted(kHost, kPort, m_certificate));
    saveAcceptedCertificate(kHost, kPort, m_certificate, nullptr);
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size")).toInt(), 4);
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/4/hash")).toString(), m_digest);
    QVERIFY(isCertificateTrusted(kHost, kPort, m_certificate));
}

void tst_CertificateStore::digestComparedCaseSensitively()
{
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Connection/host"), kHost);
        settings.setValue(QStringLiteral("Connection/port"), kPort);
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/size"), 1);
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/hash"), m_digest.toUpper());
    }
    QVERIFY(m_digest != m_digest.toUpper());
    QVERIFY(!isCertificateTrusted(kHost, kPort, m_certificate));
}

void tst_CertificateStore::fileReadableByOwnerOnly()
{
    saveAcceptedCertificate(kHost, kPort, m_certificate, nullptr);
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

void tst_CertificateStore::trustPerServer_data()
{
    // What the file holds, then what broker.example port 9443 is asked about the certificate.
    QTest::addColumn<QString>("savedBroker"); // [Connection] "host:port", "host" alone, or empty
    QTest::addColumn<QStringList>("accepted"); // "host:port" (this build), "older" (digest alone), "other@host:port"
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<CertificateTrust>("trust");

    const QString here = QStringLiteral("broker.example:9443");
    QTest::newRow("accepted for this server")
        << QString() << QStringList{here} << kHost << 9443 << CertificateTrust::Trusted;
    QTest::newRow("host name in other case") << QString() << QStringList{QStringLiteral("Broker.EXAMPLE:9443")} << kHost
                                             << 9443 << CertificateTrust::Trusted;
    QTest::newRow("same certificate, other host")
        << QString() << QStringList{here} << QStringLiteral("127.0.0.2") << 9443 << CertificateTrust::Unknown;
    QTest::newRow("same certificate, other port")
        << QString() << QStringList{here} << kHost << 9444 << CertificateTrust::Unknown;
    QTest::newRow("nothing accepted") << here << QStringList{} << kHost << 9443 << CertificateTrust::Unknown;
    QTest::newRow("older entry, saved broker")
        << here << QStringList{QStringLiteral("older")} << kHost << 9443 << CertificateTrust::Trusted;
    QTest::newRow("older entry, saved broker on the default port")
        << kHost << QStringList{QStringLiteral("older")} << kHost << 8443 << CertificateTrust::Trusted;
    QTest::newRow("older entry, other host than the saved broker")
        << here << QStringList{QStringLiteral("older")} << QStringLiteral("127.0.0.2") << 9443
        << CertificateTrust::Unknown;
    QTest::newRow("older entry, other port than the saved broker")
        << here << QStringList{QStringLiteral("older")} << kHost << 8443 << CertificateTrust::Unknown;
    QTest::newRow("older entry, no saved broker")
        << QString() << QStringList{QStringLiteral("older")} << kHost << 9443 << CertificateTrust::Unknown;
    QTest::newRow("changed certificate") << QString() << QStringList{QStringLiteral("other@") + here} << kHost << 9443
                                         << CertificateTrust::Changed;
    QTest::newRow("changed, other server's entries do not count")
        << QString() << QStringList{QStringLiteral("other@broker.example:9444"), QStringLiteral("other@x:9443")}
        << kHost << 9443 << CertificateTrust::Unknown;
    QTest::newRow("changed certificate accepted again")
        << QString() << QStringList{QStringLiteral("other@") + here, here} << kHost << 9443
        << CertificateTrust::Trusted;
    // An older entry says nothing about which certificate the saved broker had.
    QTest::newRow("older entry of another certificate")
        << here << QStringList{QStringLiteral("other@older")} << kHost << 9443 << CertificateTrust::Unknown;
}

void tst_CertificateStore::trustPerServer()
{
    QFETCH(QString, savedBroker);
    QFETCH(QStringList, accepted);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(CertificateTrust, trust);

    if (!savedBroker.isEmpty()) {
        QSettings settings;
        settings.setValue(QStringLiteral("Connection/host"), savedBroker.section(QLatin1Char(':'), 0, 0));
        if (savedBroker.contains(QLatin1Char(':')))
            settings.setValue(QStringLiteral("Connection/port"), savedBroker.section(QLatin1Char(':'), 1));
    }
    for (QString entry : accepted) {
        QSslCertificate certificate = m_certificate;
        if (entry.startsWith(QLatin1String("other@"))) {
            certificate = m_other;
            entry.remove(0, 6);
        }
        if (entry == QLatin1String("older"))
            addOlderEntry(certificateDigestText(certificate));
        else
            saveAcceptedCertificate(entry.section(QLatin1Char(':'), 0, 0),
                                    quint16(entry.section(QLatin1Char(':'), 1).toUInt()), certificate, nullptr);
    }

    const CertificateCheck check = checkCertificate(host, quint16(port), m_certificate);
    QCOMPARE(check.trust, trust);
    QCOMPARE(isCertificateTrusted(host, quint16(port), m_certificate), trust == CertificateTrust::Trusted);
    if (trust == CertificateTrust::Changed) {
        QCOMPARE(check.acceptedAlgorithm, QStringLiteral("SHA-256"));
        QCOMPARE(check.acceptedFingerprint, fingerprintOf(m_other, QCryptographicHash::Sha256));
    }
}

void tst_CertificateStore::decision_data()
{
    // The command connects to broker.example port 9443.
    QTest::addColumn<QString>("option"); // "", "ssl_no_cert_check" or "ssl_save_cert"
    QTest::addColumn<QString>("accepted"); // "", "this server", "other port", "other certificate"
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("stored"); // trusted for this server afterwards

    const QString errors =
        QStringLiteral("  The certificate is self-signed, and untrusted\n"
                       "  The host name did not match any of the valid hosts for this certificate\n");
    const QString autoAccept =
        QStringLiteral("SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:\n") + errors;
    const QString saved = QStringLiteral("Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n");
    QTest::newRow("save") << "ssl_save_cert"
                          << "" << true << autoAccept + saved << true;
    QTest::newRow("no check") << "ssl_no_cert_check"
                              << "" << true << autoAccept << false;
    QTest::newRow("trusted") << ""
                             << "this server" << true << "" << true;
    // Fingerprints as openssl writes them: upper-case hex bytes of the DER form's hash, joined by ":".
    const QString unknown = "SSL certificate verification failed:\n" + errors
        + "Server certificate SHA-256 fingerprint: " + fingerprintOf(m_certificate, QCryptographicHash::Sha256)
        + "\nServer certificate SHA-1 fingerprint: " + fingerprintOf(m_certificate, QCryptographicHash::Sha1)
        + "\nConnection aborted due to SSL errors. To ignore SSL errors, use --ssl-no-cert-check or "
          "--ssl-save-cert.\n--ssl-save-cert would save this certificate as accepted in "
        + m_home->settingsFile() + ".\n";
    QTest::newRow("unknown") << ""
                             << "" << false << unknown << false;
    QTest::newRow("trusted on another port only") << ""
                                                  << "other port" << false << unknown << false;

    const QString warning =
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
        "@    WARNING: THE SERVER CERTIFICATE HAS CHANGED!        @\n"
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
        "The certificate presented by broker.example port 9443 is not the one accepted before for this server.\n"
        "Someone could be intercepting the connection right now (a man-in-the-middle attack),\n"
        "or the server's certificate was replaced.\n"
        "Accepted certificate SHA-256 fingerprint: "
        + fingerprintOf(m_other, QCryptographicHash::Sha256) + "\nPresented certificate SHA-256 fingerprint: "
        + fingerprintOf(m_certificate, QCryptographicHash::Sha256) + "\n";
    QTest::newRow("changed") << ""
                             << "other certificate" << false
                             << warning
            + "Connection aborted. Only if the server's administrator confirms the new fingerprint, run again with "
              "--ssl-save-cert to accept it for broker.example port 9443.\n"
                             << false;
    QTest::newRow("changed, saved on request") << "ssl_save_cert"
                                               << "other certificate" << true << warning + autoAccept + saved << true;
}

void tst_CertificateStore::decision()
{
    QFETCH(QString, option);
    QFETCH(QString, accepted);
    QFETCH(bool, accept);
    QFETCH(QString, text);
    QFETCH(bool, stored);

    if (accepted == QLatin1String("this server"))
        saveAcceptedCertificate(kHost, kPort, m_certificate, nullptr);
    else if (accepted == QLatin1String("other port"))
        saveAcceptedCertificate(kHost, kPort + 1, m_certificate, nullptr);
    else if (accepted == QLatin1String("other certificate"))
        saveAcceptedCertificate(kHost, kPort, m_other, nullptr);
    ZELConnectionParameters parameters;
    parameters.setHost(kHost);
    parameters.setPort(kPort);
    if (!option.isEmpty())
        parameters.fromVariantMap({{option, true}});
    ZELClient client;
    client.setParameters(&parameters);
    QEventLoop loop;
    QString output;
    QTextStream stream(&output);
    const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate, m_certificate),
                                  QSslError(QSslError::HostNameMismatch, m_certificate)};
    bool answer = !accept;
    ZELAPI::handleSslErrors(&client, &loop, &stream, errors, {m_certificate}, answer);
    stream.flush();
    QCOMPARE(answer, accept);
    QCOMPARE(output, text);
    QCOMPARE(isCertificateTrusted(kHost, kPort, m_certificate), stored);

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
