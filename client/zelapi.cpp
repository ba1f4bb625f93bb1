#include "zelapi.h"

#include "certificatestore.h"
#include "clientlogging.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

#include <QEventLoop>
#include <QTextStream>

namespace {

void writeErrors(QTextStream *stream, const QList<QSslError> &errors)
{
    if (!stream)
        return;
    for (const QSslError &error : errors)
        *stream << "  " << error.errorString() << Qt::endl;
}

} // namespace

void ZELAPI::handleSslErrors(ZELClient *client, QEventLoop *loop, QTextStream *stream, const QList<QSslError> &errors,
                             const QList<QSslCertificate> &certificateChain, bool &accept)
{
    ZELConnectionParameters *parameters = client ? client->parameters() : nullptr;
    if (parameters && (parameters->sslNoCertCheck() || parameters->sslSaveCert())) {
        if (stream)
            *stream << "SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:" << Qt::endl;
        writeErrors(stream, errors);
        if (parameters->sslSaveCert() && !certificateChain.isEmpty())
            saveAcceptedCertificate(certificateChain.first(), stream);
        accept = true;
        return;
    }
    if (!certificateChain.isEmpty() && isCertificateTrusted(certificateChain.first())) {
        qCInfo(lcClient) << "SSL certificate is trusted (previously accepted). Continuing connection.";
        accept = true;
        return;
    }
    if (stream) {
        *stream << "SSL certificate verification failed:" << Qt::endl;
        writeErrors(stream, errors);
        // What a person needs to decide: the fingerprints to compare with the broker's
        // administrator, and where accepting the certificate would be recorded.
        if (!certificateChain.isEmpty()) {
            const QSslCertificate &certificate = certificateChain.first();
            *stream << "Server certificate SHA-256 fingerprint: "
                    << certificateFingerprint(certificate, QCryptographicHash::Sha256) << Qt::endl
                    << "Server certificate SHA-1 fingerprint: "
                    << certificateFingerprint(certificate, QCryptographicHash::Sha1) << Qt::endl;
        }
        *stream << "Connection aborted due to SSL errors. To ignore SSL errors, use --ssl-no-cert-check or "
                   "--ssl-save-cert."
                << Qt::endl;
        if (!certificateChain.isEmpty())
            *stream << "--ssl-save-cert would save this certificate as accepted in " << certificateStoreFile() << "."
                    << Qt::endl;
    }
    accept = false;
    if (loop)
        QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}
