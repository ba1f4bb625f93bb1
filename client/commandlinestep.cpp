#include "commandlinestep.h"

#include "clientlogging.h"
#include "translationloader.h"

#include <QCoreApplication>
#include <QLocale>

CommandLineStep::CommandLineStep(QCoreApplication &application)
    : m_application(application)
{ }

int CommandLineStep::handleCommandLine(const QStringList &arguments, ZELConnectionParameters *parameters,
                                       NXErrorCommandData &nxData, CommandLineParser::MiscParameters &misc)
{
    if (!TranslationLoader::loadTranslations(m_translator, m_application))
        qCWarning(lcClient).noquote() << "Failed to load translation for" << QLocale().name();

    CommandLineParser &commandLine = parser();
    commandLine.setArguments(arguments);
    return commandLine.parse(parameters, nxData, misc);
}

CommandLineParser &CommandLineStep::parser() const
{
    return CommandLineParser::getInstance();
}
