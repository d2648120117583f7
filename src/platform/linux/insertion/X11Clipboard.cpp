#include "platform/linux/insertion/X11Clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex::x11 {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

QClipboard::Mode modeOf(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection;
}

const char* selectionAtomName(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? "CLIPBOARD" : "PRIMARY";
}

xcb_connection_t* connectTo(const QByteArray& displayName, xcb_screen_t** screen) {
    int screenNumber = 0;
    xcb_connection_t* c =
        xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    if (screen) {
        *screen = it.data;
    }
    return c;
}

xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name, bool onlyIfExists = false) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<uint16_t>(name.size()), name.constData()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t selectionOwner(xcb_connection_t* c, xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
}

// Targets that only restate the plain text in another encoding: QClipboard offers them again for
// "text/plain" on restore.
bool isTextAlias(const QByteArray& target) {
    return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
           target == "C_STRING" || target == "text/plain" || target == "text/plain;charset=utf-8";
}

// One read of a selection owned by another program, on a connection and window of its own so that no
// late answer of a hung owner can reach a later read. Safe on any thread.
class SelectionReader {
public:
    SelectionReader(const QByteArray& displayName, const ClipboardReadLimits& limits)
        : limits_(limits), budget_(limits.maxBytes) {
        total_.start();
        xcb_screen_t* screen = nullptr;
        c_ = connectTo(displayName, &screen);
        if (!c_) {
            return;
        }
        window_ = xcb_generate_id(c_);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        property_ = internAtom(c_, "_TALVEX_SELECTION");
        incr_ = internAtom(c_, "INCR");
        targetsAtom_ = internAtom(c_, "TARGETS");
        utf8_ = internAtom(c_, "UTF8_STRING");
    }
    ~SelectionReader() {
        if (c_) {
            xcb_disconnect(c_);
        }
    }

    ClipboardContents read(Clipboard::Selection which) {
        if (!c_) {
            return {{}, false};
        }
        selection_ = internAtom(c_, selectionAtomName(which));
        if (selectionOwner(c_, selection_) == XCB_WINDOW_NONE) {
            return {};
        }
        Converted targetList = convert(targetsAtom_, "TARGETS");
        if (targetList.outcome == Outcome::unanswered) {
            return {{}, false}; // the owner is hung: nothing rather than a frozen program
        }
        QList<xcb_atom_t> targets;
        if (targetList.outcome == Outcome::data && targetList.data.size() % 4 == 0) {
            for (qsizetype i = 0; i + 4 <= targetList.data.size(); i += 4) {
                xcb_atom_t atom;
                std::memcpy(&atom, targetList.data.constData() + i, 4);
                targets.append(atom);
            }
        } else {
            targets.append(utf8_); // an owner that cannot list its targets may still give text
        }

        // Names of all targets in one round of requests.
        QList<xcb_get_atom_name_cookie_t> cookies;
        for (xcb_atom_t atom : targets) {
            cookies.append(xcb_get_atom_name(c_, atom));
        }
        QList<QByteArray> names;
        for (const auto& cookie : cookies) {
            Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, cookie, nullptr));
            names.append(reply ? QByteArray(xcb_get_atom_name_name(reply.get()),
                                            xcb_get_atom_name_name_length(reply.get()))
                               : QByteArray());
        }

        ClipboardItem item;
        // The text first, in the best encoding offered: a slow owner cut short, or a memory bound reached,
        // still leaves the text.
        for (const char* textTarget : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain"}) {
            const qsizetype index = names.indexOf(QByteArray(textTarget));
            if (index < 0) {
                continue;
            }
            Converted text = convert(targets[index], "text/plain");
            if (text.outcome == Outcome::unanswered) {
                return {{std::move(item)}, false};
            }
            if (text.outcome == Outcome::data) {
                item.insert(QStringLiteral("text/plain"), qstrcmp(textTarget, "STRING") == 0
                                                              ? QString::fromLatin1(text.data).toUtf8()
                                                              : text.data);
                break;
            }
            if (text.outcome == Outcome::tooLarge) {
                break;
            }
        }
        for (qsizetype i = 0; i < targets.size(); ++i) {
            const QByteArray& name = names[i];
            const QString format = QString::fromLatin1(name);
            if (name.isEmpty() || isTextAlias(name) || isPseudoClipboardFormat(format) ||
                item.contains(format)) {
                continue;
            }
            Converted data = convert(targets[i], name);
            if (data.outcome == Outcome::unanswered) {
                return {{std::move(item)}, false}; // hung, out of time or called off: keep what arrived
            }
            if (data.outcome == Outcome::data) {
                item.insert(format, std::move(data.data));
            }
        }
        return {{std::move(item)}, true};
    }

