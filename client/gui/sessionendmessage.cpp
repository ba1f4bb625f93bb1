/*
 * Turns the facts gathered at a session's end into the text shown to the user. Only Failed and
 * NetworkFailed outcomes produce a message; every other outcome returns an empty one, which
 * isEmpty() reports. A display program failure, an unknown machine or a lost connection gets a
 * plain sentence with the raw error kept in details, while other failures put the error's title
 * and text into the message itself.
 */
#include "sessionendmessage.h"

namespace {

QString connectionErrorTitle(ZELClient::ConnectionError code)
{
    // Titles are translated in the MainWindow context, so they share that context's translations.
    switch (code) {
    case ZELClient::NoError:
        return QCoreApplication::translate("MainWindow", "Bug: no error");
    case ZELClient::AuthenticationError:
        return QCoreApplication::translate("MainWindow", "Authentication error");
    case ZELClient::Timeout:
        return QCoreApplication::translate("MainWindow", "Timeout");
    case ZELClient::VMStartError:
        return QCoreApplication::translate("MainWindow", "Error when starting the VM");
    case ZELClient::ProtocolError:
        return QCoreApplication::translate("MainWindow", "Protocol error");
    case ZELClient::ServerBlocked:
        return QCoreApplication::translate("MainWindow", "Server blocked");
    case ZELClient::ServerError:
        return QCoreApplication::translate("MainWindow", "Server error");
    case ZELClient::XServerError:
        return QCoreApplication::translate("MainWindow", "X Server error");
    case ZELClient::BackendFailure:
        return QCoreApplication::translate("MainWindow", "Backend error");
    case ZELClient::InternalError:
        return QCoreApplication::translate("MainWindow", "Internal error");
    }
    // A code outside the listed cases yields an empty title, so the generic message then starts
    // with a newline before the error text.
    return QString();
}

} // namespace

SessionEndMessage SessionEndMessage::describe(const Facts &facts)
{
    SessionEndMessage message;
    // Sentences fall back to "the machine" when no name is known, so they read whole either way.
    const QString machine = facts.machineName.isEmpty() ? tr("the machine") : facts.machineName;
    switch (facts.outcome) {
    case ZELSession::Failed:
        // Checked before the HTTP status, so a display program failure wins even when a machine
        // was requested and the status is 404.
        if (facts.error == ZELClient::BackendFailure || facts.error == ZELClient::XServerError) {
            // The program's own words (exit code, its connection error) are for whoever looks closer.
            message.text = facts.desktopWasUp
                ? tr("The desktop of %1 closed unexpectedly: the display program stopped with an error.").arg(machine)
                : tr("The desktop of %1 could not be shown: the display program stopped with an error.").arg(machine);
            message.details = facts.errorText;
        } else if (facts.machineRequested && facts.httpStatus == 404) {
            message.text = tr("%1 is no longer available: the server does not know it any more.\n"
                              "Connect again to choose another machine.")
                               .arg(machine);
            message.details = facts.errorText;
        } else {
            message.text = connectionErrorTitle(facts.error) + QLatin1Char('\n') + facts.errorText;
        }
        break;
    case ZELSession::NetworkFailed:
        // The desktop having been up separates a lost connection from one that never formed; only
        // the latter names the address, e.g. host h and port 8443 give "at h:8443".
        if (facts.desktopWasUp) {
            message.text = tr("The connection to %1 was lost.").arg(machine);
            message.details = facts.errorText;
        } else {
            message.text = QCoreApplication::translate("MainWindow", "Failed to connect to ZEL at %1:%2\n%3")
                               .arg(facts.host)
                               .arg(facts.port)
                               .arg(facts.errorText);
        }
        break;
    // These ends produce no message: text stays empty and isEmpty() is true.
    case ZELSession::Finished:
    case ZELSession::Cancelled:
    case ZELSession::CertificateRefused:
    case ZELSession::NoOutcome:
        break;
    }
    return message;
}
