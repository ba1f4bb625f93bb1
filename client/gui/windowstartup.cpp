#include "windowstartup.h"

#include "clientlogging.h"
#include "mainwindow.h"
#include "singleinstance.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTextStream>
#include <QTimer>

namespace {

constexpr int keychainWaitMs = 3000;

// A later start: the first copy comes to the front instead. Returns the exit status, or -1 when
// this run is the one copy after all (the lock holder was only a link start looking).
int handOverToFirstCopy(SingleInstance &instance)
{
    QTextStream err(stderr);
    const QByteArray answer = instance.ask("show");
    if (answer == SingleInstance::shownReply) {
        err << QCoreApplication::translate("Startup",
                                           "ZEL Client is already running: its window was brought to the front.")
            << '\n';
        qCInfo(lcClient) << "Exit: another copy is running; its window was brought to the front";
        return 0;
    }
    if (instance.claim() == SingleInstance::Role::Primary)
        return -1;
    err << QCoreApplication::translate("Startup", "ZEL Client is already running but does not answer.") << '\n';
    qCWarning(lcClient) << "Exit: another copy holds the lock but did not answer";
    return 1;
}

} // namespace

void setupAndShowMainWindow(MainWindow &window, ZELConnectionParameters *parameters,
                            const CommandLineParser::MiscParameters &misc)
{
    window.setConnectionParms(parameters);
    window.setMiscParameters(misc);
    window.show();
}

int runMainWindow(ZELConnectionParameters *parameters, const CommandLineParser::MiscParameters &misc)
{
    SingleInstance instance;
    if (instance.claim() == SingleInstance::Role::Secondary) {
        const int status = handOverToFirstCopy(instance);
        if (status >= 0) {
            delete parameters;
            return status;
        }
    }
    MainWindow window;
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &MainWindow::bringToFront);
    QObject::connect(&instance, &SingleInstance::linkRefused, &window, [&window](const QString &) {
        window.bringToFront();
        auto *box = new QMessageBox(
            QMessageBox::Information, QCoreApplication::translate("MainWindow", "ZEL"),
            QCoreApplication::translate("Startup",
                                        "A web link was opened while ZEL Client was running, and was not followed.\n"
                                        "Close ZEL Client, then open the link again."),
            QMessageBox::Ok, &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    setupAndShowMainWindow(window, parameters, misc);
    const int status = QApplication::exec();
    if (window.pendingKeychainJobs() > 0) {
        qCDebug(lcGui) << "Waiting for the keychain before ending";
        QEventLoop loop;
        QObject::connect(&window, &MainWindow::keychainIdle, &loop, &QEventLoop::quit);
        // Only jobs that need no question of the keyring run by themselves, and they take
        // milliseconds; one that waits for the keyring's question is not waited for.
        QTimer::singleShot(keychainWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    qCInfo(lcClient) << "Exit: main window closed";
    return status;
}
