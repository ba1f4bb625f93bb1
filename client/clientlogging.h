#pragma once

#include <QLoggingCategory>

// Logging categories of the program: start-up, parameter sources and commands (zel.client), and the
// window with its dialogs (zel.gui).
Q_DECLARE_LOGGING_CATEGORY(lcClient)
Q_DECLARE_LOGGING_CATEGORY(lcGui)
