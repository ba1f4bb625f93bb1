/*
 * Wraps an XvfbDisplay and one background xwd process. shows() starts a grab whenever none is
 * running and answers from the last decoded image. The finished handler replaces that image only
 * after a clean exit. forgetGrabs() and the destructor kill a running grab and wait for it.
 */
#include "privatedisplay.h"

PrivateDisplay::PrivateDisplay()
{
    m_grabber.setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(&m_grabber, &QProcess::finished, &m_grabber, [this](int exitCode, QProcess::ExitStatus status) {
        // A failed or killed grab leaves the previous image in place.
        if (status == QProcess::NormalExit && exitCode == 0)
            m_last = XvfbDisplay::decodeXwd(m_grabber.readAllStandardOutput());
    });
}

PrivateDisplay::~PrivateDisplay()
{
    if (m_grabber.state() != QProcess::NotRunning) {
        m_grabber.kill();
        m_grabber.waitForFinished(5000);
    }
}

void PrivateDisplay::forgetGrabs()
{
    if (m_grabber.state() != QProcess::NotRunning) {
        m_grabber.kill();
        m_grabber.waitForFinished(5000);
    }
    // Drops any output the killed grab left unread.
    m_grabber.readAllStandardOutput();
    m_last = ScreenImage();
}

bool PrivateDisplay::start(const QSize &size, bool authorized)
{
    m_xvfb = std::make_unique<XvfbDisplay>(false, size.width(), size.height());
    m_xvfb->setAuthorized(authorized);
    if (!m_xvfb->start(60000))
        return false;
    if (authorized) {
        // Only the grabber gets the cookie file; without it xwd could not connect while access
        // control is on.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XAUTHORITY"), m_xvfb->authorityFile());
        m_grabber.setProcessEnvironment(environment);
    }
    return true;
}

QString PrivateDisplay::authorityFile() const
{
    return m_xvfb ? m_xvfb->authorityFile() : QString();
}

QString PrivateDisplay::display() const
{
    return m_xvfb ? m_xvfb->name() : QString();
}

bool PrivateDisplay::shows(const QColor &colour, int minimum, int tolerance)
{
    if (m_xvfb && m_grabber.state() == QProcess::NotRunning)
        m_grabber.start(QStringLiteral("xwd"),
                        {QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-display"), display()});
    const quint32 rgb = ScreenImage::rgb(colour.red(), colour.green(), colour.blue());
    return m_last.count(rgb, tolerance) >= minimum;
}
