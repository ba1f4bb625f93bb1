/*
 * Defines the library's logging categories that the header declares.
 */
#include "zellogging.h"

Q_LOGGING_CATEGORY(lcParams, "zel.params")
Q_LOGGING_CATEGORY(lcBroker, "zel.broker")
Q_LOGGING_CATEGORY(lcBackend, "zel.backend")
Q_LOGGING_CATEGORY(lcSlave, "zel.slave")
Q_LOGGING_CATEGORY(lcAudio, "zel.audio")
