/*
 * Decides for a headless command whether a TLS connection with SSL errors goes on, and explains
 * the decision on an optional text stream. handleSslErrors asks checkCertificate about the
 * server's certificate for the client's host and port. It accepts when the parameter set's
 * switches say so or the certificate was accepted before; otherwise it refuses and ends the
 * caller's event loop. The helpers only format text: without a stream writeErrors writes nothing,
 * while writeChangedWarning still logs its warning.
 */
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

// Loud on purpose: this is what a man-in-the-middle looks like from here.
void writeChangedWarning(QTextStream *stream, const QString &host, quint16 port, const QSslCertificate &certificate,
                         const CertificateCheck &check)
{
    qCWarning(lcClient).noquote().nospace()
        << "The server certificate of " << host << " port " << port << " differs from the accepted one ("
        << check.acceptedAlgorithm << " " << check.acceptedFingerprint << ")";
    if (!stream)
        return;
    *stream << "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@" << Qt::endl
            << "@    WARNING: THE SERVER CERTIFICATE HAS CHANGED!        @" << Qt::endl
            << "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@" << Qt::endl
            << "The certificate presented by " << host << " port " << port
            << " is not the one accepted before for this server." << Qt::endl
            << "Someone could be intercepting the connection right now (a man-in-the-middle attack)," << Qt::endl
            << "or the server's certificate was replaced." << Qt::endl
            << "Accepted certificate " << check.acceptedAlgorithm << " fingerprint: " << check.acceptedFingerprint
            << Qt::endl
            << "Presented certificate SHA-256 fingerprint: "
            << certificateFingerprint(certificate, QCryptographicHash::Sha256) << Qt::endl;
}

} // namespace

void ZELAPI::handleSslErrors(ZELClient *client, QEventLoop *loop, QTextStream *stream, const QList<QSslError> &errors,
                             const QList<QSslCertificate> &certificateChain, bool &accept)
{
    // Without a client there are no parameters: host is empty, port is 0 and the switch branch
    // below cannot apply.
    ZELConnectionParameters *parameters = client ? client->parameters() : nullptr;
    // Trust belongs to the server connected to, and only its own certificate (the chain's first)
    // is checked or stored.
    const QString host = parameters ? parameters->host() : QString();
    const quint16 port = parameters ? parameters->port() : 0;
    // An empty chain gives a null certificate, for which nothing is saved and no fingerprint is
    // printed.
    const QSslCertificate certificate = certificateChain.value(0);
    const CertificateCheck check = checkCertificate(host, port, certificate);

    // The switches win over the stored decision, but a changed certificate is still announced
    // before it is accepted.
    if (parameters && (parameters->sslNoCertCheck() || parameters->sslSaveCert())) {
        if (check.trust == CertificateTrust::Changed)
            writeChangedWarning(stream, host, port, certificate, check);
        if (stream)
            *stream << "SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:" << Qt::endl;
        writeErrors(stream, errors);
        // Only --ssl-save-cert stores anything, and only a real certificate; --ssl-no-cert-check
        // alone accepts this connection once.
        if (parameters->sslSaveCert() && !certificate.isNull())
            saveAcceptedCertificate(host, port, certificate, stream);
        accept = true;
        return;
    }
    // A certificate accepted before goes through quietly, without listing the errors.
    if (check.trust == CertificateTrust::Trusted) {
        qCInfo(lcClient) << "SSL certificate is trusted (previously accepted). Continuing connection.";
        accept = true;
        return;
    }
    // A changed certificate is refused here; the advice names --ssl-save-cert for the exact host
    // and port.
    if (check.trust == CertificateTrust::Changed) {
        writeChangedWarning(stream, host, port, certificate, check);
        if (stream)
            *stream << "Connection aborted. Only if the server's administrator confirms the new fingerprint, run "
                       "again with --ssl-save-cert to accept it for "
                    << host << " port " << port << "." << Qt::endl;
    } else if (stream) {
        *stream << "SSL certificate verification failed:" << Qt::endl;
        writeErrors(stream, errors);
        // What a person needs to decide: the fingerprints to compare with the broker's
        // administrator, and where accepting the certificate would be recorded.
        if (!certificate.isNull()) {
            *stream << "Server certificate SHA-256 fingerprint: "
                    << certificateFingerprint(certificate, QCryptographicHash::Sha256) << Qt::endl
                    << "Server certificate SHA-1 fingerprint: "
                    << certificateFingerprint(certificate, QCryptographicHash::Sha1) << Qt::endl;
        }
        *stream << "Connection aborted due to SSL errors. To ignore SSL errors, use --ssl-no-cert-check or "
                   "--ssl-save-cert."
                << Qt::endl;
        if (!certificate.isNull())
            *stream << "--ssl-save-cert would save this certificate as accepted in " << certificateStoreFile() << "."
                    << Qt::endl;
    }
    // The loop is quit only on refusal. The quit is queued, so it takes effect after this handler
    // has returned and the event loop runs again.
    accept = false;
    if (loop)
        QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}
