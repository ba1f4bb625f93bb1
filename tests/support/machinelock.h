#pragma once

#include <QLockFile>
#include <QString>

/*
 * Serialises one part of the test runs on this machine, for tests that cannot choose their
 * resources themselves: the product's own fixed sequence of listener ports, for instance. Two
 * runs side by side then take turns there instead of blocking each other's ports. The lock lives
 * in /tmp (not in the test's own TMPDIR, which every run has for itself) and is released by the
 * destructor; a lock left by a crashed run is taken over.
 */
class MachineLock
{
public:
    explicit MachineLock(const QString &name);
    ~MachineLock();
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // Waits for the lock, at most `timeoutMs`; false when another run held it all that time.
    bool lock(int timeoutMs = 300000);

private:
    QLockFile m_file;
};
