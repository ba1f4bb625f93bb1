#include "sslerrordialog.h"

#include "certificatestore.h"
#include "clientlogging.h"
#include "parameters/zelconnectionparameters.h"
#include "ui_sslerrordialog.h"

#include <QHash>
#include <QPushButton>
#include <QTimer>

SSLErrorDialog::SSLErrorDialog(QWidget *parent, ZELConnectionParameters *parameters)
    : QDialog(parent)
    , ui(new Ui_SSLErrorDialog)
    , parameters(parameters)
{
    ui->setupUi(this);
    QPushButton *once = ui->buttonBox->button(QDialogButtonBox::Ok);
    QPushButton *always = ui->buttonBox->button(QDialogButtonBox::Save);
    QPushButton *cancel = ui->buttonBox->button(QDialogButtonBox::Cancel);
    once->setText(tr("Accept &temporarily"));
    always->setText(tr("Accept &permanently"));
    cancel->setText(tr("Cancel"));
    // Return alone never trusts a server: the safe answer is the default.
    for (QPushButton *button : {once, always})
        button->setAutoDefault(false);
    cancel->setDefault(true);
    connect(once, &QPushButton::clicked, this, &SSLErrorDialog::accept_ssl);
    connect(always, &QPushButton::clicked, this, &SSLErrorDialog::accept_save_ssl);
    connect(cancel, &QPushButton::clicked, this, &SSLErrorDialog::reject_ssl);

    // The spare button has no action; it would only show as an empty box.
    ui->aceptar->hide();
    ui->errorDescription->setPlainText(
        tr("The server's identity could not be confirmed. Someone may be reading or changing the connection.\n"
           "Accept the certificate only if you know that it belongs to this server, for instance when your "
           "administrator gave you its fingerprint (see Details). Otherwise cancel."));
}

SSLErrorDialog::~SSLErrorDialog()
{
    delete ui;
}

void SSLErrorDialog::displayErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &chain)
{
    if (parameters) {
        if (parameters->sslNoCertCheck()) {
            setResult(1);
            QTimer::singleShot(0, this, &SSLErrorDialog::accept_ssl);
            return;
        }
        if (parameters->sslSaveCert()) {
            setResult(2);
            QTimer::singleShot(0, this, &SSLErrorDialog::accept_save_ssl);
            return;
        }
    }
    // The same decision as the headless commands: the server's own certificate, for the host and
    // port connected to.
    const QSslCertificate server = chain.value(0);
    const QString host = parameters ? parameters->host() : QString();
    const quint16 port = parameters ? parameters->port() : 0;
    const CertificateCheck check = checkCertificate(host, port, server);
    if (check.trust == CertificateTrust::Trusted) {
        setResult(1);
        QTimer::singleShot(0, this, &SSLErrorDialog::accept_ssl);
        return;
    }
    if (check.trust == CertificateTrust::Changed) {
        setWindowTitle(tr("Warning: the server's certificate has changed"));
        ui->errorDescription->setPlainText(
            tr("%1 port %2 presents another certificate than the one you accepted before for this server. Someone "
               "may be intercepting the connection (a man-in-the-middle attack), or the server's certificate was "
               "replaced.\n"
               "Accepted certificate %3 fingerprint: %4\n"
               "Presented certificate SHA-256 fingerprint: %5\n"
               "Accept only if your administrator confirms the new fingerprint. Otherwise cancel.")
                .arg(host)
                .arg(port)
                .arg(check.acceptedAlgorithm, check.acceptedFingerprint,
                     certificateFingerprint(server, QCryptographicHash::Sha256)));
    }

    ui->errorTree->clear();
    QHash<QByteArray, QTreeWidgetItem *> items;
    for (const QSslCertificate &certificate : chain) {
        auto *item = new QTreeWidgetItem(ui->errorTree);
        const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
        // A certificate without a common name is shown by its organisation, else by its digest.
        QString title = names.value(0);
        if (title.isEmpty())
            title = certificate.subjectInfo(QSslCertificate::Organization).value(0);
        if (title.isEmpty())
            title = QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex());
        item->setText(0, title);
        item->setExpanded(true);
        items.insert(certificate.digest(QCryptographicHash::Md5), item);
        ui->certDescription->setPlainText(certificate.toText());
    }
    for (const QSslError &error : errors) {
        QTreeWidgetItem *parentItem = items.value(error.certificate().digest(QCryptographicHash::Md5));
        if (!parentItem)
            continue;
        auto *child = new QTreeWidgetItem(parentItem);
        child->setText(0, tr("Medium"));
        child->setText(1, error.errorString());
        parentItem->setExpanded(true);
    }
}

void SSLErrorDialog::accept_ssl()
{
    qCDebug(lcGui) << "(accept_ssl) Accepting settings certificate once";
    // done() keeps the result for a dialog that was opened as well as for one that was executed.
    done(1);
}

void SSLErrorDialog::accept_save_ssl()
{
    qCDebug(lcGui) << "(accept_save_ssl) Saving settings certificate";
    done(2);
}

void SSLErrorDialog::reject_ssl()
{
    qCDebug(lcGui) << "(reject_ssl) Reject settings certificate";
    done(0);
}
