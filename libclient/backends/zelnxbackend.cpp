/*
 * Runs nxproxy as the session program for NX machines and turns what it prints into the backend's
 * signals and failure reports. Start-up waits first on the untrusted X authority. XServerReady
 * asks for a cookie, and one of two slots then either opens the relay and continues the base
 * start-up, or falls back to trusted access or ends it. programArguments and adjustEnvironment
 * shape how nxproxy is launched. Its output then passes through logErrorLine, which holds back the
 * banner, and parseReportLine, which emits signals and gathers errors for exitIsFailure and
 * failureDescription. The trusted-X flag is one value shared by every instance in the process.
 */
#include "backends/zelnxbackend.h"

#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QRegularExpression>
#include <QTcpSocket>

namespace {

// Matching ignores case and surrounding spaces, so " Auxiliary X11" gives X11Aux. Any name not
// listed gives Unknown.
ZELBackend::NXChannel str_to_channel(const QString &name)
{
    const QString n = name.toLower().trimmed();
    if (n == QLatin1String("x11"))
        return ZELBackend::X11;
    if (n == QLatin1String("auxiliary x11"))
        return ZELBackend::X11Aux;
    if (n == QLatin1String("cups"))
        return ZELBackend::CUPS;
    if (n == QLatin1String("smb"))
        return ZELBackend::SMB;
    if (n == QLatin1String("http"))
        return ZELBackend::HTTP;
    if (n == QLatin1String("font"))
        return ZELBackend::Font;
    if (n == QLatin1String("file"))
        return ZELBackend::File;
    if (n == QLatin1String("slave"))
        return ZELBackend::Slave;
    return ZELBackend::Unknown;
}

void warnUnparsedPort(const QString &kind, const QString &line)
{
    qCWarning(lcBackend).noquote() << "Failed to parse port type: '" + kind + "'. Line was: " + line;
}

// nxproxy ends a link that brought nothing for this many seconds unless told otherwise.
constexpr int nxproxyNoDataLimitS = 120;

// How many of nxproxy's error lines a failure description carries.
constexpr int maxReportedErrors = 3;

// The program's setting that allows trusted access, named where the user is told what to change.
const char allowTrustedKey[] = "Sharing/allow_trusted_x";

// Read only by untrustedAuthorityFailed and written through setAllowTrustedX. It stays false until
// set.
bool trustedXAllowed = false;

} // namespace

ZELNXBackend::ZELNXBackend(QObject *parent)
    : ZELBackend(QStringLiteral("nxproxy"), QStringLiteral("NXproxy"), QStringLiteral("NX_CLIENT"), parent)
{
    // The authority answers through these signals, so start-up continues in whichever slot fires.
    connect(&m_authority, &UntrustedXAuthority::ready, this, &ZELNXBackend::untrustedAuthorityReady);
    connect(&m_authority, &UntrustedXAuthority::failed, this, &ZELNXBackend::untrustedAuthorityFailed);
}

const UntrustedXAuthority &ZELNXBackend::untrustedAuthority() const
{
    return m_authority;
}

void ZELNXBackend::setXauthBinary(const QString &path)
{
    m_authority.setXauthBinary(path);
}

void ZELNXBackend::setAllowTrustedX(bool allow)
{
    trustedXAllowed = allow;
}

bool ZELNXBackend::allowTrustedX()
{
    return trustedXAllowed;
}

void ZELNXBackend::XServerReady()
{
    // The machine is outside input: its X clients must not read or type into the user's other
    // windows, so they get an untrusted authorization before nxproxy starts.
    m_relay.close();
    // The base XServerReady is not called here, so nxproxy cannot start until one of the two slots
    // decides. Closing the relay first means a relay from an earlier start is never reused.
    m_authority.generate(launcher()->displayName());
}

