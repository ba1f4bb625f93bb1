#pragma once

#include "commandlineparser.h"

#include <QStringList>
#include <QTranslator>

class NXErrorCommandData;
class QCoreApplication;
class ZELConnectionParameters;

/*
 * The command-line step of the start-up. It installs the user's translation before the parser
 * exists, so that the option descriptions and the help text, which the parser builds with tr(),
 * come out in the user's language; Qt's own translation goes with it. The translators stay installed
 * as long as the step lives.
 */
class CommandLineStep
{
public:
    explicit CommandLineStep(QCoreApplication &application);
    CommandLineStep(const CommandLineStep &) = delete;
    CommandLineStep &operator=(const CommandLineStep &) = delete;

    // Installs the translation (a warning in the log when there is none), then parses the argument
    // list (program name first) into the parameter set, the NX dialog request and the misc
    // parameters. Returns the command code.
    int handleCommandLine(const QStringList &arguments, ZELConnectionParameters *parameters, NXErrorCommandData &nxData,
                          CommandLineParser::MiscParameters &misc);

    // The parser of the process, built by handleCommandLine().
    CommandLineParser &parser() const;

private:
    QCoreApplication &m_application;
    QTranslator m_translator;
    QTranslator m_qtTranslator;
};
