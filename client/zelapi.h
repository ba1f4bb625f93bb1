#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>

class QEventLoop;
class QTextStream;
class ZELClient;

/*
 * The certificate decision of the headless commands: accept when the parameter set asks for it
 * (--ssl-no-cert-check, or --ssl-save-cert which also stores the server's certificate for the
 * host and port connected to) or when the server's certificate was accepted before for that
 * host and port; otherwise list the errors with the advice, or warn loudly when another
 * certificate was accepted for that server, and end the command's event loop.
 */
namespace ZELAPI {
void handleSslErrors(ZELClient *client, QEventLoop *loop, QTextStream *stream, const QList<QSslError> &errors,
                     const QList<QSslCertificate> &certificateChain, bool &accept);
} // namespace ZELAPI