void ZELNXBackend::untrustedAuthorityReady()
{
    if (state() != StartingProgram)
        return; // stopped meanwhile
    // A relay that cannot listen is handled like an authority failure, so the trusted-access
    // setting still decides the outcome.
    if (!m_relay.listen(launcher()->displayName(), m_authority.cookie())) {
        untrustedAuthorityFailed(QStringLiteral("no local display for the relay"));
        return;
    }
    ZELBackend::XServerReady();
}

void ZELNXBackend::untrustedAuthorityFailed(const QString &error)
{
    if (state() != StartingProgram)
        return; // stopped meanwhile
    // Clearing the authority drops the cookie, so no stale authority file is used.
    // adjustEnvironment sets XAUTHORITY only while the relay listens.
    m_authority.clear();
    qCCritical(lcBackend).noquote() << "The X display" << launcher()->displayName()
                                    << "cannot give the machine untrusted access (X SECURITY extension):" << error;
    if (trustedXAllowed) {
        qCWarning(lcBackend).noquote() << "The machine's X clients get trusted access to the display, as"
                                       << allowTrustedKey << "allows";
        ZELBackend::XServerReady();
        return;
    }
    // The message names the setting key, so the user learns exactly what to change.
    failAndEnd(XServerFailed,
               QStringLiteral("The local X display cannot give the machine untrusted access (%1); "
                              "set %2 to allow trusted access")
                   .arg(error, QLatin1String(allowTrustedKey)));
}

ZELConnectionParameters *ZELNXBackend::getParameters() const
{
    return parameters();
}

QString ZELNXBackend::nxproxyBinary()
{
    return programPath();
}

void ZELNXBackend::setNxproxyBinary(const QString &path)
{
    setProgramPath(path);
}

QStringList ZELNXBackend::programArguments()
{
    ZELConnectionParameters *params = parameters();
    if (!params) {
        // Nothing to read the session's options from: start with a set of defaults of our own.
        qCWarning(lcBackend) << "No connection parameters set, using the defaults";
        // The backend is the parent and so owns this set. After setParameters, parameters() and
        // getParameters() return it on later calls.
        params = new ZELConnectionParameters(this);
        setParameters(params);
    }

    qCInfo(lcBackend) << "Printing:" << (params->printing() ? "true" : "false");
    // The slave channel is always requested. cups and media are added only when those options are
    // on.
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("slave=%1").arg(slavePort())};
    if (params->printing())
        arguments << QStringLiteral("cups=%1").arg(cupsPort());
    if (params->audio())
        arguments << QStringLiteral("media=%1").arg(audioPort());
    // A lost link is rebuilt within the reconnect window (nxproxy is started again for the new
    // tunnel); nxproxy's own no-data limit must not end the desktop before the window does.
    if (params->reconnectWindow() > nxproxyNoDataLimitS)
        arguments << QStringLiteral("timeout=%1").arg(params->reconnectWindow());
    // The timeout option above is added only for windows over 120 seconds: 300 gives timeout=300,
    // while 90 gives nothing. Extra arguments split at every comma, so "a=1,b=2" becomes two
    // arguments and no single option can hold a comma.
    const QString extra = params->nxproxy_extra_args();
    if (!extra.isEmpty())
        arguments << extra.split(QLatin1Char(','));
    return arguments;
}

// The port given to nxproxy is the listener port shifted down by portOffset, computed in int.
QString ZELNXBackend::listenerAddress(quint16 port) const
{
    // The listener's literal address, as in the base.
    return QStringLiteral("127.0.0.1:%1").arg(int(port) - portOffset);
}

void ZELNXBackend::adjustEnvironment(QProcessEnvironment &environment)
{
    // nxproxy draws into the launcher's X server, whatever the user's own environment says;
    // through the relay when the machine's clients are untrusted. Its authority file holds only
    // the untrusted cookie: nxproxy never reads the user's own.
    if (m_relay.isListening()) {
        // The relay's display is paired with the file holding the untrusted cookie.
        environment.insert(QStringLiteral("DISPLAY"), m_relay.displayName());
        environment.insert(QStringLiteral("XAUTHORITY"), m_authority.file());
    } else {
        // This branch covers the trusted fallback. nxproxy connects straight to the launcher's
        // display, and XAUTHORITY is left as the environment has it.
        environment.insert(QStringLiteral("DISPLAY"), launcher()->displayName());
    }
}

