#include "backends/zelxfreerdpbackend.h"

#include "parameters/usbdevice.h"
#include "zellogging.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSize>

namespace {

// The argument list as it may be logged: the password is replaced.
QString maskedArguments(const QStringList &arguments)
{
    QStringList masked;
    masked.reserve(arguments.size());
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("/p:")))
            masked << QStringLiteral("/p:********");
        else
            masked << argument;
    }
    return masked.join(QLatin1Char(' '));
}

QString hex4(int id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toLower();
}

// xfreerdp names keyboard layouts by their Windows identifiers; the parameter says "model/layout"
// with the X layout name. Layouts not listed here are left to the machine.
QString windowsKeyboardLayout(const QString &keyboard)
{
    static const QHash<QString, quint32> layouts{
        {QStringLiteral("us"), 0x0409}, {QStringLiteral("gb"), 0x0809}, {QStringLiteral("de"), 0x0407},
        {QStringLiteral("fr"), 0x040c}, {QStringLiteral("es"), 0x040a}, {QStringLiteral("it"), 0x0410},
        {QStringLiteral("pt"), 0x0816}, {QStringLiteral("br"), 0x0416}, {QStringLiteral("ch"), 0x0807},
        {QStringLiteral("be"), 0x080c}, {QStringLiteral("nl"), 0x0413}, {QStringLiteral("se"), 0x041d},
        {QStringLiteral("no"), 0x0414}, {QStringLiteral("dk"), 0x0406}, {QStringLiteral("fi"), 0x040b},
        {QStringLiteral("pl"), 0x0415}, {QStringLiteral("cz"), 0x0405}, {QStringLiteral("hu"), 0x040e},
        {QStringLiteral("ru"), 0x0419}, {QStringLiteral("jp"), 0x0411}, {QStringLiteral("latam"), 0x080a},
    };
    // "model/layout" as the window writes it; "layout/variant" is met as well.
    for (const QString &part : {keyboard.section(QLatin1Char('/'), -1), keyboard.section(QLatin1Char('/'), 0, 0)}) {
        const auto it = layouts.constFind(part.trimmed().toLower());
        if (it != layouts.cend())
            return QStringLiteral("0x%1").arg(*it, 8, 16, QLatin1Char('0'));
    }
    return QString();
}

} // namespace

QString connectionSpeedToXfreerdpNetwork(ZELConnectionParameters::ConnectionSpeed speed)
{
    switch (speed) {
    case ZELConnectionParameters::Modem:
    case ZELConnectionParameters::ISDN:
        return QStringLiteral("modem");
    case ZELConnectionParameters::ADSL:
        return QStringLiteral("broadband");
    case ZELConnectionParameters::WAN:
        return QStringLiteral("wan");
    case ZELConnectionParameters::LAN:
    case ZELConnectionParameters::Local:
        break;
    }
    return QStringLiteral("lan");
}

ZELXfreerdpBackend::ZELXfreerdpBackend(QObject *parent)
    : ZELBackend(QStringLiteral("xfreerdp"), QStringLiteral("Xfreerdp"), QStringLiteral("XFREERDP_CLIENT"), parent)
{
    // xfreerdp reports nothing when it has reached the machine; the machine's first answer
    // through the tunnel is the sign that the desktop is coming.
    connect(this, &ZELBackend::totalTrafficIncrement, this, [this](qint64 in, qint64) {
        if (in <= 0 || m_established)
            return;
        m_established = true;
        qCInfo(lcBackend) << "Backend has established the connection: the machine answered";
        emit connectionEstablished();
    });
}

QString ZELXfreerdpBackend::xfreerdpBinary()
{
    return programPath();
}

void ZELXfreerdpBackend::setXfreerdpBinary(const QString &path)
{
    setProgramPath(path);
}

