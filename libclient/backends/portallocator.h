#pragma once

#include "zelclient_export.h"

#include <QtGlobal>

/*
 * Finds free TCP ports on the loopback interface. The port is closed again before it is
 * returned, so another process may take it in the meantime; callers must cope with that.
 */
class ZELCLIENT_EXPORT PortAllocator
{
public:
    // A port that the system handed out on 127.0.0.1 a moment ago, or 0 when nothing can bind.
    static quint16 findAvailablePort();
    // A port from [low, high] that could be bound, drawn in the fixed order of a default-seeded
    // generator; 0 when none of maxAttempts candidates could be bound.
    static quint16 findAvailablePort(quint16 low, quint16 high);

    // How many candidate ports a random search tries before it gives up.
    static constexpr int maxAttempts = 1000;
};
