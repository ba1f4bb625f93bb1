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
 * is 0. When another certificate was accepted for that server, the dialog says so in its title
 * and text.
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
    Ui_SSLErrorDialog *ui;
    QPointer<ZELConnectionParameters> parameters;
};
