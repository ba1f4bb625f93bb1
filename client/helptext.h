#pragma once

#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QString>

/*
 * The long help of the program: synopsis, description, where the settings and the log live,
 * examples, exit statuses, the option list that the command-line parser generates, the syntax of
 * every parameter in each source (from the parameter table) and the settings that only the INI file
 * holds. The prose goes through the translator under the context "HelpText".
 */
class HelpText
{
    Q_DECLARE_TR_FUNCTIONS(HelpText)

public:
    // generatedOptions: the parser's own option list.
    static QString text(const QString &generatedOptions);

    // A parameter's help text from the parameter table, in the user's language.
    static QString parameterDescription(const ZELConnectionParameters::ParameterMeta &meta);
};
