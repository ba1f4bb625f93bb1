/*
 * Finds the top-level X11 windows that belong to a process and asks the window manager to switch
 * them into or out of full screen. The anonymous X11 helper does all the lookup when it is
 * constructed. It opens its own xcb connection, interns the EWMH atoms, and reads _NET_CLIENT_LIST
 * from the root window. It keeps only the windows whose _NET_WM_PID equals the process id, and its
 * destructor closes the connection. Each public call builds a fresh X11 object, so window lists
 * and states are read again every time and nothing is shared between calls.
 */
#include "desktopwindows.h"

#include "clientlogging.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QVector>

#include <cstdlib>
#include <xcb/xcb.h>

namespace {

// Interns with only_if_exists 0, so the server creates the atom if it is missing. A failed request
// gives XCB_ATOM_NONE. xcb allocates the reply, and it is freed here on both paths.
xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// The 32-bit items of a window property, or none.
QVector<quint32> property(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    QVector<quint32> values;
    // The length argument counts 32-bit units, so up to 4096 items are read from offset 0. A
    // property of another type comes back with no value.
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, 4096);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr);
    // Only 32-bit data is read. A missing property, 8- or 16-bit data, or a failed request leaves
    // the vector empty. The value length is in bytes, hence the division by 4.
    if (reply && reply->format == 32) {
        const auto *items = static_cast<const quint32 *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values << items[i];
    }
    std::free(reply);
    return values;
}

} // namespace

namespace {

struct X11
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t wmState = 0;
    xcb_atom_t fullScreen = 0;
    QVector<quint32> windows; // the process's top-level windows

    explicit X11(qint64 pid)
    {
        // Without a positive pid, or on a Qt platform other than xcb, connection stays null and
        // windows stays empty. toggleFullScreen checks the null connection, and isFullScreen then
        // finds no window.
        if (pid <= 0 || QGuiApplication::platformName() != QLatin1String("xcb"))
            return;
        // A connection of its own: the display named by DISPLAY, the one the display program draws on.
        int screenNumber = 0;
        // xcb_connect returns a connection object even when it fails, so the failed one must still
        // be disconnected before the pointer is dropped.
        connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // Steps to the screen that DISPLAY names; rem stops the walk if there are fewer screens.
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        root = screens.data->root;
        const xcb_atom_t clientList = atom(connection, "_NET_CLIENT_LIST");
        const xcb_atom_t wmPid = atom(connection, "_NET_WM_PID");
        wmState = atom(connection, "_NET_WM_STATE");
        fullScreen = atom(connection, "_NET_WM_STATE_FULLSCREEN");
        // Without a window manager that keeps this list, nothing is found and toggleFullScreen
        // returns 0.
        const QVector<quint32> all = property(connection, root, clientList, XCB_ATOM_WINDOW);
        for (const quint32 window : all) {
            const QVector<quint32> owner = property(connection, window, wmPid, XCB_ATOM_CARDINAL);
            // Windows that carry no _NET_WM_PID are skipped.
            if (!owner.isEmpty() && qint64(owner.first()) == pid)
                windows << window;
        }
    }
    ~X11()
    {
        if (connection)
            xcb_disconnect(connection);
    }
    // Copying is deleted because the destructor disconnects: a copy would close the same
    // connection twice.
    X11(const X11 &) = delete;
    X11 &operator=(const X11 &) = delete;

    bool isFullScreen(quint32 window) const
    {
        return property(connection, window, wmState, XCB_ATOM_ATOM).contains(fullScreen);
    }
};

} // namespace

int DesktopWindows::toggleFullScreen(qint64 pid)
{
    X11 x(pid);
    if (!x.connection)
        return 0;
    for (const quint32 window : qAsConst(x.windows)) {
        // Asked for explicitly by the window's present state.
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = x.wmState;
        event.data.data32[0] = x.isFullScreen(window) ? 0 : 1; // remove, add
        event.data.data32[1] = x.fullScreen;
        event.data.data32[2] = 0;
        event.data.data32[3] = 2; // asked for by the user's pager, not by the window's program
        // EWMH asks for state changes to be sent to the root window with these masks so that the
        // window manager receives them.
        xcb_send_event(x.connection, 0, x.root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    }
    // Sends the buffered requests before the connection is closed in the destructor.
    xcb_flush(x.connection);
    qCInfo(lcGui) << "Full screen toggled for" << x.windows.size() << "window(s) of process" << pid;
    // This counts the windows that were asked, not the ones that actually switched.
    return x.windows.size();
}

bool DesktopWindows::isFullScreen(qint64 pid)
{
    X11 x(pid);
    for (const quint32 window : qAsConst(x.windows)) {
        if (x.isFullScreen(window))
            return true;
    }
    return false;
}