private:
    enum class Outcome {
        data,
        refused,    // the owner answered without the data, or with other units than bytes
        tooLarge,   // left out for the memory bound
        unanswered, // not in time, called off, or the display went away
    };
    struct Converted {
        Outcome outcome;
        QByteArray data;
    };

    bool isCancelled() const { return limits_.cancelled && limits_.cancelled->load(); }

    qint64 remainingMs() const {
        const qint64 total = limits_.totalTimeoutMs - total_.elapsed();
        return std::max<qint64>(0, std::min<qint64>(limits_.answerTimeoutMs, total));
    }

    // The next event `accept` takes, waiting at most one answer's bound, and looking at the cancel flag
    // often enough that a cancelled read ends promptly.
    template <typename Accept> Reply<xcb_generic_event_t> waitForEvent(Accept accept) {
        QElapsedTimer waited;
        waited.start();
        const qint64 bound = remainingMs();
        for (;;) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
                Reply<xcb_generic_event_t> event(raw);
                if (accept(event.get())) {
                    return event;
                }
            }
            if (xcb_connection_has_error(c_) || isCancelled()) {
                return nullptr;
            }
            const qint64 left = bound - waited.elapsed();
            if (left <= 0) {
                return nullptr;
            }
            pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&pfd, 1, int(std::min<qint64>(left, 50)));
        }
    }

    // The type, format and size of the property, leaving it in place.
    bool peekProperty(xcb_atom_t* type, uint8_t* format, qint64* size) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
        if (!reply) {
            return false;
        }
        *type = reply->type;
        *format = reply->format;
        *size = reply->bytes_after;
        return true;
    }

    // The whole property, deleted once read (which tells an incremental sender to go on).
    std::optional<QByteArray> takeProperty(xcb_atom_t* type, uint8_t* format) {
        QByteArray data;
        uint32_t offset = 0; // in 32-bit units
        for (;;) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20),
                nullptr));
            if (!reply) {
                return std::nullopt;
            }
            *type = reply->type;
            *format = reply->format;
            const int length = xcb_get_property_value_length(reply.get());
            data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
            if (reply->bytes_after == 0) {
                break;
            }
            offset += uint32_t(length) / 4;
        }
        xcb_delete_property(c_, window_, property_);
        xcb_flush(c_);
        return data;
    }

    // An incremental transfer that is given up would go on into the property whenever it is deleted:
    // later targets use another one.
    void abandonProperty() {
        property_ = internAtom(c_, "_TALVEX_SELECTION_" + QByteArray::number(++abandoned_));
    }

    Converted dropTooLarge(const QByteArray& name, qint64 size) {
        // Only the format and its size: the contents are the user's business.
        qWarning("Clipboard snapshot: left out %s (at least %lld bytes), over the bound of %lld bytes",
                 name.constData(), static_cast<long long>(size), static_cast<long long>(limits_.maxBytes));
        return {Outcome::tooLarge, {}};
    }

    // The data of one target. The memory left for the snapshot shrinks by what is kept.
    Converted convert(xcb_atom_t target, const QByteArray& name) {
        xcb_delete_property(c_, window_, property_);
        xcb_convert_selection(c_, window_, selection_, target, property_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        Reply<xcb_generic_event_t> event = waitForEvent([&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                return false;
            }
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(e);
            return notify->requestor == window_ && notify->selection == selection_ &&
                   notify->target == target;
        });
        if (!event) {
            return {Outcome::unanswered, {}};
        }
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE) {
            return {Outcome::refused, {}};
        }
        xcb_atom_t type = XCB_ATOM_NONE;
        uint8_t format = 0;
        qint64 size = 0;
        if (!peekProperty(&type, &format, &size)) {
            return {Outcome::unanswered, {}};
        }
        if (type == incr_) {
            std::optional<QByteArray> announced = takeProperty(&type, &format);
            quint32 lowerBound = 0;
            if (announced && announced->size() >= 4) {
                std::memcpy(&lowerBound, announced->constData(), 4);
            }
            // Deleting the announcement (just done) starts the transfer.
            return readIncrementally(name, lowerBound);
        }
        // Lists of atoms or numbers (32-bit items) are only meaningful for the targets list itself.
        if (format != 8 && target != targetsAtom_) {
            xcb_delete_property(c_, window_, property_);
            return {Outcome::refused, {}};
        }
        if (target != targetsAtom_ && size > budget_) {
            xcb_delete_property(c_, window_, property_);
            return dropTooLarge(name, size);
        }
        std::optional<QByteArray> data = takeProperty(&type, &format);
        if (!data) {
            return {Outcome::unanswered, {}};
        }
        if (target != targetsAtom_) {
            budget_ -= data->size();
        }
        return {Outcome::data, std::move(*data)};
    }

    // Large data comes in chunks: each new value of the property is the next one, an empty one the end.
    Converted readIncrementally(const QByteArray& name, qint64 lowerBound) {
        if (lowerBound > budget_) {
            abandonProperty();
            return dropTooLarge(name, lowerBound);
        }
        QByteArray data;
        for (;;) {
            Reply<xcb_generic_event_t> event = waitForEvent([&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                    return false;
                }
                auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return notify->window == window_ && notify->atom == property_ &&
                       notify->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!event) {
                abandonProperty();
                return {Outcome::unanswered, {}};
            }
            xcb_atom_t type = XCB_ATOM_NONE;
            uint8_t format = 0;
            qint64 size = 0;
            if (!peekProperty(&type, &format, &size)) {
                return {Outcome::unanswered, {}};
            }
            if (data.size() + size > budget_) {
                abandonProperty();
                return dropTooLarge(name, data.size() + size);
            }
            const std::optional<QByteArray> chunk = takeProperty(&type, &format);
            if (!chunk) {
                return {Outcome::unanswered, {}};
            }
            if (chunk->isEmpty()) {
                if (format != 8) {
                    return {Outcome::refused, {}};
                }
                budget_ -= data.size();
                return {Outcome::data, std::move(data)};
            }
            data.append(*chunk);
        }
    }

    ClipboardReadLimits limits_;
    qint64 budget_;
    QElapsedTimer total_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    int abandoned_ = 0;
};

