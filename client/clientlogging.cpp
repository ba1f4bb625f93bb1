/*
 * Defines the program's two logging categories, whose names logging filter rules match.
 */
#include "clientlogging.h"

// Each macro defines the function that the header declares for its category.
Q_LOGGING_CATEGORY(lcClient, "zel.client")
Q_LOGGING_CATEGORY(lcGui, "zel.gui")
