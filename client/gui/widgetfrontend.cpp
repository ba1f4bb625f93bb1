#include "widgetfrontend.h"

#include "clientlogging.h"
#include "nxerrordialog.h"
#include "windowstartup.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

QCoreApplication *WidgetFrontEnd::createApplication(int &argc, char **argv)
{
    auto *application = new QApplication(argc, argv);
    Q_INIT_RESOURCE(images);
    return application;
}

int WidgetFrontEnd::askForXQuartz()
{
    const QMessageBox::StandardButton button = QMessageBox::warning(
        nullptr, QStringLiteral("ZEL Client"),
        QCoreApplication::translate("Startup",
                                    "ZEL Client requires XQuartz for its functionality.\nClick Ok to go to "
                                    "the XQuartz website to download it."),
        QMessageBox::Ok | QMessageBox::Cancel);
    qCInfo(lcClient) << "Selection made: " << button;
    if (button != QMessageBox::Ok)
        return 1;
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://www.xquartz.org/")));
    return 0;
}

void WidgetFrontEnd::handleNxError(const NXErrorCommandData &data)
{
    QMap<QMessageBox::StandardButton, Action> actions;
    ::handleNxError(data, actions);
}

int WidgetFrontEnd::runMainWindow(ZELConnectionParameters *parameters, const CommandLineParser::MiscParameters &misc)
{
    return ::runMainWindow(parameters, misc);
}