// Everything this program's own clipboard holds, read without a round trip through the X server (which
// would need the main thread this read runs on).
ClipboardItem itemFromMimeData(const QMimeData& mime) {
    ClipboardItem item;
    for (const QString& format : mime.formats()) {
        if (format == QLatin1String("application/x-qt-image")) {
            const QImage image = qvariant_cast<QImage>(mime.imageData());
            if (!image.isNull() && !mime.hasFormat(QStringLiteral("image/png"))) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
                item.insert(QStringLiteral("image/png"), png);
            }
            continue;
        }
        if (isPseudoClipboardFormat(format)) {
            continue;
        }
        item.insert(format, mime.data(format));
    }
    return item;
}

} // namespace

// Holds this program's selections: a connection and window of its own, served by a thread of its own, so
// a paste is answered even while the main thread sleeps between the keystrokes, and the ownership time is
// taken from the server when the selection is taken (QClipboard reuses the time of the last event its
// windows saw, which the server rejects once another program has copied since).
class X11Clipboard::Owner {
public:
    explicit Owner(const QByteArray& displayName) : displayName_(displayName) {
        xcb_screen_t* screen = nullptr;
        c_ = connectTo(displayName, &screen);
        if (!c_) {
            return;
        }
        window_ = xcb_generate_id(c_);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        selections_[0] = internAtom(c_, "CLIPBOARD");
        selections_[1] = XCB_ATOM_PRIMARY;
        targets_ = internAtom(c_, "TARGETS");
        timestampAtom_ = internAtom(c_, "TIMESTAMP");
        utf8_ = internAtom(c_, "UTF8_STRING");
        wakeProperty_ = internAtom(c_, "_TALVEX_TIME");
        stop_ = internAtom(c_, "_TALVEX_STOP");
        incr_ = internAtom(c_, "INCR");
        // Room for the largest single ChangeProperty, less its header.
        maxDataBytes_ = std::size_t(xcb_get_maximum_request_length(c_)) * 4 - 64;
        chunkBytes_ = std::min<std::size_t>(maxDataBytes_, std::size_t(1) << 20);
        watchOwners(screen->root);
        xcb_flush(c_);
        thread_ = std::thread([this]() { serve(); });
    }

