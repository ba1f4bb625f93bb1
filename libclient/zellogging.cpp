#include "zellogging.h"

Q_LOGGING_CATEGORY(ZEL_PARAMS, "zel.params")
Q_LOGGING_CATEGORY(ZEL_BROKER, "zel.broker")
Q_LOGGING_CATEGORY(ZEL_BACKEND, "zel.backend")
Q_LOGGING_CATEGORY(ZEL_SLAVE, "zel.slave")
Q_LOGGING_CATEGORY(ZEL_AUDIO, "zel.audio")
