#pragma once

#include "guifrontend.h"

// The front end of the GUI library: Qt Widgets for the window, the NX dialog and the questions.
class WidgetFrontEnd : public GuiFrontEnd
{
public:
    QCoreApplication *createApplication(int &argc, char **argv) override;
    int askForXQuartz() override;
    QString askPassword(const QString &user, const QString &host, quint16 port) override;
    [[noreturn]] void handleNxError(const NXErrorCommandData &data) override;
    int runMainWindow(ZELConnectionParameters *parameters, const CommandLineParser::MiscParameters &misc) override;
};