void ZELNXBackend::stop()
{
    qCInfo(lcBackend) << "Stopping NXProxy";
    ZELBackend::stop();
    // The tunnel may be absent, so it is checked before it is aborted.
    if (tunnel())
        tunnel()->abort();
    launcher()->stop();
    m_relay.close();
    m_authority.clear();
}

void ZELNXBackend::programLaunched()
{
    // Clearing this per-launch state keeps the errors and banner of an earlier run out of a new
    // one. Opening the banner starts collecting lines for logErrorLine.
    m_errors.clear();
    m_banner.clear();
    m_bannerOpen = true;
}

void ZELNXBackend::parseReportLine(const QString &line)
{
    // The patterns are compiled once and shared by every call. For "Forwarding CUPS connections to
    // port 'tcp:h:631'", the channel is CUPS, the fields are tcp, h and 631, and the TCP signal is
    // emitted with port 631.
    static const QRegularExpression forwarding(
        QStringLiteral("Forwarding (.*?) connections to (port|display) '(.*?)'"));
    static const QRegularExpression listening(QStringLiteral("Listening to (.*?) connections on port '(.*?)'"));

    const QRegularExpressionMatch forwardMatch = forwarding.match(line);
    if (forwardMatch.hasMatch()) {
        const NXChannel channel = str_to_channel(forwardMatch.captured(1));
        const QStringList fields = forwardMatch.captured(3).split(QLatin1Char(':'));
        if (forwardMatch.captured(2) == QLatin1String("port")) {
            // fields.value(0) gives an empty string on an empty list. The size checks guard each
            // at().
            if (fields.value(0) == QLatin1String("tcp") && fields.size() >= 3) {
                qCInfo(lcBackend).noquote().nospace() << "Backend is forwarding " << channel << " connections to TCP "
                                                      << fields.at(1) << ":" << fields.at(2);
                // toUShort gives 0 for text that is not a number or exceeds 65535.
                emit forwardingRemoteConnectionsToTcpPort(channel, fields.at(1), fields.at(2).toUShort());
            } else if (fields.value(0) == QLatin1String("unix") && fields.size() >= 2) {
                qCInfo(lcBackend).noquote().nospace()
                    << "Backend is forwarding " << channel << " connections to UNIX socket " << fields.at(1);
                emit forwardingRemoteConnectionsToUnixSocket(channel, fields.at(1));
            } else {
                warnUnparsedPort(fields.value(0), line);
            }
        } else if (fields.size() >= 2) {
            qCInfo(lcBackend).noquote().nospace()
                << "Backend is forwarding " << channel << " connections to X11 display " << fields.at(0) << ":"
                << fields.at(1);
            // A display value such as 'h:0' splits into a host and the number 0. A number that
            // does not parse becomes 0.
            emit forwardingRemoteConnectionsToDisplay(channel, fields.at(0), fields.at(1).toUInt());
        } else {
            warnUnparsedPort(fields.value(0), line);
        }
    }

    // Each line is tested against both patterns and all the markers below, so one line can trigger
    // several of them.
    const QRegularExpressionMatch listenMatch = listening.match(line);
    if (listenMatch.hasMatch()) {
        const NXChannel channel = str_to_channel(listenMatch.captured(1));
        const QStringList fields = listenMatch.captured(2).split(QLatin1Char(':'));
        // A value of the form tcp:host:port needs three fields, and only the port is emitted.
        if (fields.value(0) == QLatin1String("tcp") && fields.size() >= 3) {
            qCInfo(lcBackend).noquote().nospace()
                << "Backend is forwarding " << channel << " connections to TCP port " << fields.at(2);
            emit listeningOnTcpPort(channel, fields.at(2).toUInt());
        } else if (fields.value(0) == QLatin1String("unix") && fields.size() >= 2) {
            qCInfo(lcBackend).noquote().nospace()
                << "Backend is forwarding " << channel << " connections to UNIX socket " << fields.at(1);
            emit listeningOnUnixSocket(channel, fields.at(1));
        } else {
            warnUnparsedPort(fields.value(0), line);
        }
    }

    // These are substring checks, so the markers may appear anywhere in the line.
    if (line.contains(QLatin1String("Established X server connection"))) {
        qCInfo(lcBackend) << "Backend has established the connection";
        emit connectionEstablished();
    }
    // nxproxy's own no-data limit ran out: the machine's side went silent, a network failure.
    if (line.contains(QLatin1String("No data received from remote proxy")))
        notePeerLost();
    if (line.contains(QLatin1String("Session: Session terminated"))) {
        qCInfo(lcBackend) << "Connection terminated";
        emit connectionTerminated();
    }

    static const QLatin1String errorPrefix("Error: ");
    // The text after the prefix is trimmed. Only the first three distinct errors are kept, in
    // order, so an error printed five times counts once.
    if (line.startsWith(errorPrefix)) {
        const QString error = line.mid(errorPrefix.size()).trimmed();
        if (m_errors.size() < maxReportedErrors && !m_errors.contains(error))
            m_errors << error;
    }
}

