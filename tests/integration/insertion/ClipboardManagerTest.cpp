// The clipboard this program holds when it quits (the user's own contents, put back after a paste) goes
// to a running clipboard manager instead of vanishing with the program.
#include "platform/linux/insertion/X11Clipboard.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

using namespace talvex;

namespace {

// xcb hands out replies and events from malloc, so they have to go back through free; a plain
// unique_ptr would call delete on them.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Waits for the server's reply. The 0 asks the server to create the atom if no client has interned
// it yet, so XCB_ATOM_NONE comes back only when the request itself fails. Atom numbers are
// server-wide, so a value got on one connection is valid on the other.
xcb_atom_t atomOn(xcb_connection_t* c, const QByteArray& name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A clipboard manager as desktops run one: it holds CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, reads
// every target of the clipboard's owner (on a second connection) before it answers.
class ClipboardManagerStandIn {
public:
    // If either connection fails, this returns before the thread starts, which isRunning() then
    // reports as false.
    ClipboardManagerStandIn() {
        c_ = xcb_connect(nullptr, nullptr);
        reader_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_) || xcb_connection_has_error(reader_)) {
            return;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        readerWindow_ = xcb_generate_id(reader_);
        xcb_create_window(reader_, XCB_COPY_FROM_PARENT, readerWindow_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        manager_ = atomOn(c_, "CLIPBOARD_MANAGER");
        saveTargets_ = atomOn(c_, "SAVE_TARGETS");
        xcb_set_selection_owner(c_, window_, manager_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        // Started last: the thread reads the windows and atoms without a lock, which holds only
        // because they are all set before it exists and not changed afterwards.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses both connections, so it is joined before they are closed. An idle thread
    // notices stop_ within one 50 ms poll; one in the middle of a save finishes it first.
    ~ClipboardManagerStandIn() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        xcb_disconnect(reader_);
        xcb_disconnect(c_);
    }

    bool isRunning() const { return thread_.joinable(); }
    int saveRequests() const { return saveRequests_.load(); }
    // Returns a copy made under the lock, so the caller can inspect it while the thread goes on
    // writing.
    std::map<QByteArray, QByteArray> saved() {
        std::lock_guard lock(mutex_);
        return saved_;
    }

private:
    void serve() {
        while (!stop_) {
            // The time-out lets the loop look at stop_ even when no event ever arrives.
            pollfd ready{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&ready, 1, 50);
            // Drains everything queued, since one wake-up of poll can stand for several events.
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
                Reply<xcb_generic_event_t> event(raw);
                // The top bit of response_type only marks an event sent by another client, so it
                // is masked off before comparing.
                if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) {
                    continue;
                }
                const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event.get());
                xcb_selection_notify_event_t notify{};
                notify.response_type = XCB_SELECTION_NOTIFY;
                notify.time = request.time;
                notify.requestor = request.requestor;
                notify.selection = request.selection;
                notify.target = request.target;
                // notify starts zeroed, so for any other request property stays XCB_ATOM_NONE,
                // which tells the requestor it was refused.
                if (request.selection == manager_ && request.target == saveTargets_) {
                    ++saveRequests_;
                    // Runs before the answer goes out: the notification tells the quitting owner
                    // that the save is over, and the data can be read only while that owner still
                    // serves it.
                    saveClipboard();
                    notify.property = request.property;
                }
                xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&notify));
                xcb_flush(c_);
            }
        }
    }

    // One target of the clipboard's owner, read to the end (small data only: no increments).
    std::optional<QByteArray> convert(xcb_atom_t target) {
        const xcb_atom_t clipboard = atomOn(reader_, "CLIPBOARD");
        const xcb_atom_t property = atomOn(reader_, "_STAND_IN");
        // The owner is asked to store the data in this property of readerWindow_ and then to send
        // a SelectionNotify, which the loop below waits for.
        xcb_convert_selection(reader_, readerWindow_, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(reader_);
        // An owner that never answers costs two seconds per target and then counts as having no
        // data.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            Reply<xcb_generic_event_t> event(xcb_poll_for_event(reader_));
            if (!event) {
                pollfd ready{xcb_get_file_descriptor(reader_), POLLIN, 0};
                ::poll(&ready, 1, 20);
                continue;
            }
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                continue;
            }
            // No property means the owner refused this target; that gives nullopt, as opposed to
            // an empty array for data of length zero.
            if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_ATOM_NONE) {
                return std::nullopt;
            }
            // The 1 deletes the property once it is read whole, so the next conversion can reuse
            // the same name without finding old data. The length counts 4-byte units: 1 << 24 of
            // them allow 64 MiB.
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                reader_,
                xcb_get_property(reader_, 1, readerWindow_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
                nullptr));
            if (!reply) {
                return std::nullopt;
            }
            const int bytes = xcb_get_property_value_length(reply.get());
            return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), bytes);
        }
        return std::nullopt;
    }

    // Asks for the list of targets first, then converts them one after another on the serving
    // thread. A target that fails is skipped and the rest are still saved; without a list nothing
    // is stored.
    void saveClipboard() {
        const std::optional<QByteArray> list = convert(atomOn(reader_, "TARGETS"));
        if (!list) {
            return;
        }
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list->constData());
        // The list is a packed array of 4-byte atoms, so a 12-byte answer holds three targets.
        for (qsizetype i = 0; i < list->size() / qsizetype(sizeof(xcb_atom_t)); ++i) {
            Reply<xcb_get_atom_name_reply_t> name(
                xcb_get_atom_name_reply(reader_, xcb_get_atom_name(reader_, atoms[i]), nullptr));
            if (!name) {
                continue;
            }
            // The name in the reply is not null-terminated, so its length has to be passed along.
            const QByteArray targetName(xcb_get_atom_name_name(name.get()),
                                        xcb_get_atom_name_name_length(name.get()));
            // These describe the selection or act on it rather than carry its contents, so there
            // is nothing in them to save.
            if (targetName == "TARGETS" || targetName == "TIMESTAMP" || targetName == "MULTIPLE" ||
                targetName == "SAVE_TARGETS") {
                continue;
            }
            if (const std::optional<QByteArray> data = convert(atoms[i])) {
                // Locked only for the store, not around convert(), which may wait two seconds and
                // would hold up saved() meanwhile.
                std::lock_guard lock(mutex_);
                saved_[targetName] = *data;
            }
        }
    }

    // Once the thread runs, both connections belong to it alone until the destructor has joined
    // it. reader_ is separate because convert() discards events it is not waiting for, which on c_
    // could be selection requests.
    xcb_connection_t* c_ = nullptr;
    xcb_connection_t* reader_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t readerWindow_ = XCB_WINDOW_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
    xcb_atom_t saveTargets_ = XCB_ATOM_NONE;
    std::atomic<bool> stop_{false};
    std::atomic<int> saveRequests_{0};
    std::mutex mutex_;
    std::map<QByteArray, QByteArray> saved_;
    std::thread thread_;
};

