#include "widgetfrontend.h"

#include "clientlogging.h"
#include "nxerrordialog.h"
#include "windowstartup.h"

#include <QApplication>
#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QUrl>

QCoreApplication *WidgetFrontEnd::createApplication(int &argc, char **argv)
{
    // Nothing here draws with OpenGL (the chart paints with QPainter), yet the X platform's GLX set-up
    // loads the OpenGL driver for every window: on a software renderer that is Mesa with LLVM, tens of
    // megabytes and a slower first map. A user who sets the variable keeps the choice.
    const bool withoutOpenGl = !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    if (withoutOpenGl)
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    auto *application = new QApplication(argc, argv);
    if (withoutOpenGl) {
        // The X platform reads the variable when it is first asked about OpenGL, which would be the
        // first window: asking now settles it, and the display programs then start with the user's
        // environment.
        QOpenGLContext::supportsThreadedOpenGL();
        qunsetenv("QT_XCB_GL_INTEGRATION");
    }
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

QString WidgetFrontEnd::askPassword(const QString &user, const QString &host, quint16 port)
{
    bool accepted = false;
    const QString password = QInputDialog::getText(
        nullptr, QStringLiteral("ZEL Client"),
        QCoreApplication::translate("Startup",
                                    "A web link asks you to log in at %2:%3, which is not your saved server.\n"
                                    "Password for %1 at %2:%3")
            .arg(user, host, QString::number(port)),
        QLineEdit::Password, QString(), &accepted);
    return accepted ? password : QString();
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
