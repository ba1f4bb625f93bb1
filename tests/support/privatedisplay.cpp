#include "privatedisplay.h"

namespace {
// Lossy codecs on the way shift colours a little.
constexpr int colourTolerance = 24;
} // namespace

PrivateDisplay::PrivateDisplay()
{
    m_grabber.setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(&m_grabber, &QProcess::finished, &m_grabber, [this](int exitCode) {
        if (exitCode == 0)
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

bool PrivateDisplay::start(const QSize &size)
{
    m_xvfb = std::make_unique<XvfbDisplay>(false, size.width(), size.height());
    return m_xvfb->start(60000);
}

QString PrivateDisplay::display() const
{
    return m_xvfb ? m_xvfb->name() : QString();
}

bool PrivateDisplay::shows(const QColor &colour, int minimum)
{
    if (m_xvfb && m_grabber.state() == QProcess::NotRunning)
        m_grabber.start(QStringLiteral("xwd"),
                        {QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-display"), display()});
    const quint32 rgb = ScreenImage::rgb(colour.red(), colour.green(), colour.blue());
    return m_last.count(rgb, colourTolerance) >= minimum;
}
