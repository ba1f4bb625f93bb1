#include "windowstartup.h"

#include "clientlogging.h"
#include "mainwindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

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
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    qCInfo(lcClient) << "Exit: main window closed";
    return status;
}
