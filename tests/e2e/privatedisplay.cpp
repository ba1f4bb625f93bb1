#include "privatedisplay.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>

PrivateDisplay::PrivateDisplay()
{
    QObject::connect(&m_grabber, &QProcess::finished, &m_grabber, [this] { grabStep(); });
    QObject::connect(&m_grabber, &QProcess::errorOccurred, &m_grabber, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            m_grabStage = 0;
    });
}

PrivateDisplay::~PrivateDisplay()
{
    if (m_grabber.state() != QProcess::NotRunning) {
        m_grabber.kill();
        m_grabber.waitForFinished(5000);
    }
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(10000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished(5000);
        }
    }
}

bool PrivateDisplay::start(const QSize &size)
{
    // -noreset: the server must keep its state when its last client leaves.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp"), QStringLiteral("-noreset"), QStringLiteral("-displayfd"),
                  QStringLiteral("1")});
    QByteArray out;
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && m_xvfb.state() != QProcess::NotRunning && !out.contains('\n')) {
        m_xvfb.waitForReadyRead(500);
        out += m_xvfb.readAllStandardOutput();
    }
    if (!out.contains('\n'))
        return false;
    m_display = QStringLiteral(":%1").arg(out.trimmed().toInt());
    return true;
}

QImage PrivateDisplay::grab()
{
    const QString xwdFile = m_dir.path() + QStringLiteral("/screen.xwd");
    const QString pngFile = m_dir.path() + QStringLiteral("/screen.png");
    QProcess xwd;
    xwd.start(QStringLiteral("xwd"),
              {QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-display"), m_display,
               QStringLiteral("-out"), xwdFile});
    if (!xwd.waitForFinished(30000) || xwd.exitCode() != 0)
        return QImage();
    QProcess convert;
    convert.start(QStringLiteral("convert"), {xwdFile, pngFile});
    if (!convert.waitForFinished(30000) || convert.exitCode() != 0)
        return QImage();
    return QImage(pngFile);
}

bool PrivateDisplay::shows(const QColor &colour, int minimum)
{
    if (m_grabStage == 0) {
        m_grabStage = 1;
        m_grabber.start(QStringLiteral("xwd"),
                        {QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-display"), m_display,
                         QStringLiteral("-out"), m_dir.path() + QStringLiteral("/async.xwd")});
    }
    return countColour(m_last, colour) >= minimum;
}

void PrivateDisplay::grabStep()
{
    if (m_grabStage == 1 && m_grabber.exitCode() == 0) {
        m_grabStage = 2;
        m_grabber.start(QStringLiteral("convert"),
                        {m_dir.path() + QStringLiteral("/async.xwd"), m_dir.path() + QStringLiteral("/async.png")});
        return;
    }
    if (m_grabStage == 2 && m_grabber.exitCode() == 0)
        m_last = QImage(m_dir.path() + QStringLiteral("/async.png"));
    m_grabStage = 0;
}

int countColour(const QImage &image, const QColor &colour, int tolerance)
{
    if (image.isNull())
        return 0;
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = line[x];
            if (qAbs(qRed(p) - colour.red()) <= tolerance && qAbs(qGreen(p) - colour.green()) <= tolerance
                && qAbs(qBlue(p) - colour.blue()) <= tolerance)
                ++count;
        }
    }
    return count;
}
