#include "commandlinestep.h"

#include "clientlogging.h"
#include "passwordprompt.h"
#include "translationloader.h"

#include <QCoreApplication>
#include <QLocale>

CommandLineStep::CommandLineStep(QCoreApplication &application)
    : m_application(application)
{ }

int CommandLineStep::handleCommandLine(const QStringList &arguments, ZELConnectionParameters *parameters,
                                       NXErrorCommandData &nxData, CommandLineParser::MiscParameters &misc)
{
    // Installed first, so that the program's own texts win where both translate the same source.
    TranslationLoader::loadQtTranslations(m_qtTranslator, m_application);
    if (!TranslationLoader::loadTranslations(m_translator, m_application))
        qCWarning(lcClient).noquote() << "Failed to load translation for" << QLocale().name();

    CommandLineParser &commandLine = parser();
    commandLine.setArguments(arguments);
    // A person at a terminal is asked for a missing password instead of being told to put it on
    // the command line, where every user of the machine can read it in the process list.
    if (PasswordPrompt::isInteractive())
        commandLine.setPasswordSource(&PasswordPrompt::ask);
    return commandLine.parse(parameters, nxData, misc);
}

CommandLineParser &CommandLineStep::parser() const
{
    return CommandLineParser::getInstance();
}
