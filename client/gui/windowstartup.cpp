#include "windowstartup.h"

#include "clientlogging.h"
#include "mainwindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace {

constexpr int keychainWaitMs = 3000;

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
    MainWindow window;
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
