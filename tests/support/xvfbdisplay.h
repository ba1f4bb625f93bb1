#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <memory>

// One grabbed X screen: pixels as 0xffRRGGBB, row by row.
struct ScreenImage
{
    int width = 0;
    int height = 0;
    QVector<quint32> pixels;

    static constexpr quint32 rgb(int r, int g, int b)
    {
        return 0xff000000u | quint32(r) << 16 | quint32(g) << 8 | quint32(b);
    }

    bool isNull() const { return pixels.isEmpty(); }
    quint32 pixel(int x, int y) const { return pixels.at(y * width + x); }
    // How many pixels have this colour, each channel within the tolerance (alpha ignored).
    int count(quint32 colour, int tolerance = 0) const;
};

/*
 * A private X server for one test: Xvfb on a display number it picks itself (-displayfd), with
 * access control off, or on with a generated cookie (setAuthorized), optionally listening on TCP
 * as well. start() waits until the server
 * accepts clients; the destructor stops it. grab() takes the root window with xwd and decodes it.
 */
class XvfbDisplay
{
public:
    explicit XvfbDisplay(bool listenTcp = false, int width = 640, int height = 480);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // Before start(): access control on, with a trusted cookie in authorityFile().
    void setAuthorized(bool authorized);
    // Before start(): more Xvfb arguments (for example "-extension", "SECURITY").
    void setExtraArguments(const QStringList &arguments);
    // The authority file holding the display's trusted cookie; empty for an open display.
    QString authorityFile() const;

    bool start(int timeoutMs = 30000);
    void stop();
    bool isRunning() const;

    int number() const;
    // ":N", the local socket form.
    QString name() const;
    // "127.0.0.1:N", the TCP form (needs listenTcp).
    QString tcpName() const;
    quint16 tcpPort() const;

    ScreenImage grab(int timeoutMs = 30000) const;
    // Decodes an xwd dump of a TrueColor ZPixmap screen; a null image when it cannot.
    static ScreenImage decodeXwd(const QByteArray &xwd);

private:
    bool m_listenTcp;
    int m_width;
    int m_height;
    int m_number = -1;
    bool m_authorized = false;
    QStringList m_extraArguments;
    std::unique_ptr<QTemporaryDir> m_authDir;
    QByteArray m_cookie;
    QProcess m_process;
};
