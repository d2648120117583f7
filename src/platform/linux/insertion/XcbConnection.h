#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>
#include <QList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>

// What the selection reader and the selection owner share of XCB: connections, atoms, windows that only
// take events, and waiting for one event within a bound.
namespace talvex::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// XCB's replies and events are malloc'ed and belong to the caller.
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct XcbDisplay {
    XcbConnection connection; // null when the display cannot be reached
    xcb_window_t root = XCB_WINDOW_NONE;
};

// A connection of its own and the root window of its screen. An empty name means $DISPLAY.
XcbDisplay connectTo(const QByteArray& displayName);

// An unmapped input-only window: a requestor or owner of selections, never seen.
xcb_window_t createHiddenWindow(xcb_connection_t* c, xcb_window_t root, uint32_t eventMask);

xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name);

// The names of all these atoms in one round of requests; an empty name for an atom the server does not
// know.
QList<QByteArray> atomNames(xcb_connection_t* c, const QList<xcb_atom_t>& atoms);

xcb_window_t selectionOwner(xcb_connection_t* c, xcb_atom_t selection);

// The event's type without the bit that marks it as sent by another client.
inline uint8_t eventType(const xcb_generic_event_t& event) {
    return event.response_type & 0x7f;
}

// The next event `accept` takes, waiting at most `boundMs`. Nothing once the time is up, the connection
// breaks, or `stop` says so (asked at least every 50 ms); events not taken are dropped.
Reply<xcb_generic_event_t> waitForEvent(xcb_connection_t* c, qint64 boundMs,
                                        const std::function<bool(const xcb_generic_event_t&)>& accept,
                                        const std::function<bool()>& stop = {});

const char* selectionAtomName(Clipboard::Selection selection);

// Targets that only restate the plain text in another encoding: QClipboard offers them again for
// "text/plain" on restore.
bool isTextAlias(const QByteArray& target);

} // namespace talvex::x11
