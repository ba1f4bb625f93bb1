#include "certificatestore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSettings>
#include <QTextStream>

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

bool isCertificateTrusted(const QSslCertificate &certificate)
{
    const QString digest = certificateDigestText(certificate);
    QSettings settings;
    settings.beginGroup(QStringLiteral("SSL"));
    const int size = settings.value(QStringLiteral("AcceptedCertificates/size"), 0).toInt();
    for (int n = 1; n <= size; ++n) {
        const QString stored = settings.value(QStringLiteral("AcceptedCertificates/%1/hash").arg(n)).toString();
        if (stored == digest) {
            settings.endGroup();
            return true;
        }
    }
    settings.endGroup();
    return false;
}

void saveAcceptedCertificate(const QSslCertificate &certificate, QTextStream *stream)
{
    const QString digest = certificateDigestText(certificate);
    QSettings settings;
    settings.beginGroup(QStringLiteral("SSL"));
    const int size = settings.value(QStringLiteral("AcceptedCertificates/size"), 0).toInt();
    const int entry = size + 1;
    settings.setValue(QStringLiteral("AcceptedCertificates/%1").arg(entry) + QStringLiteral("/hash"), digest);
    settings.setValue(QStringLiteral("AcceptedCertificates/size"), entry);
    settings.endGroup();
    settings.sync();
    // The file also holds trust decisions and may hold a password: the owner alone reads it.
    QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (stream)
        *stream << "Saved server certificate to .ini file under [SSL] AcceptedCertificates." << Qt::endl;
}