    ~Owner() {
        if (!c_) {
            return;
        }
        handOverToClipboardManager();
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window_;
        message.type = stop_;
        xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(c_);
        thread_.join();
        xcb_disconnect(c_);
    }

    bool isConnected() const { return c_ && !xcb_connection_has_error(c_); }

    // A manager copies local data in moments; a hung one must not hold up the quit for long.
    static constexpr qint64 handOverLimitMs = 2000;

    // The clipboard this program holds (the user's own contents, put back after a paste) would vanish
    // with the program. A running clipboard manager is asked to take a copy first (ICCCM's SAVE_TARGETS):
    // it reads every target from the serving thread, which still runs, and says when it is done.
    void handOverToClipboardManager() {
        if (!holds(0)) {
            return;
        }
        xcb_screen_t* screen = nullptr;
        xcb_connection_t* c = connectTo(displayName_, &screen);
        if (!c) {
            return;
        }
        const xcb_atom_t manager = internAtom(c, "CLIPBOARD_MANAGER");
        if (manager != XCB_ATOM_NONE && selectionOwner(c, manager) != XCB_WINDOW_NONE) {
            const xcb_window_t requestor = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, screen->root, -10, -10, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            // No target list in the property: the manager saves every target.
            xcb_convert_selection(c, requestor, manager, internAtom(c, "SAVE_TARGETS"),
                                  internAtom(c, "_TALVEX_SAVE"), XCB_CURRENT_TIME);
            xcb_flush(c);
            QElapsedTimer waited;
            waited.start();
            bool answered = false;
            while (!answered && !xcb_connection_has_error(c) && waited.elapsed() < handOverLimitMs) {
                while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
                    Reply<xcb_generic_event_t> event(raw);
                    answered = answered || (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
                }
                if (!answered) {
                    pollfd ready{xcb_get_file_descriptor(c), POLLIN, 0};
                    ::poll(&ready, 1, int(std::max<qint64>(1, handOverLimitMs - waited.elapsed())));
                }
            }
        }
        xcb_disconnect(c);
    }

    // Counted by the serving thread from XFixes' news of each new owner; the round trip through that
    // thread makes sure it has seen every change made before the call. Without XFixes every call counts
    // as a change, so nothing read earlier is ever taken for current.
    quint64 changeCount(int index) {
        if (!isConnected()) {
            return 0;
        }
        if (!watchingOwners_) {
            std::lock_guard lock(mutex_);
            return ++changes_[index];
        }
        serverTime();
        std::lock_guard lock(mutex_);
        return changes_[index];
    }

    void setChangeHandler(std::function<void(Clipboard::Selection)> handler) {
        std::lock_guard lock(handlerMutex_);
        changeHandler_ = std::move(handler);
    }

    // Takes the selection with these targets (X target name and bytes).
    bool own(int index, std::map<QByteArray, QByteArray> targets, const QString& text) {
        if (!isConnected()) {
            return false;
        }
        std::map<xcb_atom_t, QByteArray> byAtom;
        for (auto& [name, data] : targets) {
            byAtom[atomFor(name)] = std::move(data);
        }
        const xcb_timestamp_t time = serverTime();
        if (time == XCB_CURRENT_TIME) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            Held& held = held_[index];
            held.targets = std::move(byAtom);
            held.text = text;
            held.time = time;
            held.owned = true;
        }
        xcb_set_selection_owner(c_, window_, selections_[index], time);
        if (selectionOwner(c_, selections_[index]) != window_) {
            std::lock_guard lock(mutex_);
            held_[index] = Held{};
            return false;
        }
        return true;
    }

    void disown(int index) {
        if (!isConnected() || !holds(index)) {
            return;
        }
        xcb_set_selection_owner(c_, XCB_WINDOW_NONE, selections_[index], serverTime());
        xcb_flush(c_);
        std::lock_guard lock(mutex_);
        held_[index] = Held{};
    }

    // The server, not the serving thread's last news, decides: another program may have just copied.
    bool holds(int index) {
        if (!isConnected()) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            if (!held_[index].owned) {
                return false;
            }
        }
        return selectionOwner(c_, selections_[index]) == window_;
    }

    QString text(int index) {
        std::lock_guard lock(mutex_);
        return held_[index].text;
    }

    ClipboardItem item(int index) {
        std::lock_guard lock(mutex_);
        ClipboardItem item;
        for (const auto& [atom, data] : held_[index].targets) {
            const QString name = atomName(atom);
            if (!name.isEmpty() && !isTextAlias(name.toLatin1())) {
                item.insert(name, data);
            } else if (atom == utf8_) {
                item.insert(QStringLiteral("text/plain"), data);
            }
        }
        return item;
    }

