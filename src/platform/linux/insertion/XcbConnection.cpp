/*
 * Wraps the XCB requests that selection work needs, so that callers handle plain values and owned
 * pointers instead of cookies and raw replies. A connection comes first: its root window is the
 * parent for hidden windows, and atoms interned on it name the selections and targets. A failed
 * request yields None or an empty name, and the wait for events works off the queue before it
 * sleeps on the socket. No state is kept between calls.
 */
#include "platform/linux/insertion/XcbConnection.h"

#include <QElapsedTimer>

#include <poll.h>

#include <algorithm>

namespace talvex::x11 {

XcbDisplay connectTo(const QByteArray& displayName) {
    int screenNumber = 0;
    // A failed connection is an object too, so it is owned from the start and the early returns
    // release it.
    XcbConnection c(xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber));
    if (xcb_connection_has_error(c.get())) {
        return {};
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        return {};
    }
    return {std::move(c), it.data->root};
}

xcb_window_t createHiddenWindow(xcb_connection_t* c, xcb_window_t root, uint32_t eventMask) {
    const xcb_window_t window = xcb_generate_id(c);
    // The server demands depth and border width 0 for an input-only window. The request is only
    // buffered here and goes out with the next flush or wait for a reply.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, eventMask ? XCB_CW_EVENT_MASK : 0,
                      eventMask ? &eventMask : nullptr);
    return window;
}

xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name) {
    // The 0 creates a name the server does not have yet, so None here means that the request
    // failed.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QList<QByteArray> atomNames(xcb_connection_t* c, const QList<xcb_atom_t>& atoms) {
    QList<xcb_get_atom_name_cookie_t> cookies;
    // All requests leave before the first reply is awaited, so twenty atoms cost about one round
    // trip, not twenty. Names keep the order and number of the atoms.
    for (xcb_atom_t atom : atoms) {
        cookies.append(xcb_get_atom_name(c, atom));
    }
    QList<QByteArray> names;
    for (const auto& cookie : cookies) {
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, nullptr));
        names.append(reply ? QByteArray(xcb_get_atom_name_name(reply.get()),
                                        xcb_get_atom_name_name_length(reply.get()))
                           : QByteArray());
    }
    return names;
}

xcb_window_t selectionOwner(xcb_connection_t* c, xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
}

Reply<xcb_generic_event_t> waitForEvent(xcb_connection_t* c, qint64 boundMs,
                                        const std::function<bool(const xcb_generic_event_t&)>& accept,
                                        const std::function<bool()>& stop) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Events already read into XCB's queue no longer make the socket readable, so the queue
        // must be emptied before polling. This also gives a bound of 0 one look at what has
        // arrived.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> event(raw);
            if (accept(*event)) {
                return event;
            }
        }
        if (xcb_connection_has_error(c) || (stop && stop())) {
            return nullptr;
        }
        const qint64 left = boundMs - waited.elapsed();
        if (left <= 0) {
            return nullptr;
        }
        // With 120 ms left the sleep is 50 ms if there is a `stop` to ask, else the full 120. The
        // result of poll does not matter, since the loop checks everything again.
        pollfd ready{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&ready, 1, int(stop ? std::min<qint64>(left, 50) : left));
    }
}

const char* selectionAtomName(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? "CLIPBOARD" : "PRIMARY";
}

bool isTextAlias(const QByteArray& target) {
    return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
           target == "C_STRING" || target == "text/plain" || target == "text/plain;charset=utf-8";
}

} // namespace talvex::x11
