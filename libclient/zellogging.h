#pragma once

#include "zelclient_export.h"

#include <QLoggingCategory>

// Logging categories of the library, one per subsystem ("zel.<subsystem>", named lc<Subsystem>).
// The program declares its own the same way.
ZELCLIENT_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcParams)
ZELCLIENT_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcBroker)
ZELCLIENT_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcBackend)
ZELCLIENT_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcSlave)
ZELCLIENT_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcAudio)