private:
    struct Held {
        bool owned = false;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        QString text;
        std::map<xcb_atom_t, QByteArray> targets;
    };

    // A transfer in increments to one requestor, for data larger than one request can carry.
    struct Transfer {
        xcb_window_t requestor = XCB_WINDOW_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
        xcb_atom_t type = XCB_ATOM_NONE;
        QByteArray data;
        qsizetype sent = 0;
        std::chrono::steady_clock::time_point lastStep;
    };

    void watchOwners(xcb_window_t root) {
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c_, &xcb_xfixes_id);
        if (!extension || !extension->present) {
            return;
        }
        // The version must be agreed before any other XFixes request.
        Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            c_, xcb_xfixes_query_version(c_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
        if (!version) {
            return;
        }
        xfixesFirstEvent_ = extension->first_event;
        const uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
        for (xcb_atom_t selection : selections_) {
            xcb_xfixes_select_selection_input(c_, root, selection, mask);
        }
        watchingOwners_ = true;
    }

    void ownerChanged(const xcb_xfixes_selection_notify_event_t& notify) {
        for (int i = 0; i < 2; ++i) {
            if (notify.selection != selections_[i]) {
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                ++changes_[i];
            }
            std::lock_guard lock(handlerMutex_);
            if (changeHandler_) {
                changeHandler_(i == 0 ? Clipboard::Selection::clipboard : Clipboard::Selection::primary);
            }
        }
    }

    // Hands the requestor data too large for one request: first the announcement, then a chunk each
    // time the requestor has deleted the last one, and an empty chunk at the end.
    void startTransfer(const xcb_selection_request_event_t& request, xcb_atom_t property,
                       const QByteArray& data) {
        Transfer transfer;
        transfer.requestor = request.requestor;
        transfer.property = property;
        transfer.type = request.target;
        transfer.data = data;
        transfer.lastStep = std::chrono::steady_clock::now();
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
        const uint32_t size = uint32_t(std::min<qsizetype>(data.size(), UINT32_MAX));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32, 1, &size);
        transfers_.push_back(std::move(transfer));
    }

    void continueTransfer(const xcb_property_notify_event_t& notify) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            // A requestor that stopped taking chunks (it went away or gave up) is not waited for.
            if (now - it->lastStep > std::chrono::seconds(30)) {
                it = endTransfer(it);
                continue;
            }
            if (notify.state != XCB_PROPERTY_DELETE || it->requestor != notify.window ||
                it->property != notify.atom) {
                ++it;
                continue;
            }
            const qsizetype length = std::min<qsizetype>(qsizetype(chunkBytes_), it->data.size() - it->sent);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                                uint32_t(length), it->data.constData() + it->sent);
            it->lastStep = now;
            if (length == 0) {
                it = endTransfer(it);
                continue;
            }
            it->sent += length;
            ++it;
        }
        xcb_flush(c_);
    }

    std::vector<Transfer>::iterator endTransfer(std::vector<Transfer>::iterator it) {
        const xcb_window_t requestor = it->requestor;
        it = transfers_.erase(it);
        const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                      [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more) {
            const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &none);
        }
        return it;
    }

    void requestorGone(xcb_window_t window) {
        transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                        [&](const Transfer& t) { return t.requestor == window; }),
                         transfers_.end());
    }

    // Atoms live as long as the server: each name is asked for once.
    xcb_atom_t atomFor(const QByteArray& name) {
        const auto known = atomCache_.find(name);
        if (known != atomCache_.end()) {
            return known->second;
        }
        const xcb_atom_t atom = internAtom(c_, name);
        if (atom != XCB_ATOM_NONE) {
            atomCache_.emplace(name, atom);
        }
        return atom;
    }

    QString atomName(xcb_atom_t atom) {
        Reply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
        return reply ? QString::fromLatin1(xcb_get_atom_name_name(reply.get()),
                                           xcb_get_atom_name_name_length(reply.get()))
                     : QString();
    }

    // A current server time: the time stamp of the change an empty append makes to our own window.
    xcb_timestamp_t serverTime() {
        std::unique_lock lock(mutex_);
        const quint64 wanted = ++timeRequests_;
        lock.unlock();
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, wakeProperty_, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c_);
        lock.lock();
        if (!timeArrived_.wait_for(lock, std::chrono::milliseconds(1000),
                                   [&]() { return timeAnswers_ >= wanted || stopped_; })) {
            return XCB_CURRENT_TIME;
        }
        return stopped_ ? xcb_timestamp_t(XCB_CURRENT_TIME) : lastTime_;
    }

    void serve() {
        while (xcb_generic_event_t* raw = xcb_wait_for_event(c_)) {
            Reply<xcb_generic_event_t> event(raw);
            switch (event->response_type & 0x7f) {
            case XCB_PROPERTY_NOTIFY: {
                auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                if (notify->window == window_ && notify->atom == wakeProperty_) {
                    std::lock_guard lock(mutex_);
                    lastTime_ = notify->time;
                    ++timeAnswers_;
                    timeArrived_.notify_all();
                } else if (notify->window != window_ && !transfers_.empty()) {
                    continueTransfer(*notify);
                }
                break;
            }
            case XCB_DESTROY_NOTIFY:
                requestorGone(reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window);
                break;
            case XCB_SELECTION_CLEAR: {
                auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event.get());
                std::lock_guard lock(mutex_);
                for (int i = 0; i < 2; ++i) {
                    if (clear->selection == selections_[i] && clear->time >= held_[i].time) {
                        held_[i] = Held{};
                    }
                }
                break;
            }
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
                break;
            case XCB_CLIENT_MESSAGE: {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event.get());
                if (message->window == window_ && message->type == stop_) {
                    std::lock_guard lock(mutex_);
                    stopped_ = true;
                    timeArrived_.notify_all();
                    return;
                }
                break;
            }
            default:
                if (watchingOwners_ &&
                    (event->response_type & 0x7f) == xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
                    ownerChanged(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event.get()));
                }
                break;
            }
        }
        std::lock_guard lock(mutex_); // the display is gone
        stopped_ = true;
        timeArrived_.notify_all();
    }

    void answer(const xcb_selection_request_event_t& request) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_ATOM_NONE;
        // Old clients leave the property out and mean the target's name.
        const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
        {
            std::lock_guard lock(mutex_);
            const int index = request.selection == selections_[0]   ? 0
                              : request.selection == selections_[1] ? 1
                                                                    : -1;
            const Held* held = index >= 0 ? &held_[index] : nullptr;
            // Requests stamped before the ownership are answered too: toolkits stamp them with the time of
            // the last event they saw, which may well be older.
            const bool valid = held && held->owned && request.owner == window_;
            if (valid && request.target == targets_) {
                std::vector<xcb_atom_t> list{targets_, timestampAtom_};
                for (const auto& [atom, data] : held->targets) {
                    list.push_back(atom);
                }
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    uint32_t(list.size()), list.data());
                notify.property = property;
            } else if (valid && request.target == timestampAtom_) {
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                                    32, 1, &held->time);
                notify.property = property;
            } else if (valid) {
                const auto found = held->targets.find(request.target);
                if (found != held->targets.end() && std::size_t(found->second.size()) > maxDataBytes_) {
                    startTransfer(request, property, found->second);
                    notify.property = property;
                } else if (found != held->targets.end()) {
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                        request.target, 8, uint32_t(found->second.size()),
                                        found->second.constData());
                    notify.property = property;
                }
            }
        }
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    QByteArray displayName_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selections_[2] = {XCB_ATOM_NONE, XCB_ATOM_NONE};
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t timestampAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    xcb_atom_t wakeProperty_ = XCB_ATOM_NONE;
    xcb_atom_t stop_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    std::size_t maxDataBytes_ = 0;
    std::size_t chunkBytes_ = 0;
    bool watchingOwners_ = false;
    uint8_t xfixesFirstEvent_ = 0;
    std::map<QByteArray, xcb_atom_t> atomCache_; // main thread only
    std::vector<Transfer> transfers_;            // serving thread only
    std::thread thread_;

    std::mutex mutex_;
    Held held_[2];
    std::condition_variable timeArrived_;
    quint64 timeRequests_ = 0;
    quint64 timeAnswers_ = 0;
    xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
    bool stopped_ = false;
    quint64 changes_[2] = {0, 0};

    std::mutex handlerMutex_; // held while the handler runs, so that replacing it waits for the run
    std::function<void(Clipboard::Selection)> changeHandler_;
};

