#pragma once

#include <QCryptographicHash>
#include <QSslCertificate>

class QTextStream;

/*
 * The accepted server certificates, kept in the settings file under [SSL] as the array
 * "AcceptedCertificates" of SHA-1 digests (40 lower-case hexadecimal characters). Entries are
 * only ever appended. The headless commands and the window's certificate dialog share it.
 */

// True when the certificate's digest is in the store.
bool isCertificateTrusted(const QSslCertificate &certificate);
// Appends the certificate's digest and writes the file at once; `stream` (may be null) gets a
// confirmation line.
void saveAcceptedCertificate(const QSslCertificate &certificate, QTextStream *stream);
// The digest text the store compares.
QString certificateDigestText(const QSslCertificate &certificate);
// The fingerprint as people compare it: upper-case hexadecimal bytes joined by ":", as
// `openssl x509 -fingerprint` writes it.
QString certificateFingerprint(const QSslCertificate &certificate, QCryptographicHash::Algorithm algorithm);
// The settings file that saveAcceptedCertificate() writes.
QString certificateStoreFile();
