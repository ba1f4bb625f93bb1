/*
 * Builds the certificate dialog and fills it from a TLS failure. displayErrors() first tries to
 * answer without the user: the parameter set's skip or save flag, or a certificate already trusted
 * for its host and port, set result 1 or 2 at once and finish the dialog on the next event loop
 * turn. Otherwise it fills the summary through showCertificate(), turns the dialog into a change
 * warning through showChange() when a different certificate was accepted before, and lists each
 * chain certificate with its errors in a tree. The three slots end the dialog with 0, 1 or 2
 * through done().
 */
#include "sslerrordialog.h"

#include "certificatestore.h"
#include "clientlogging.h"
#include "parameters/zelconnectionparameters.h"
#include "ui_sslerrordialog.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QHash>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

namespace {

// "CN=…, O=…, …" from the parts a person recognises, most specific first.
QString distinguishedName(const QSslCertificate &certificate, bool issuer)
{
    // The fixed order puts the common name first; an attribute with several values gives one entry
    // per value and absent ones add nothing, so a certificate with none of these fields yields an
    // empty string.
    static const QList<QPair<QSslCertificate::SubjectInfo, const char *>> parts{
        {QSslCertificate::CommonName, "CN"},          {QSslCertificate::OrganizationalUnitName, "OU"},
        {QSslCertificate::Organization, "O"},         {QSslCertificate::LocalityName, "L"},
        {QSslCertificate::StateOrProvinceName, "ST"}, {QSslCertificate::CountryName, "C"}};
    QStringList shown;
    for (const auto &part : parts) {
        const QStringList values = issuer ? certificate.issuerInfo(part.first) : certificate.subjectInfo(part.first);
        for (const QString &value : values)
            shown << QLatin1String(part.second) + QLatin1Char('=') + value;
    }
    return shown.join(QStringLiteral(", "));
}

} // namespace

SSLErrorDialog::SSLErrorDialog(QWidget *parent, ZELConnectionParameters *parameters)
    : QDialog(parent)
    , ui(new Ui_SSLErrorDialog)
    , parameters(parameters)
{
    ui->setupUi(this);
    // The designer's Ok, Save and Cancel buttons are renamed below and each connected to the slot
    // that ends the dialog with its own result.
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

    ui->errorDescription->setPlainText(
        tr("The server's identity could not be confirmed. Someone may be reading or changing the connection.\n"
           "Accept the certificate only if you know that it belongs to this server, for instance when your "
           "administrator gave you its fingerprint (see Details). Otherwise cancel."));
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Fixed-width fonts keep the hex fingerprints in columns for comparing digit by digit.
    for (QLabel *fingerprint : {ui->sha256Value, ui->sha1Value, ui->acceptedValue})
        fingerprint->setFont(fixed);
    // Text and problem list keep a few lines each, so that the certificate's facts always show.
    const int line = fontMetrics().lineSpacing();
    // Heights are counted in lines of the dialog's font: a spacing of 16 pixels bounds the
    // description to 64 to 112 pixels.
    ui->errorDescription->setMinimumHeight(4 * line);
    ui->errorDescription->setMaximumHeight(7 * line);
    ui->errorTree->setMaximumHeight(7 * line);
    // The change banner and the accepted-fingerprint row stay hidden unless showChange() reveals
    // them.
    ui->changeBanner->hide();
    ui->acceptedLabel->hide();
    ui->acceptedValue->hide();
}

SSLErrorDialog::~SSLErrorDialog()
{
    delete ui;
}

