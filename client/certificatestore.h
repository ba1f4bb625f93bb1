#pragma once

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QString>

class QTextStream;

/*
 * The accepted server certificates, kept in the settings file under [SSL] as the array
 * "AcceptedCertificates". Like ssh's known_hosts, trust belongs to a host and port: an entry
 * holds the certificate's SHA-1 digest ("hash", 40 lower-case hexadecimal characters), its
 * SHA-256 digest ("sha256") and the "host" and "port" it was accepted for. Entries written by
 * older builds hold only "hash"; they count for the saved broker alone (the [Connection] host
 * and port of the same file) and only ever to trust, never as a changed certificate. Entries are only ever appended.
 * The headless commands and the window decide through checkCertificate() alike, on the server's own certificate.
 * A certificate accepted for this run only (acceptCertificateForRun()) is kept in memory, also per
 * host and port, and counts as trusted until the program ends.
 */

enum class CertificateTrust {
    Unknown, // nothing was accepted for this host and port
    Trusted, // this certificate was accepted for this host and port
    Changed, // another certificate was accepted for this host and port
};

struct CertificateCheck
{
    CertificateTrust trust = CertificateTrust::Unknown;
    // For Changed: the certificate accepted last for this host and port, as people compare it
    // (see certificateFingerprint()), and the digest's name ("SHA-256"; "SHA-1" for an entry
    // that kept no other digest).
    QString acceptedFingerprint;
    QString acceptedAlgorithm;
};

// What the store says about `certificate` presented by host:port.
CertificateCheck checkCertificate(const QString &host, quint16 port, const QSslCertificate &certificate);
// checkCertificate() says Trusted.
bool isCertificateTrusted(const QString &host, quint16 port, const QSslCertificate &certificate);
// Appends the certificate for host:port and writes the file at once; `stream` (may be null) gets
// a confirmation line.
void saveAcceptedCertificate(const QString &host, quint16 port, const QSslCertificate &certificate,
                             QTextStream *stream);
// Trusts the certificate for host:port until the program ends, without writing anything.
void acceptCertificateForRun(const QString &host, quint16 port, const QSslCertificate &certificate);
// Forgets what acceptCertificateForRun() trusted, as the end of the program does.
void forgetCertificatesAcceptedForRun();
// The SHA-1 digest text of the "hash" key.
QString certificateDigestText(const QSslCertificate &certificate);
// The fingerprint as people compare it: upper-case hexadecimal bytes joined by ":", as
// `openssl x509 -fingerprint` writes it.
QString certificateFingerprint(const QSslCertificate &certificate, QCryptographicHash::Algorithm algorithm);
// The settings file that saveAcceptedCertificate() writes.
QString certificateStoreFile();
