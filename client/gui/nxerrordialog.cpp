#include "nxerrordialog.h"

#include "clientlogging.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

namespace {

// How often a shown dialog looks whether the process that asked for it still exists.
constexpr int parentWatchIntervalMs = 250;

// A process that has ended, or ended and waits to be reaped, asks nothing any more.
bool processGone(int pid)
{
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false; // no /proc: kill() has the last word
    // "pid (command) state ...": the command may hold blanks and parentheses, the state follows the last ')'.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close >= 0 && line.size() > close + 2 && (line.at(close + 2) == 'Z' || line.at(close + 2) == 'X');
}

// A platform without a screen (offscreen, minimal) would run the box invisibly until the end of time.
QString missingScreenReason()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return QStringLiteral("the Qt platform '%1' has no screen").arg(platform);
    if (!QGuiApplication::primaryScreen())
        return QStringLiteral("no screen is available");
    return QString();
}

} // namespace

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

    // Nobody is left to answer to once the asking process has gone: the box closes by itself.
    bool parentGone = false;
    QTimer parentWatch;
    if (data.parent > 0) {
        QObject::connect(&parentWatch, &QTimer::timeout, &box, [&]() {
            if (!processGone(data.parent))
                return;
            parentGone = true;
            parentWatch.stop();
            qCInfo(lcClient) << "The process" << data.parent << "that asked for the message has ended, closing it";
            box.done(QMessageBox::Cancel);
        });
        parentWatch.start(parentWatchIntervalMs);
    }

    const auto selection = QMessageBox::StandardButton(box.exec());
    parentWatch.stop();
    qCDebug(lcClient) << "Selection made: " << selection;

    if (!parentGone && actions.contains(selection)) {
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
    const QString noScreen = missingScreenReason();
    if (!noScreen.isEmpty()) {
        qCWarning(lcClient).noquote() << "Cannot show the NX message:" << noScreen;
        QTextStream(stderr)
            << QCoreApplication::translate("Startup", "ZEL_Client: cannot show the NX message: %1.").arg(noScreen)
            << '\n';
        std::exit(1);
    }
    if (data.parent > 0 && processGone(data.parent)) {
        qCInfo(lcClient) << "The process" << data.parent << "that asked for the message has ended, not showing it";
        qCDebug(lcClient) << "Exit: NX message done";
        std::exit(0);
    }
    showNxDialog(data, actions);
    qCDebug(lcClient) << "Exit: NX message done";
    std::exit(0);
}
