#include "nxerrordialog.h"

#include "clientlogging.h"

#include <QCoreApplication>
#include <QPushButton>

#include <csignal>
#include <cstdlib>
#include <sys/types.h>

QMessageBox::StandardButton showNxDialog(const NXErrorCommandData &data,
                                         QMap<QMessageBox::StandardButton, Action> &actions)
{
    qCInfo(lcClient).noquote().nospace() << "Showing message of type " << data.type << " with title " << data.caption
                                         << ", content " << data.message;
    QMessageBox box;
    box.setText(data.message);
    box.setWindowTitle(data.caption);

    switch (data.type) {
    case NXErrorCommandData::Error:
        box.setStandardButtons(QMessageBox::Ok);
        box.setIcon(QMessageBox::Warning);
        actions.insert(QMessageBox::Ok, Terminate);
        break;
    case NXErrorCommandData::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setIcon(QMessageBox::Question);
        actions.insert(QMessageBox::Yes, Terminate);
        break;
    case NXErrorCommandData::YesNoSuspend:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.addButton(QCoreApplication::translate("NXErrorDialog", "Suspend"), QMessageBox::ApplyRole);
        box.setIcon(QMessageBox::Question);
        actions.insert(QMessageBox::Yes, Terminate);
        // The added button is no standard button: the modal run reports it as NoButton.
        actions.insert(QMessageBox::NoButton, Suspend);
        break;
    case NXErrorCommandData::Panic:
        box.setStandardButtons(QMessageBox::Ok);
        box.setIcon(QMessageBox::Critical);
        actions.insert(QMessageBox::Ok, Terminate);
        break;
    case NXErrorCommandData::Pulldown:
    case NXErrorCommandData::Quit:
        box.setStandardButtons(QMessageBox::Ok);
        box.setIcon(QMessageBox::Question);
        actions.insert(QMessageBox::Ok, Terminate);
        break;
    default: // "ok" or none
        box.setStandardButtons(QMessageBox::Ok);
        box.setIcon(QMessageBox::Information);
        actions.insert(QMessageBox::Ok, Terminate);
        break;
    }

    const auto selection = QMessageBox::StandardButton(box.exec());
    qCDebug(lcClient) << "Selection made: " << selection;

    if (actions.contains(selection)) {
        const Action action = actions.value(selection);
        qCDebug(lcClient) << "Will execute action" << action << "on PID" << data.parent;
        // A negative id would name a whole process group.
        if (data.parent <= 0) {
            qCWarning(lcClient) << "Can't execute action without a PID";
        } else if (action == Suspend) {
            qCInfo(lcClient) << "Sending SIGHUP to " << data.parent;
            ::kill(pid_t(data.parent), SIGHUP);
        } else if (action == Terminate) {
            qCInfo(lcClient) << "Sending SIGTERM to " << data.parent;
            ::kill(pid_t(data.parent), SIGTERM);
        } else {
            qCWarning(lcClient) << "No action to perform";
        }
    }
    return selection;
}

void handleNxError(const NXErrorCommandData &data, QMap<QMessageBox::StandardButton, Action> &actions)
{
    showNxDialog(data, actions);
    qCDebug(lcClient) << "Exit: NX message done";
    std::exit(0);
}