bool ZELNXBackend::exitIsFailure(int exitCode, QProcess::ExitStatus exitStatus) const
{
    // Any recorded error makes the exit a failure, even with status 0.
    return ZELBackend::exitIsFailure(exitCode, exitStatus) || !m_errors.isEmpty();
}

QString ZELNXBackend::failureDescription(int exitCode) const
{
    if (m_errors.isEmpty())
        return ZELBackend::failureDescription(exitCode);
    // Errors "A" and "B" with exit code 0 give "NX session failed: A B". Exit code 1 appends "
    // (exit code 1)".
    QString description = QStringLiteral("NX session failed: ") + m_errors.join(QLatin1Char(' '));
    if (exitCode != 0)
        description += QStringLiteral(" (exit code %1)").arg(exitCode);
    return description;
}

void ZELNXBackend::logErrorLine(const QString &line)
{
    // Report lines look like "Info: ...", "Session: ..."; the banner before them does not.
    static const QRegularExpression report(QStringLiteral("^[A-Z][A-Za-z]*: "));
    // "Session: Starting" matches the pattern, but a line whose first word is not followed by ": "
    // does not. Banner lines are kept trimmed, blank ones are dropped, and none reach the base
    // logger.
    if (m_bannerOpen && !report.match(line).hasMatch()) {
        if (!line.trimmed().isEmpty())
            m_banner << line.trimmed();
        return;
    }
    // Report lines seen before this one are logged while the banner stays open. "Info: Proxy
    // running" logs the banner first and closes it, so every later line goes to the base logger.
    if (m_bannerOpen && line.startsWith(QLatin1String("Info: Proxy running")))
        flushBanner();
    ZELBackend::logErrorLine(line);
}

void ZELNXBackend::programEnded()
{
    // Covers an nxproxy that ended before "Proxy running". A banner already flushed is empty and
    // logs nothing.
    flushBanner();
}

void ZELNXBackend::flushBanner()
{
    // The banner is closed even when empty, so later lines are no longer held back.
    m_bannerOpen = false;
    if (m_banner.isEmpty())
        return;
    qCInfo(lcBackend).noquote().nospace()
        << "NXproxy banner: " << m_banner.first() << " (" << m_banner.size() - 1 << " more lines not logged)";
    m_banner.clear();
}

QString ZELNXBackend::protocolName() const
{
    return QStringLiteral("NX");
}
