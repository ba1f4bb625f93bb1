#include "certificatestore.h"

#include "clientsettings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMultiHash>
#include <QSettings>
#include <QTextStream>

namespace {

const QString kGroup = ClientSettings::entry(ClientSettings::AcceptedCertificates).group;
const QString kArray = ClientSettings::entry(ClientSettings::AcceptedCertificates).name;
const QString kSize = kArray + QStringLiteral("/size");
// The broker port when the settings name none, as in the connection parameters.
constexpr quint16 kDefaultPort = 8443;

// Host names compare without regard to case, as DNS does.
QString normalizedHost(const QString &host)
{
    return host.trimmed().toLower();
}

QString entryKey(int entry, const char *name)
{
    return kArray + QStringLiteral("/%1/").arg(entry) + QLatin1String(name);
}

QString sha256Text(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

QString hexToFingerprint(const QString &hex)
{
    return QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toHex(':').toUpper());
}

// "host:port" → SHA-256 digests accepted for this run. Everything runs on the main thread.
QMultiHash<QString, QString> &acceptedForRun()
{
    static QMultiHash<QString, QString> accepted;
    return accepted;
}

QString serverKey(const QString &host, quint16 port)
{
    return normalizedHost(host) + QLatin1Char(':') + QString::number(port);
}

} // namespace

QString certificateDigestText(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex());
}

QString certificateFingerprint(const QSslCertificate &certificate, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(certificate.digest(algorithm).toHex(':').toUpper());
}

QString certificateStoreFile()
{
    return QSettings().fileName();
}

CertificateCheck checkCertificate(const QString &host, quint16 port, const QSslCertificate &certificate)
{
    CertificateCheck check;
    if (certificate.isNull())
        return check;
    const QString wantedHost = normalizedHost(host);
    const QString sha1 = certificateDigestText(certificate);
    const QString sha256 = sha256Text(certificate);
    if (!wantedHost.isEmpty() && acceptedForRun().contains(serverKey(host, port), sha256))
        return {CertificateTrust::Trusted, {}, {}};

    QSettings settings;
    // Entries of older builds name no server: they were accepted while this was the saved broker.
    const QString savedHost = normalizedHost(settings.value(QStringLiteral("Connection/host")).toString());
    const quint16 savedPort = settings.contains(QStringLiteral("Connection/port"))
        ? quint16(settings.value(QStringLiteral("Connection/port")).toUInt())
        : kDefaultPort;
    const bool savedBroker = !wantedHost.isEmpty() && wantedHost == savedHost && port == savedPort;

    settings.beginGroup(kGroup);
    const int size = settings.value(kSize, 0).toInt();
    for (int n = 1; n <= size; ++n) {
        const QString hash = settings.value(entryKey(n, "hash")).toString();
        const QString storedSha256 = settings.value(entryKey(n, "sha256")).toString();
        if (hash.isEmpty() && storedSha256.isEmpty())
            continue;
        const QString entryHost = normalizedHost(settings.value(entryKey(n, "host")).toString());
        if (entryHost.isEmpty()) {
            if (!savedBroker)
                continue;
        } else if (entryHost != wantedHost
                   || quint16(settings.value(entryKey(n, "port"), kDefaultPort).toUInt()) != port) {
            continue;
        }
        // The stronger digest decides where the entry has it.
        const bool match = storedSha256.isEmpty() ? hash == sha1 : storedSha256 == sha256;
        if (match) {
            check = {CertificateTrust::Trusted, {}, {}};
            break;
        }
        // An older entry only says that the certificate was fine for whatever the saved broker
        // was then; it is no evidence against another certificate.
        if (entryHost.isEmpty())
            continue;
        check.trust = CertificateTrust::Changed;
        if (storedSha256.isEmpty()) {
            check.acceptedFingerprint = hexToFingerprint(hash);
            check.acceptedAlgorithm = QStringLiteral("SHA-1");
        } else {
            check.acceptedFingerprint = hexToFingerprint(storedSha256);
            check.acceptedAlgorithm = QStringLiteral("SHA-256");
        }
    }
    settings.endGroup();
    return check;
}

bool isCertificateTrusted(const QString &host, quint16 port, const QSslCertificate &certificate)
{
    return checkCertificate(host, port, certificate).trust == CertificateTrust::Trusted;
}

void acceptCertificateForRun(const QString &host, quint16 port, const QSslCertificate &certificate)
{
    if (certificate.isNull() || normalizedHost(host).isEmpty())
        return;
    const QString key = serverKey(host, port);
    const QString sha256 = sha256Text(certificate);
    if (!acceptedForRun().contains(key, sha256))
        acceptedForRun().insert(key, sha256);
}

void forgetCertificatesAcceptedForRun()
{
    acceptedForRun().clear();
}

void saveAcceptedCertificate(const QString &host, quint16 port, const QSslCertificate &certificate, QTextStream *stream)
{
    QSettings settings;
    settings.beginGroup(kGroup);
    const int entry = settings.value(kSize, 0).toInt() + 1;
    // "hash" keeps its meaning, so that older builds still read the entry.
    settings.setValue(entryKey(entry, "hash"), certificateDigestText(certificate));
    settings.setValue(entryKey(entry, "sha256"), sha256Text(certificate));
    settings.setValue(entryKey(entry, "host"), normalizedHost(host));
    settings.setValue(entryKey(entry, "port"), port);
    settings.setValue(kSize, entry);
    settings.endGroup();
    settings.sync();
    // The file also holds trust decisions and may hold a password: the owner alone reads it.
    QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (stream)
        *stream << "Saved server certificate to .ini file under [SSL] AcceptedCertificates." << Qt::endl;
}