namespace {

int indexOf(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? 0 : 1;
}

// The X targets that offer one format. Plain text goes out under every name text is asked for by.
void addTargets(std::map<QByteArray, QByteArray>& targets, const QString& format, const QByteArray& data) {
    if (format == QLatin1String("text/plain")) {
        for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "text/plain"}) {
            targets.emplace(name, data);
        }
        targets.emplace("STRING", QString::fromUtf8(data).toLatin1());
        return;
    }
    targets[format.toLatin1()] = data;
}

QClipboard* qtClipboard() {
    return QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr;
}

} // namespace

X11Clipboard::X11Clipboard(QByteArray displayName)
    : displayName_(std::move(displayName)), owner_(std::make_unique<Owner>(displayName_)) {}

X11Clipboard::~X11Clipboard() = default;

namespace {

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Whether one of this program's Qt windows holds the selection. Main thread only.
bool qtHolds(Clipboard::Selection selection) {
    QClipboard* clipboard = onMainThread() ? qtClipboard() : nullptr;
    if (!clipboard) {
        return false;
    }
    return selection == Clipboard::Selection::clipboard ? clipboard->ownsClipboard()
                                                        : clipboard->ownsSelection();
}

} // namespace

ClipboardContents X11Clipboard::readItems(Selection selection, const ClipboardReadLimits& limits) {
    const int index = indexOf(selection);
    if (owner_->holds(index)) {
        return {{owner_->item(index)}, true};
    }
    // Held by this program's Qt windows (a copy in the settings window): asking over X would need the
    // main thread, which is waiting here.
    if (qtHolds(selection)) {
        const QMimeData* mime = qtClipboard()->mimeData(modeOf(selection));
        return {mime ? QList<ClipboardItem>{itemFromMimeData(*mime)} : QList<ClipboardItem>{}, true};
    }
    SelectionReader reader(displayName_, limits);
    return reader.read(selection);
}

