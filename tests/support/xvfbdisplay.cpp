/*
 * Runs a private Xvfb server for a test and reads its screen back. start builds Xvfb's arguments,
 * and when access control is on it first writes a random cookie into a server authority file. It
 * then launches Xvfb and reads the display number that Xvfb prints on standard output, and only
 * after that writes the client authority file, whose entry must name that number. name, tcpName
 * and tcpPort are all derived from the number, so they mean nothing until start has succeeded.
 * grab runs xwd against the display, and decodeXwd turns the dump into 0xffRRGGBB pixels.
 */
#include "xvfbdisplay.h"

#include "endprocess.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QtEndian>

int ScreenImage::count(quint32 colour, int tolerance) const
{
    // Compares one 8-bit channel selected by shift. With colour 0xff102030 and tolerance 2, the
    // pixel 0xff11201f matches, since the channels differ by 1, 0 and 1; the alpha byte at shift
    // 24 is never compared.
    auto near = [tolerance](quint32 a, quint32 b, int shift) {
        return qAbs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) <= tolerance;
    };
    int n = 0;
    for (quint32 p : pixels) {
        if (near(p, colour, 16) && near(p, colour, 8) && near(p, colour, 0))
            ++n;
    }
    return n;
}

XvfbDisplay::XvfbDisplay(bool listenTcp, int width, int height)
    : m_listenTcp(listenTcp)
    , m_width(width)
    , m_height(height)
{ }

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

namespace {

// Output is forwarded to the test's own channels. Success needs a normal exit with code 0 within
// 30 s; a missing xauth binary never finishes, so it counts as failure.
bool runXauth(const QStringList &arguments)
{
    QProcess xauth;
    xauth.setProcessChannelMode(QProcess::ForwardedChannels);
    xauth.start(QStringLiteral("xauth"), QStringList{QStringLiteral("-q")} + arguments);
    return xauth.waitForFinished(30000) && xauth.exitStatus() == QProcess::NormalExit && xauth.exitCode() == 0;
}

} // namespace

void XvfbDisplay::setAuthorized(bool authorized)
{
    m_authorized = authorized;
}

void XvfbDisplay::setExtraArguments(const QStringList &arguments)
{
    m_extraArguments = arguments;
}

QString XvfbDisplay::authorityFile() const
{
    // Empty until an authorized start has created the temporary folder.
    return m_authDir ? m_authDir->filePath(QStringLiteral("client")) : QString();
}

bool XvfbDisplay::start(int timeoutMs)
{
    // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
    QStringList arguments{QStringLiteral("-displayfd"),
                          QStringLiteral("1"),
                          QStringLiteral("-screen"),
                          QStringLiteral("0"),
                          QStringLiteral("%1x%2x24").arg(m_width).arg(m_height),
                          QStringLiteral("-noreset")};
    if (m_authorized) {
        // The server loads every cookie of its -auth file, whatever display the entry names; the
        // client's file gets the same cookie for the number the server picks.
        m_authDir = std::make_unique<QTemporaryDir>();
        // Sixteen random bytes give a 32-character hex cookie. The same cookie goes into the
        // server's file now and into the client's file once the display number is known.
        quint32 random[4];
        QRandomGenerator::system()->fillRange(random);
        m_cookie = QByteArray(reinterpret_cast<const char *>(random), sizeof(random)).toHex();
        const QString server = m_authDir->filePath(QStringLiteral("server"));
        // If the temporary folder or the xauth call fails, start returns false before Xvfb is
        // launched. The "." protocol is xauth's shorthand for MIT-MAGIC-COOKIE-1.
        if (!m_authDir->isValid()
            || !runXauth({QStringLiteral("-f"), server, QStringLiteral("add"), QStringLiteral(":0"),
                          QStringLiteral("."), QString::fromLatin1(m_cookie)}))
            return false;
        arguments << QStringLiteral("-auth") << server;
    } else {
        arguments << QStringLiteral("-ac");
    }
    arguments << m_extraArguments;
    // The result is either "-listen tcp" or "-nolisten tcp".
    arguments << (m_listenTcp ? QStringLiteral("-listen") : QStringLiteral("-nolisten")) << QStringLiteral("tcp");
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error is discarded so that standard output carries only the display number read
    // below.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(QStringLiteral("Xvfb"), arguments);
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    // This deadline starts only after the process has started, so a whole start can take up to
    // about twice timeoutMs.
    QDeadlineTimer deadline(timeoutMs);
    QByteArray output;
    while (!output.contains('\n')) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired())
            return false;
        // The wait is at least 1 ms so that a nearly expired deadline never passes 0 or a negative
        // value.
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        output += m_process.readAllStandardOutput();
    }
    bool ok = false;
    // Output such as "12\n" gives display 12. Text that is not a number leaves ok false, and start
    // fails.
    m_number = output.trimmed().toInt(&ok);
    if (ok && m_authorized)
        ok = runXauth({QStringLiteral("-f"), authorityFile(), QStringLiteral("add"), name(), QStringLiteral("."),
                       QString::fromLatin1(m_cookie)});
    return ok;
}

