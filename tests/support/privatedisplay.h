#pragma once

#include "xvfbdisplay.h"

#include <QColor>
#include <QProcess>
#include <QSize>

#include <memory>

/*
 * A private X display for a whole-session test, with a screen check that never blocks: the grab
 * runs in the background, so the event loop keeps serving whatever draws on the display (an
 * in-process tunnel, for instance) while the screen is read.
 */
class PrivateDisplay
{
public:
    // Lossy codecs on the way shift colours a little.
    static constexpr int defaultTolerance = 24;

    PrivateDisplay();
    ~PrivateDisplay();

    // "authorized": access control on, with the trusted cookie in authorityFile().
    bool start(const QSize &size = QSize(1024, 768), bool authorized = false);
    QString display() const; // ":N"
    QString authorityFile() const;
    // For QTRY_ loops: true once the last finished grab shows at least `minimum` pixels within
    // `tolerance` of `colour` in each channel; starts the next grab when none is running.
    bool shows(const QColor &colour, int minimum, int tolerance = defaultTolerance);
    // Drops the last grab and any grab in flight, so that the next shows() answers for the
    // screen as it is from now on, not for a session that has gone.
    void forgetGrabs();

private:
    std::unique_ptr<XvfbDisplay> m_xvfb;
    QProcess m_grabber;
    ScreenImage m_last;
};
