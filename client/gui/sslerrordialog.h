#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>

class Ui_SSLErrorDialog;
class ZELConnectionParameters;

/*
 * Shows the TLS errors of the broker connection with the certificate chain and asks what to do.
 * The answer is the dialog's result: 0 reject, 1 accept for this connection, 2 accept and store
 * the server's certificate as trusted for its host and port (the caller stores it).
 * displayErrors() answers by itself, without the dialog being shown, when the parameter set asks
 * to skip the check or to store the certificate, or when the server's certificate was accepted
 * before for the parameter set's host and port; the caller runs the dialog only while the result
 * is 0. Its first tab shows what a person compares: the server, subject, issuer, validity and the
 * SHA-256 and SHA-1 fingerprints. When another certificate was accepted for that server, the dialog
 * turns into a warning of its own: its title, a red banner, and the accepted and the presented
 * fingerprints side by side.
 */
class SSLErrorDialog : public QDialog
{
    Q_OBJECT
public:
    SSLErrorDialog(QWidget *parent, ZELConnectionParameters *parameters);
    ~SSLErrorDialog() override;

    void displayErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &chain);

public slots:
    void accept_ssl();
    void accept_save_ssl();
    void reject_ssl();

private:
    void showCertificate(const QSslCertificate &server, const QString &host, quint16 port);
    void showChange(const QSslCertificate &server, const QString &host, quint16 port, const QString &acceptedAlgorithm,
                    const QString &acceptedFingerprint);

    Ui_SSLErrorDialog *ui;
    QPointer<ZELConnectionParameters> parameters;
};