bool X11Clipboard::isHeldByThisProgram(Selection selection) {
    return owner_->holds(indexOf(selection)) || qtHolds(selection);
}

quint64 X11Clipboard::changeCount(Selection selection) {
    return owner_->changeCount(indexOf(selection));
}

void X11Clipboard::setChangeHandler(std::function<void(Selection)> handler) {
    owner_->setChangeHandler(std::move(handler));
}

void X11Clipboard::writeItems(Selection selection, const QList<ClipboardItem>& items) {
    const int index = indexOf(selection);
    if (items.isEmpty()) {
        owner_->disown(index);
        return;
    }
    // X11 holds one item per selection: further items add only the formats the first lacks.
    std::map<QByteArray, QByteArray> targets;
    QString text;
    for (const ClipboardItem& item : items) {
        for (auto it = item.begin(); it != item.end(); ++it) {
            std::map<QByteArray, QByteArray> more;
            addTargets(more, it.key(), it.value());
            targets.merge(more);
        }
        if (text.isEmpty()) {
            text = QString::fromUtf8(item.value(QStringLiteral("text/plain")));
        }
    }
    owner_->own(index, std::move(targets), text);
}

bool X11Clipboard::writeText(Selection selection, const QString& text) {
    std::map<QByteArray, QByteArray> targets;
    addTargets(targets, QStringLiteral("text/plain"), text.toUtf8());
    return owner_->own(indexOf(selection), std::move(targets), text);
}

std::optional<QString> X11Clipboard::ownText(Selection selection) {
    const int index = indexOf(selection);
    if (!owner_->holds(index)) {
        return std::nullopt;
    }
    return owner_->text(index);
}

} // namespace talvex::x11