QStringList ZELXfreerdpBackend::programArguments()
{
    qCInfo(lcBackend) << "Starting XServerReady";
    const ZELConnectionParameters *params = parameters();

    QStringList arguments{QStringLiteral("/cert:ignore")};
    const QString username = params ? params->username() : QString();
    arguments << QStringLiteral("/u:%1").arg(username.section(QLatin1Char('@'), 0, 0));
    // The password goes over standard input (programInput()): an argument would show it to
    // every user of the machine for as long as xfreerdp takes to scrub it.
    arguments << QStringLiteral("/from-stdin:force");

    const bool printing = params && params->printing();
    qCInfo(lcBackend) << "Printing:" << (printing ? "true" : "false");
    if (params && params->audio()) {
        qCInfo(lcBackend) << "Audio enabled";
        arguments << QStringLiteral("/audio");
    }
    if (params && params->microphone()) {
        qCInfo(lcBackend) << "Microphone enabled";
        arguments << QStringLiteral("/microphone");
    }
    const bool fullscreen = params && params->fullscreen();
    if (fullscreen) {
        qCInfo(lcBackend) << "Fullscreen enabled";
        // A machine whose desktop keeps its size fills the screen scaled rather than in a corner,
        // and the bar at the top leaves full screen (as Ctrl+Alt+Enter does).
        arguments << QStringLiteral("/f") << QStringLiteral("/smart-sizing")
                  << QStringLiteral("/floatbar:sticky:off,default:visible,show:fullscreen");
    } else if (params && params->toVariantMap().contains(QStringLiteral("geometry"))) {
        // A size chosen by the user; without one xfreerdp takes its own default.
        const QSize size = params->geometry();
        if (size.width() > 0 && size.height() > 0)
            arguments << QStringLiteral("/size:%1x%2").arg(size.width()).arg(size.height());
    }
    if (params) {
        const QString layout = windowsKeyboardLayout(params->keyboard());
        if (!layout.isEmpty())
            arguments << QStringLiteral("/kbd:%1").arg(layout);
    }
    if (!m_windowTitle.isEmpty())
        arguments << QStringLiteral("/t:%1").arg(m_windowTitle);
    qCInfo(lcBackend) << "Clipboard enabled";
    arguments << QStringLiteral("/clipboard");
    // xfreerdp takes scaling and resizing the remote desktop as exclusive choices.
    if (!fullscreen) {
        qCInfo(lcBackend) << "Using dynamic resolution";
        arguments << QStringLiteral("/dynamic-resolution");
    }
    if (printing) {
        qCInfo(lcBackend) << "Printing enabled";
        arguments << QStringLiteral("/printer");
    }

    const QString network = params ? connectionSpeedToXfreerdpNetwork(params->connectionSpeed()) : QString();
    qCInfo(lcBackend).noquote().nospace()
        << "Setting connection speed in xfreerdp from " << (params ? int(params->connectionSpeed()) : -1)
        << " to xfreerdp network type " << network;
    arguments << QStringLiteral("/network:%1").arg(network);
    if (reconnects()) {
        // A lost tunnel is rebuilt by the client; xfreerdp connects to the listener again and is
        // joined to the new one. Its attempts are about a second apart, the client's window bounds them.
        arguments << QStringLiteral("+auto-reconnect")
                  << QStringLiteral("/auto-reconnect-max-retries:%1").arg(params->reconnectWindow());
    }

    if (params) {
        const QStringList folders = params->sharedFolders();
        for (int i = 0; i < folders.size(); ++i) {
            const QString &folder = folders.at(i);
            // The base name stops at the first dot; a path ending in "/" has none.
            const QString base = QFileInfo(folder).baseName();
            const QString drive =
                base.isEmpty() ? QStringLiteral("shared%1").arg(i) : QStringLiteral("%1_%2").arg(base).arg(i);
            // xfreerdp shares the folder's real path: what a link inside it points to is the
            // folder the machine gets.
            const QString path = QFileInfo(folder).canonicalFilePath();
            if (path.isEmpty()) {
                refuseStart(QStringLiteral("Cannot share the folder %1: it does not exist").arg(folder));
                continue;
            }
            if (!QFileInfo(path).isDir()) {
                refuseStart(QStringLiteral("Cannot share the folder %1: it is not a folder").arg(folder));
                continue;
            }
            // xfreerdp splits the drive argument at every comma, quoted or not: the pieces would
            // become another drive name and path.
            if (path.contains(QLatin1Char(',')) || drive.contains(QLatin1Char(','))) {
                refuseStart(QStringLiteral("Cannot share the folder %1 over RDP: xfreerdp cannot take a folder "
                                           "whose path contains a comma")
                                .arg(folder));
                continue;
            }
            arguments << QStringLiteral("/drive:%1,%2").arg(drive, path);
        }
        // Saved devices stay home unless USB forwarding is on.
        if (params->usb_forwarding()) {
            const QList<USBDevice> devices = params->sharedUsbDevices();
            for (const USBDevice &device : devices)
                arguments << QStringLiteral("/usb:id,dev:%1:%2").arg(hex4(device.vendorId()), hex4(device.productId()));
        }
        const QString extra = params->xfreerdp_extra_args();
        if (!extra.isEmpty())
            arguments << extra.split(QLatin1Char(','));
    }

    return arguments;
}