TEST(ClipboardManagerHandOver, AHeldClipboardGoesToTheManagerAtQuitAndOnlyThen) {
    struct Case {
        const char* name;
        bool anotherProgramCopiesFirst; // the clipboard is no longer this program's to hand over
    };
    for (const Case c : {Case{"held", false}, Case{"taken by another program", true}}) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block so that it outlives the clipboard and is still serving
        // when that one is destroyed.
        ClipboardManagerStandIn manager;
        ASSERT_TRUE(manager.isRunning());
        {
            x11::X11Clipboard clipboard;
            ClipboardItem item;
            item.insert(QStringLiteral("text/plain"), QByteArray("the user's own text"));
            item.insert(QStringLiteral("text/html"), QByteArray("<b>the user's own text</b>"));
            clipboard.writeItems(Clipboard::Selection::clipboard, {item});
            if (c.anotherProgramCopiesFirst) {
                // Lives only in this branch, so it is destroyed before `clipboard`. The single
                // save request expected below is therefore the one from `other`; a second would
                // mean `clipboard` had asked too.
                x11::X11Clipboard other;
                ASSERT_TRUE(other.writeText(Clipboard::Selection::clipboard, QStringLiteral("later copy")));
                EXPECT_FALSE(clipboard.ownText(Clipboard::Selection::clipboard));
                // `other` quits here, and hands its own clipboard over.
            } else {
                EXPECT_EQ(manager.saveRequests(), 0) << "asked before the quit";
            }
        } // the program quits
        const std::map<QByteArray, QByteArray> saved = manager.saved();
        if (c.anotherProgramCopiesFirst) {
            EXPECT_EQ(manager.saveRequests(), 1) << "asked to save a clipboard this program no longer held";
            // Only the first program offered HTML, so finding it here would mean its replaced
            // contents had been saved.
            EXPECT_EQ(saved.count("text/html"), 0u);
            EXPECT_EQ(saved.count("UTF8_STRING") ? saved.at("UTF8_STRING") : QByteArray(), "later copy");
            continue;
        }
        EXPECT_EQ(manager.saveRequests(), 1);
        // The item was written as text/plain but is looked up under the X11 target UTF8_STRING.
        // The count is asserted first because at() throws on a missing key.
        ASSERT_EQ(saved.count("UTF8_STRING"), 1u);
        EXPECT_EQ(saved.at("UTF8_STRING"), QByteArray("the user's own text"));
        ASSERT_EQ(saved.count("text/html"), 1u);
        EXPECT_EQ(saved.at("text/html"), QByteArray("<b>the user's own text</b>"));
    }
}

} // namespace
