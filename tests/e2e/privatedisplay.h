#pragma once

#include "demobrokerprocess.h"

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

/*
 * A private Xvfb for a test (display number chosen by the server with -displayfd) and a
 * screen grab of it through xwd and ImageMagick.
 */
class PrivateDisplay
{
public:
    PrivateDisplay();
    ~PrivateDisplay();

    bool start(const QSize &size = QSize(1024, 768));
    QString display() const { return m_display; } // ":N"
    QImage grab();
    // For QTRY_ loops: true once a grab shows at least `minimum` pixels near `colour`. Grabs run in
    // the background, so the event loop keeps serving whatever draws on the display meanwhile.
    bool shows(const QColor &colour, int minimum);
    QImage lastGrab() const { return m_last; }

private:
    void grabStep();
    QProcess m_grabber;
    int m_grabStage = 0; // 0 idle, 1 xwd running, 2 convert running
    QImage m_last;
    TestChildProcess m_xvfb;
    QTemporaryDir m_dir;
    QString m_display;
};

// Pixels of `image` within `tolerance` of `colour` in each channel (lossy codecs shift colours a little).
int countColour(const QImage &image, const QColor &colour, int tolerance = 24);
