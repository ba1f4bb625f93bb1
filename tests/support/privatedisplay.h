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
    PrivateDisplay();
    ~PrivateDisplay();

    bool start(const QSize &size = QSize(1024, 768));
    QString display() const; // ":N"
    // For QTRY_ loops: true once the last finished grab shows at least `minimum` pixels near
    // `colour`; starts the next grab when none is running.
    bool shows(const QColor &colour, int minimum);

private:
    std::unique_ptr<XvfbDisplay> m_xvfb;
    QProcess m_grabber;
    ScreenImage m_last;
};
