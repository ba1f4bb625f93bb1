/*
 * Creates an untrusted X authorization for one display. xauth writes it into a file inside a fresh
 * private directory, and the cookie is then read back out of that file. generate() starts the
 * process and a timer; processFinished() or processError() end the run with ready() or failed().
 * Each generate() first clears the previous run, so at most one tracked process and one directory
 * exist at a time. The directory and its file go away on clear(), on fail() or when this object is
 * destroyed, and cookie() holds data only after ready().
 */
#include "backends/untrustedxauthority.h"

#include "backends/pathtools.h"
#include "zellogging.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

constexpr int xauthTimeoutMs = 30000;

// Uses the per-user runtime directory when the platform reports one, otherwise the system
// temporary directory.
QString privateDirBase()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

} // namespace

UntrustedXAuthority::UntrustedXAuthority(QObject *parent)
    : QObject(parent)
    , m_xauth(PathTools::findBin(QStringLiteral("xauth"), {}))
{
    // Bounded: xauth waits for the server's answer, and a server that hangs must not hold the session.
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(xauthTimeoutMs);
    // The kill ends xauth as a crash, so processFinished() reports a failure with xauth's output
    // or its exit code.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        if (m_process)
            m_process->kill();
    });
}

UntrustedXAuthority::~UntrustedXAuthority()
{
    clear();
}

QString UntrustedXAuthority::xauthBinary() const
{
    return m_xauth;
}

void UntrustedXAuthority::setXauthBinary(const QString &path)
{
    m_xauth = path;
}

void UntrustedXAuthority::generate(const QString &display)
{
    // Starts from scratch: a pending run is abandoned and the earlier directory and cookie are
    // dropped, so even an early failure leaves nothing of the previous authorization.
    clear();
    m_display = display;
    if (m_xauth.isEmpty()) {
        fail(QStringLiteral("xauth not found"));
        return;
    }
    // QTemporaryDir replaces the XXXXXX with random characters and creates the directory.
    m_dir = std::make_unique<QTemporaryDir>(privateDirBase() + QStringLiteral("/zel-x-XXXXXX"));
    if (!m_dir->isValid()) {
        fail(QStringLiteral("Could not create a private directory: ") + m_dir->errorString());
        return;
    }
    // "timeout 0": the authorization lasts as long as the server, not only while it is in use.
    const QStringList arguments{QStringLiteral("-q"),
                                QStringLiteral("-f"),
                                file(),
                                QStringLiteral("generate"),
                                display,
                                QStringLiteral("."),
                                QStringLiteral("untrusted"),
                                QStringLiteral("timeout"),
                                QStringLiteral("0")};
    qCInfo(lcBackend).noquote() << "Generating an untrusted X authorization for display" << display;
    m_process = new QProcess(this);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &UntrustedXAuthority::processFinished);
    connect(m_process, &QProcess::errorOccurred, this, &UntrustedXAuthority::processError);
    // Merging the channels puts xauth's error messages into the output that processFinished()
    // turns into the failure text.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(m_xauth, arguments, QIODevice::ReadOnly);
    // The timer starts only after the start request, so it bounds the whole run of xauth.
    m_timeout.start();
}

void UntrustedXAuthority::clear()
{
    m_timeout.stop();
    if (m_process) {
        // Nothing of it is wanted any more; a process still running is killed and released once
        // it has ended, without waiting for it here.
        m_process->disconnect(this);
        if (m_process->state() == QProcess::NotRunning) {
            m_process->deleteLater();
        } else {
            connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), m_process,
                    &QObject::deleteLater);
            m_process->kill();
        }
        // The pointer is dropped at once, so the next generate() gets its own process, and the old
        // one can no longer reach this object's handlers.
        m_process = nullptr;
    }
    m_dir.reset();
    m_cookie.clear();
    m_ready = false;
}

bool UntrustedXAuthority::isReady() const
{
    return m_ready;
}

QString UntrustedXAuthority::file() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("Xauthority")) : QString();
}

QByteArray UntrustedXAuthority::cookie() const
{
    return m_cookie;
}

void UntrustedXAuthority::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    m_timeout.stop();
    // At most 300 characters of output, with whitespace collapsed, are kept, and they serve only
    // as the failure text.
    const QString output = QString::fromLocal8Bit(m_process->readAll()).simplified().left(300);
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        fail(output.isEmpty() ? QStringLiteral("xauth exited with code %1").arg(exitCode) : output);
        return;
    }
    QFile authority(file());
    // A file that cannot be opened yields empty contents, which magicCookie() turns into the "no
    // cookie" failure.
    const QByteArray contents = authority.open(QIODevice::ReadOnly) ? authority.readAll() : QByteArray();
    m_cookie = magicCookie(contents);
    if (m_cookie.isEmpty()) {
        fail(QStringLiteral("xauth wrote no cookie"));
        return;
    }
    m_ready = true;
    qCInfo(lcBackend).noquote() << "Untrusted X authorization for display" << m_display << "in" << file();
    emit ready();
}

void UntrustedXAuthority::processError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart)
        return; // the exit handling reports the rest
    m_timeout.stop();
    fail(QStringLiteral("xauth could not be started: ") + m_process->errorString());
}

void UntrustedXAuthority::fail(const QString &error)
{
    // Removes the private directory with whatever xauth wrote into it; the process object is left
    // for clear() to release.
    m_dir.reset();
    m_cookie.clear();
    m_ready = false;
    emit failed(error);
}

QByteArray UntrustedXAuthority::magicCookie(const QByteArray &authority)
{
    // Entries: family (2 bytes), then address, display number, name and data, each a 2-byte
    // big-endian length followed by that many bytes.
    int pos = 0;
    // Reads one length-prefixed field into out and advances pos; it returns false when the length,
    // or the bytes the length announces, run past the end.
    const auto field = [&](QByteArray &out) {
        if (pos + 2 > authority.size())
            return false;
        // The length is big-endian: bytes 00 12 give 18.
        const int length = qFromBigEndian<quint16>(authority.constData() + pos);
        pos += 2;
        if (pos + length > authority.size())
            return false;
        out = authority.mid(pos, length);
        pos += length;
        return true;
    };
    // Each pass reads one whole entry. A truncated entry makes the result empty, so no partial
    // cookie is returned.
    while (pos + 2 <= authority.size()) {
        // Skips the family, which is not needed to find the cookie.
        pos += 2;
        QByteArray address, number, name, data;
        if (!field(address) || !field(number) || !field(name) || !field(data))
            return {};
        // The first entry with this name and non-empty data is returned; entries for other names
        // are passed over.
        if (name == "MIT-MAGIC-COOKIE-1" && !data.isEmpty())
            return data;
    }
    return {};
}
