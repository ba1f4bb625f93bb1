#include "passwordprompt.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What the signal handler needs to put the terminal back; set only while a question is open.
struct termios g_saved;
struct termios g_silent;
volatile sig_atomic_t g_restoreFd = -1;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];

// Longest answer kept; the rest of an over-long line is read and dropped.
constexpr int kMaximumLength = 4096;

void installHandlers();

// Async-signal-safe: only tcsetattr, sigaction and raise.
void onSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = g_restoreFd;
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &g_saved);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // The signal is blocked while its handler runs: unblock it so that the default action
    // (end or stop the program) happens at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    // Only a stop returns here, once the program is continued: the question is still open.
    if (fd >= 0 && g_restoreFd == fd) {
        tcsetattr(fd, TCSANOW, &g_silent);
        installHandlers();
    }
    errno = savedErrno;
}

void installHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
        struct sigaction previous = {};
        sigaction(kSignals[i], nullptr, &previous);
        // A signal the program was started to ignore stays ignored (nohup, a background job).
        if (previous.sa_handler == SIG_IGN)
            continue;
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

void restoreHandlers()
{
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
        struct sigaction current = {};
        sigaction(kSignals[i], nullptr, &current);
        if (current.sa_handler == onSignal)
            sigaction(kSignals[i], &g_previous[i], nullptr);
    }
}

void writeAll(int fd, const QByteArray &bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += n;
    }
}

} // namespace

bool PasswordPrompt::isInteractive()
{
    return isatty(STDIN_FILENO) == 1;
}

QString PasswordPrompt::ask(const QString &prompt)
{
    if (!isInteractive())
        return QString();
    const int in = STDIN_FILENO;
    // The prompt belongs on the terminal, not in an output that may be redirected to a file.
    const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const int out = tty >= 0 ? tty : STDERR_FILENO;

    struct termios saved;
    const bool haveTermios = tcgetattr(in, &saved) == 0;
    if (haveTermios) {
        g_saved = saved;
        g_silent = saved;
        g_silent.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
        g_silent.c_lflag |= ICANON;
        g_restoreFd = in;
        installHandlers();
        // Also drops what was typed ahead, before the question was asked.
        tcsetattr(in, TCSAFLUSH, &g_silent);
    }

    writeAll(out, prompt.toLocal8Bit());

    QByteArray line;
    bool complete = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(in, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n' || c == '\r') {
            complete = true;
            break;
        }
        if (line.size() < kMaximumLength)
            line.append(c);
    }

    if (haveTermios) {
        tcsetattr(in, TCSANOW, &saved);
        g_restoreFd = -1;
        restoreHandlers();
    }
    // The line end the user typed was not echoed.
    writeAll(out, QByteArrayLiteral("\n"));
    if (tty >= 0)
        ::close(tty);

    const QString password = complete ? QString::fromLocal8Bit(line) : QString();
    line.fill('\0');
    return password;
}