QString ZELXfreerdpBackend::listenerAddress(quint16 port) const
{
    return QStringLiteral("/v:127.0.0.1:%1").arg(port);
}

QString ZELXfreerdpBackend::loggableArguments(const QStringList &arguments) const
{
    return maskedArguments(arguments);
}

QByteArray ZELXfreerdpBackend::programInput() const
{
    // With "/from-stdin:force" xfreerdp reads one line, the password, before it connects.
    const QString password = parameters() ? parameters()->password() : QString();
    if (password.contains(QLatin1Char('\n')))
        qCWarning(lcBackend) << "The password contains a line break: xfreerdp receives only its first line";
    return password.toLocal8Bit() + '\n';
}

void ZELXfreerdpBackend::programLaunched()
{
    m_connectError.clear();
    m_established = false;
}

bool ZELXfreerdpBackend::exitIsFailure(int exitCode, QProcess::ExitStatus exitStatus) const
{
    // 12 is one of the ways xfreerdp ends a session normally.
    return exitStatus != QProcess::NormalExit || (exitCode != 0 && exitCode != 12);
}

void ZELXfreerdpBackend::programEnded()
{
    emit connectionTerminated();
}

bool ZELXfreerdpBackend::reconnects() const
{
    return parameters() && parameters()->reconnectWindow() > 0;
}

bool ZELXfreerdpBackend::programOutlivesTunnel() const
{
    return reconnects();
}

void ZELXfreerdpBackend::stop()
{
    qCInfo(lcBackend) << "Stopping xfreerdp";
    ZELBackend::stop();
}

void ZELXfreerdpBackend::parseReportLine(const QString &line)
{
    static const QRegularExpression connectError(QStringLiteral("\\b(ERRCONNECT_[A-Z_]+)"));
    if (m_connectError.isEmpty()) {
        const QRegularExpressionMatch match = connectError.match(line);
        if (match.hasMatch())
            m_connectError = match.captured(1);
    }
}

QString ZELXfreerdpBackend::failureDescription(int exitCode) const
{
    QString description = ZELBackend::failureDescription(exitCode);
    if (!m_connectError.isEmpty())
        description += QStringLiteral(" (%1)").arg(m_connectError);
    // Every RDP server answers a client's first request; an NX machine, for one, closes instead.
    if (programAttached() && statistics().totalIn == 0)
        description += QStringLiteral(". The machine sent nothing back: check that it is an RDP machine.");
    return description;
}

void ZELXfreerdpBackend::setWindowTitle(const QString &title)
{
    // Outside input (the broker's machine name): one argument, without line or control characters.
    QString clean;
    for (const QChar c : title) {
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            clean += c;
    }
    m_windowTitle = clean.trimmed();
}

QString ZELXfreerdpBackend::windowTitle() const
{
    return m_windowTitle;
}

QString ZELXfreerdpBackend::protocolName() const
{
    return QStringLiteral("RDP");
}