void SSLErrorDialog::displayErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &chain)
{
    if (parameters) {
        if (parameters->sslNoCertCheck()) {
            // The result is set before the deferred slot runs, so a caller reading result() right
            // after displayErrors sees a non-zero answer and does not run the dialog; the
            // zero-delay timer then ends it through done().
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
    // Without a parameter set the host is empty and the port 0.
    const QString host = parameters ? parameters->host() : QString();
    const quint16 port = parameters ? parameters->port() : 0;
    const CertificateCheck check = checkCertificate(host, port, server);
    // A certificate trusted before answers like the skip flag, with result 1; every other verdict
    // reaches the dialog.
    if (check.trust == CertificateTrust::Trusted) {
        setResult(1);
        QTimer::singleShot(0, this, &SSLErrorDialog::accept_ssl);
        return;
    }
    showCertificate(server, host, port);
    if (check.trust == CertificateTrust::Changed)
        showChange(server, host, port, check.acceptedAlgorithm, check.acceptedFingerprint);

    ui->errorTree->clear();
    // Items are keyed by each certificate's MD5 digest so each error below can be attached to the
    // certificate it names.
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
        // Each pass overwrites the text view, so it ends showing the last certificate of the
        // chain.
        ui->certDescription->setPlainText(certificate.toText());
    }
    for (const QSslError &error : errors) {
        // An error whose certificate's digest matches no chain entry finds no item and is skipped
        // rather than shown.
        QTreeWidgetItem *parentItem = items.value(error.certificate().digest(QCryptographicHash::Md5));
        if (!parentItem)
            continue;
        auto *child = new QTreeWidgetItem(parentItem);
        // Every per-certificate error is labelled Medium; only the change notice added below is
        // High.
        child->setText(0, tr("Medium"));
        child->setText(1, error.errorString());
        parentItem->setExpanded(true);
    }
    // The notice goes first under the first top-level item, which is chain entry 0, the
    // certificate checked above; the count check covers an empty chain.
    if (check.trust == CertificateTrust::Changed && ui->errorTree->topLevelItemCount() > 0) {
        auto *child = new QTreeWidgetItem;
        child->setText(0, tr("High"));
        child->setText(1, tr("Another certificate was accepted before for this server"));
        ui->errorTree->topLevelItem(0)->insertChild(0, child);
    }
    // Room for what it shows, whatever size the caller gave it.
    resize(size().expandedTo(sizeHint()));
}

void SSLErrorDialog::showCertificate(const QSslCertificate &server, const QString &host, quint16 port)
{
    // The server line stays blank when no host is known; host h and port 8443 read "h port 8443".
    ui->serverValue->setText(host.isEmpty() ? QString() : tr("%1 port %2").arg(host).arg(port));
    ui->subjectValue->setText(distinguishedName(server, false));
    ui->issuerValue->setText(distinguishedName(server, true));
    QStringList names;
    const auto alternatives = server.subjectAlternativeNames();
    // The alternative names come keyed by type; only the values are joined, so names and addresses
    // of every type appear together.
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        names << it.value();
    ui->namesValue->setText(names.join(QStringLiteral(", ")));
    ui->namesLabel->setVisible(!names.isEmpty());
    ui->namesValue->setVisible(!names.isEmpty());

    const QLocale locale;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString from = locale.toString(server.effectiveDate().toLocalTime(), QLocale::LongFormat);
    QString until = locale.toString(server.expiryDate().toLocalTime(), QLocale::LongFormat);
    // The null check keeps an empty certificate from being marked not yet valid or expired.
    if (!server.isNull() && server.effectiveDate() > now)
        from += QLatin1Char(' ') + tr("(not valid yet)");
    if (!server.isNull() && server.expiryDate() < now)
        until += QLatin1Char(' ') + tr("(expired)");
    ui->validFromValue->setText(from);
    ui->validUntilValue->setText(until);
    ui->sha256Value->setText(certificateFingerprint(server, QCryptographicHash::Sha256));
    ui->sha1Value->setText(certificateFingerprint(server, QCryptographicHash::Sha1));
}

void SSLErrorDialog::showChange(const QSslCertificate &server, const QString &host, quint16 port,
                                const QString &acceptedAlgorithm, const QString &acceptedFingerprint)
{
    setWindowTitle(tr("Warning: the server's certificate has changed"));
    setWindowIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    ui->changeIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    // Both parts are HTML-escaped before going into the rich-text label, so a host containing
    // markup shows as plain text.
    ui->changeText->setText(QStringLiteral("<b>%1</b><br>%2")
                                .arg(tr("The server's certificate has changed!").toHtmlEscaped(),
                                     tr("This is not the certificate you accepted before for %1 port %2.")
                                         .arg(host)
                                         .arg(port)
                                         .toHtmlEscaped()));
    // Loud: white on red, whatever the desktop's colours.
    QPalette loud = ui->changeBanner->palette();
    loud.setColor(QPalette::Window, QColor(0xb7, 0x1c, 0x1c));
    loud.setColor(QPalette::WindowText, Qt::white);
    ui->changeBanner->setPalette(loud);
    ui->changeBanner->show();
    ui->acceptedLabel->setText(tr("Accepted before (%1):").arg(acceptedAlgorithm));
    ui->acceptedValue->setText(acceptedFingerprint);
    ui->acceptedLabel->show();
    ui->acceptedValue->show();
    // The SHA-256 row is relabelled so the accepted and presented fingerprints read as a pair.
    ui->sha256Label->setText(tr("Presented now (SHA-256):"));
    // The three-argument arg() fills %3, %4 and %5 in one pass, so text put in for one of them is
    // not scanned for the next.
    ui->errorDescription->setPlainText(
        tr("%1 port %2 presents another certificate than the one you accepted before for this server. Someone "
           "may be intercepting the connection (a man-in-the-middle attack), or the server's certificate was "
           "replaced.\n"
           "Accepted certificate %3 fingerprint: %4\n"
           "Presented certificate SHA-256 fingerprint: %5\n"
           "Accept only if your administrator confirms the new fingerprint. Otherwise cancel.")
            .arg(host)
            .arg(port)
            .arg(acceptedAlgorithm, acceptedFingerprint, certificateFingerprint(server, QCryptographicHash::Sha256)));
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
    // Result 2 tells the caller to store the certificate; this dialog stores nothing itself.
    done(2);
}

void SSLErrorDialog::reject_ssl()
{
    qCDebug(lcGui) << "(reject_ssl) Reject settings certificate";
    // Zero is also what QDialog's own reject() gives, so Cancel, Escape and closing the window
    // look alike to the caller.
    done(0);
}
