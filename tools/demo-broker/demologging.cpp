/*
 * Defines the lcDemo logging category, named "zel.demo" for Qt logging rules, that the machine
 * session logs through.
 */
#include "demologging.h"

Q_LOGGING_CATEGORY(lcDemo, "zel.demo")