void XvfbDisplay::stop()
{
    endProcess(m_process);
}

bool XvfbDisplay::isRunning() const
{
    // m_number becomes non-negative only after start has parsed a display number.
    return m_process.state() == QProcess::Running && m_number >= 0;
}

int XvfbDisplay::number() const
{
    return m_number;
}

QString XvfbDisplay::name() const
{
    return QStringLiteral(":%1").arg(m_number);
}

QString XvfbDisplay::tcpName() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_number);
}

quint16 XvfbDisplay::tcpPort() const
{
    // X servers listen on TCP port 6000 plus the display number: display 12 uses 6012.
    return quint16(6000 + m_number);
}

ScreenImage XvfbDisplay::grab(int timeoutMs) const
{
    QProcess xwd;
    xwd.setStandardErrorFile(QProcess::nullDevice());
    // XAUTHORITY points xwd at the client file holding the cookie; an open display needs no file.
    if (m_authorized) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XAUTHORITY"), authorityFile());
        xwd.setProcessEnvironment(environment);
    }
    xwd.start(QStringLiteral("xwd"),
              {QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-display"), name()});
    // A timeout or a non-zero exit code gives a null image.
    if (!xwd.waitForFinished(timeoutMs) || xwd.exitCode() != 0)
        return ScreenImage();
    return decodeXwd(xwd.readAllStandardOutput());
}

namespace {

// Counts the zero bits below a mask's lowest set bit: 0x00ff0000 gives 16, and a zero mask gives
// 0.
int lowestBit(quint32 mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales a masked field to 0–255. An 8-bit mask passes values through unchanged, while a 5-bit
// mask 0xf800 maps its raw 31 to 255 and 16 to 131. A zero mask yields 0.
int channel(quint32 value, quint32 mask)
{
    if (!mask)
        return 0;
    const quint32 raw = (value & mask) >> lowestBit(mask);
    const quint32 max = mask >> lowestBit(mask);
    return int(raw * 255 / max);
}

} // namespace

ScreenImage XvfbDisplay::decodeXwd(const QByteArray &xwd)
{
    // The header is 25 big-endian 32-bit fields, followed by the window name, the colour map
    // (12 bytes per entry) and the pixels.
    constexpr int fieldCount = 25;
    // Anything shorter than the 100-byte field block is rejected before any field is read.
    if (xwd.size() < fieldCount * 4)
        return ScreenImage();
    quint32 h[fieldCount];
    for (int i = 0; i < fieldCount; ++i)
        h[i] = qFromBigEndian<quint32>(xwd.constData() + 4 * i);
    // Fields in xwd header order: 0 header size (which includes the window name), 2 pixmap format,
    // 4 and 5 the size, 7 byte order, 11 bits per pixel, 12 bytes per line, 14–16 the colour
    // masks, 19 the number of colour map entries.
    const quint32 headerSize = h[0], format = h[2], width = h[4], height = h[5], byteOrder = h[7];
    const quint32 bitsPerPixel = h[11], bytesPerLine = h[12], redMask = h[14], greenMask = h[15], blueMask = h[16],
                  ncolors = h[19];
    constexpr quint32 zPixmap = 2;
    if (format != zPixmap || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0)
        return ScreenImage();
    // Example: a header size of 108 and 256 colour map entries put the pixels at 108 + 3072 =
    // 3180.
    const qint64 offset = qint64(headerSize) + qint64(ncolors) * 12;
    // The sum is computed in qint64 so that large header values cannot wrap around and slip past
    // this bound check.
    if (offset + qint64(bytesPerLine) * height > xwd.size())
        return ScreenImage();

    ScreenImage image;
    image.width = int(width);
    image.height = int(height);
    image.pixels.resize(int(width * height));
    const uchar *data = reinterpret_cast<const uchar *>(xwd.constData()) + offset;
    // A 24-bit pixel takes 3 bytes, a 32-bit pixel 4; bytesPerLine may exceed width times this
    // because rows can carry padding.
    const int bytesPerPixel = int(bitsPerPixel / 8);
    for (quint32 y = 0; y < height; ++y) {
        const uchar *row = data + qint64(y) * bytesPerLine;
        for (quint32 x = 0; x < width; ++x) {
            const uchar *p = row + x * bytesPerPixel;
            quint32 value = 0;
            for (int b = 0; b < bytesPerPixel; ++b) {
                // byte order 0 = least significant byte first
                const int index = byteOrder == 0 ? bytesPerPixel - 1 - b : b;
                value = (value << 8) | p[index];
            }
            image.pixels[int(y * width + x)] =
                ScreenImage::rgb(channel(value, redMask), channel(value, greenMask), channel(value, blueMask));
        }
    }
    return image;
}
