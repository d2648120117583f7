/*
 * Takes the CLIPBOARD selection on a private window and serves it from a background thread. The
 * constructor looks up the atoms and fills the table of targets before it starts that thread; from
 * then on the thread alone uses the table and the list of transfers, so they need no lock, and the
 * stop flag is atomic. A request is answered by writing a property on the requestor's window and
 * then sending a notification. Data above the increment limit is merely announced at first, and a
 * further chunk follows whenever the requestor deletes the property.
 */
#pragma once

// A program that holds the CLIPBOARD selection the way the tests need: slow to answer, or handing over
// its data in increments. It runs on an X connection and a thread of its own, so it answers while the
// test's main thread waits in a paste.

#include <QByteArray>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex::testing {

class TestSelectionOwner {
public:
    struct Options {
        int answerDelayMs = 0;        // before each answer
        qsizetype incrementBytes = 0; // data larger than this goes in chunks of this size (0: never)
    };

    // Targets by X name ("UTF8_STRING", "image/png", ...) with their bytes.
    TestSelectionOwner(const std::map<QByteArray, QByteArray>& targets, Options options) : options_(options) {
        c_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, and that object still has to be
        // disconnected, as the destructor does. No thread is started in this case.
        if (xcb_connection_has_error(c_)) {
            return;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        // The window is never mapped; it exists because a selection must be owned by a window,
        // which then receives the requests.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = atom("CLIPBOARD");
        targetsAtom_ = atom("TARGETS");
        incr_ = atom("INCR");
        for (const auto& [name, data] : targets) {
            targets_[atom(name)] = data;
        }
        // The flush sends the request but does not wait for the server to act on it. A test
        // therefore waits for holdsClipboard before it relies on the ownership.
        xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        thread_ = std::thread([this]() { serve(); });
    }
    ~TestSelectionOwner() {
        // The thread sees the flag after at most one 20 ms poll or one 5 ms slice of an answer
        // delay. It must be joined before the disconnect because it uses the connection to the
        // end.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        xcb_disconnect(c_);
    }

    bool holdsClipboard() {
        // A separate connection shows what other programs see. Atoms and window ids are valid
        // across the whole server, so the stored ones can be used and compared here. A missing
        // reply counts as not holding.
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
        const bool holds = reply && reply->owner == window_;
        std::free(reply);
        xcb_disconnect(c);
        return holds;
    }

private:
    // One incremental transfer under way, recognised by requestor window and property together;
    // sent counts the bytes already written.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        QByteArray data;
        qsizetype sent = 0;
    };

    xcb_atom_t atom(const QByteArray& name) {
        // The 0 asks the server to create the atom if it does not exist yet. Waiting for the reply
        // costs a round trip.
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.constData()), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    void serve() {
        while (!stop_) {
            // The 20 ms limit lets the loop look at the stop flag even when no event comes in.
            pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&pfd, 1, 20);
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                // The top bit marks events that came through SendEvent. Without the mask, a
                // selection request (30) sent that way would read as 158 and be ignored.
                const int type = event->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) {
                    answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    next(*reinterpret_cast<xcb_property_notify_event_t*>(event));
                }
                std::free(event);
            }
            if (xcb_connection_has_error(c_)) {
                return;
            }
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.answerDelayMs);
        // Sleeps in short slices so that the destructor need not sit out a long delay. Requests
        // are handled one after another, so the delays of several requests add up.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = request.property;
        if (request.target == targetsAtom_) {
            std::vector<xcb_atom_t> list{targetsAtom_};
            for (const auto& [target, data] : targets_) {
                list.push_back(target);
            }
            // The list includes TARGETS itself, so six formats give seven atoms. Format 32 is the
            // one X prescribes for atoms.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM,
                                32, uint32_t(list.size()), list.data());
        } else if (auto found = targets_.find(request.target); found != targets_.end()) {
            const QByteArray& data = found->second;
            if (options_.incrementBytes > 0 && data.size() > options_.incrementBytes) {
                const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Asks for property events before the announcement is written; otherwise the
                // deletion that calls for the first chunk could be missed. The mask belongs to
                // this connection and leaves the requestor's own selection of events as it is.
                xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
                const uint32_t size = uint32_t(data.size());
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32,
                                    1, &size);
                transfers_.push_back({request.requestor, request.property, request.target, data});
            } else {
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                    request.target, 8, uint32_t(data.size()), data.constData());
            }
        } else {
            // A notification without a property tells the requestor that the conversion was
            // refused.
            notify.property = XCB_ATOM_NONE;
        }
        // Sent after the property is written, because the requestor reads it as soon as the
        // notification arrives.
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    void next(const xcb_property_notify_event_t& notify) {
        // This connection's own writes are reported here as well. A deletion is the sign that the
        // requestor has taken the previous piece.
        if (notify.state != XCB_PROPERTY_DELETE) {
            return;
        }
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != notify.window || it->property != notify.atom) {
                continue;
            }
            // With chunks of 4, data of 10 bytes goes out as 4, 4 and 2. The next deletion gives a
            // length of 0, and that empty property tells the requestor that the data is complete.
            const qsizetype length = std::min(options_.incrementBytes, it->data.size() - it->sent);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                                uint32_t(length), it->data.constData() + it->sent);
            it->sent += length;
            if (length == 0) {
                transfers_.erase(it);
            }
            xcb_flush(c_);
            // Leaves the loop at once, since erasing an entry invalidates the iterator.
            return;
        }
    }

    Options options_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    std::map<xcb_atom_t, QByteArray> targets_;
    std::vector<Transfer> transfers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace talvex::testing
