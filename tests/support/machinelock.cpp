#include "machinelock.h"

MachineLock::MachineLock(const QString &name)
    : m_file(QStringLiteral("/tmp/zel-tests-%1.lock").arg(name))
{
    // Only a dead owner makes the lock stale, however long a run holds it.
    m_file.setStaleLockTime(0);
}

MachineLock::~MachineLock()
{
    if (m_file.isLocked())
        m_file.unlock();
}

bool MachineLock::lock(int timeoutMs)
{
    return m_file.tryLock(timeoutMs);
}
