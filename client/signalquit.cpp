/*
 * Turns SIGINT, SIGTERM and SIGHUP into an orderly end of the Qt event loop through a self-pipe.
 * The constructor makes a non-blocking, close-on-exec pipe, installs onSignal and watches the read
 * end with a QSocketNotifier. onSignal only writes the signal number as one byte. readSignal then
 * runs in the event loop: it records the first number, puts the default actions back and exits
 * with 128 plus the number. The pipe and g_caught are process-wide, so one live object owns them,
 * and its destructor restores the defaults and closes both ends.
 */
#include "signalquit.h"

#include "clientlogging.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_pipe[2] = {-1, -1};
// Set only by readSignal in the event loop and stays 0 until a signal is handled, so caughtSignal
// tells a signal exit from a normal one.
volatile sig_atomic_t g_caught = 0;

// Async-signal-safe: write only.
void onSignal(int signal)
{
    // write may change errno under code the signal interrupted, so it is put back; O_NONBLOCK on
    // the pipe makes a full pipe fail the write instead of blocking inside the handler.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (g_pipe[1] >= 0)
        (void)!::write(g_pipe[1], &number, 1);
    errno = savedErrno;
}

} // namespace

SignalQuit::SignalQuit(QObject *parent)
    : QObject(parent)
{
    // A second object finds the read end already open and only warns, leaving the first object's
    // pipe and handlers as they are.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcClient) << "Signals end the program without tidying up: no pipe for them";
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalQuit::readSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        struct sigaction previous = {};
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

SignalQuit::~SignalQuit()
{
    restoreDefaults();
    delete m_notifier;
    m_notifier = nullptr;
    for (int &fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int SignalQuit::caughtSignal()
{
    return g_caught;
}

void SignalQuit::readSignal()
{
    unsigned char number = 0;
    if (::read(g_pipe[0], &number, 1) != 1)
        return;
    // A second signal that arrives before the defaults are back is read and dropped, so the first
    // one decides the exit status.
    if (g_caught != 0)
        return;
    g_caught = number;
    restoreDefaults();
    qCInfo(lcClient) << "Ending on signal" << int(number);
    // Example: SIGTERM (15) gives exit status 143.
    QCoreApplication::exit(128 + int(number));
}

void SignalQuit::restoreDefaults()
{
    for (const int signal : kSignals) {
        struct sigaction current = {};
        sigaction(signal, nullptr, &current);
        // Only handlers installed here are reset; an ignored signal or one another handler owns
        // keeps its action.
        if (current.sa_handler != onSignal)
            continue;
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
    }
}
