#include "platform/linux/insertion/X11Clipboard.h"

#include "services/insertion/ClipboardSnapshot.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>

#include <xcb/xcb.h>

#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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
// late answer of a hung owner can reach a later read.
class SelectionReader {
public:
    SelectionReader(const QByteArray& displayName, int answerTimeoutMs) : answerTimeoutMs_(answerTimeoutMs) {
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

    QList<ClipboardItem> read(Clipboard::Selection which) {
        if (!c_) {
            return {};
        }
        selection_ = internAtom(c_, selectionAtomName(which));
        if (selectionOwner(c_, selection_) == XCB_WINDOW_NONE) {
            return {};
        }
        bool answered = false;
        const std::optional<QByteArray> targetList = convert(targetsAtom_, &answered);
        if (!answered) {
            return {}; // the owner is hung: nothing rather than a frozen program
        }
        QList<xcb_atom_t> targets;
        if (targetList && targetList->size() % 4 == 0) {
            for (qsizetype i = 0; i + 4 <= targetList->size(); i += 4) {
                xcb_atom_t atom;
                std::memcpy(&atom, targetList->constData() + i, 4);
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
        // The text first, in the best encoding offered: a slow owner cut short still leaves the text.
        for (const char* textTarget : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain"}) {
            const qsizetype index = names.indexOf(QByteArray(textTarget));
            if (index < 0) {
                continue;
            }
            bool ok = false;
            const auto data = convert(targets[index], &ok);
            if (!ok) {
                return {std::move(item)};
            }
            if (data) {
                item.insert(QStringLiteral("text/plain"),
                            qstrcmp(textTarget, "STRING") == 0 ? QString::fromLatin1(*data).toUtf8() : *data);
                break;
            }
        }
        for (qsizetype i = 0; i < targets.size(); ++i) {
            const QByteArray& name = names[i];
            const QString format = QString::fromLatin1(name);
            if (name.isEmpty() || isTextAlias(name) || ClipboardSnapshot::isPseudoFormat(format) ||
                item.contains(format)) {
                continue;
            }
            bool ok = false;
            const auto data = convert(targets[i], &ok);
            if (!ok) {
                break; // hung or out of time: keep what arrived
            }
            if (data) {
                item.insert(format, *data);
            }
        }
        return {std::move(item)};
    }

private:
    int remainingMs() const {
        const qint64 total = X11Clipboard::totalReadLimitMs - total_.elapsed();
        return int(std::max<qint64>(0, std::min<qint64>(answerTimeoutMs_, total)));
    }

    // The next event `accept` takes, waiting at most one answer's bound.
    template <typename Accept> Reply<xcb_generic_event_t> waitForEvent(Accept accept) {
        QElapsedTimer waited;
        waited.start();
        const int bound = remainingMs();
        for (;;) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
                Reply<xcb_generic_event_t> event(raw);
                if (accept(event.get())) {
                    return event;
                }
            }
            if (xcb_connection_has_error(c_)) {
                return nullptr;
            }
            const qint64 left = bound - waited.elapsed();
            if (left <= 0) {
                return nullptr;
            }
            pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&pfd, 1, int(left));
        }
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

    // The data of one target. `answered` false: the owner did not answer in time. Nothing with
    // `answered` true: the owner refused that target, or sent it in another unit than bytes.
    std::optional<QByteArray> convert(xcb_atom_t target, bool* answered) {
        *answered = false;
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
            return std::nullopt;
        }
        *answered = true;
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        xcb_atom_t type = XCB_ATOM_NONE;
        uint8_t format = 0;
        std::optional<QByteArray> data = takeProperty(&type, &format);
        if (!data) {
            return std::nullopt;
        }
        if (type == incr_) {
            return readIncrementally(answered);
        }
        // Lists of atoms or numbers (32-bit items) are only meaningful for the targets list itself.
        if (format != 8 && target != targetsAtom_) {
            return std::nullopt;
        }
        return data;
    }

    // Large data comes in chunks: each new value of the property is the next one, an empty one the end.
    std::optional<QByteArray> readIncrementally(bool* answered) {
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
                *answered = false;
                return std::nullopt;
            }
            xcb_atom_t type = XCB_ATOM_NONE;
            uint8_t format = 0;
            const std::optional<QByteArray> chunk = takeProperty(&type, &format);
            if (!chunk) {
                *answered = false;
                return std::nullopt;
            }
            if (chunk->isEmpty()) {
                return format == 8 ? std::optional<QByteArray>(data) : std::nullopt;
            }
            data.append(*chunk);
        }
    }

    int answerTimeoutMs_;
    QElapsedTimer total_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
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
        if (ClipboardSnapshot::isPseudoFormat(format)) {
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
    explicit Owner(const QByteArray& displayName) {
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
        // Room for the largest single ChangeProperty, less its header.
        maxDataBytes_ = std::size_t(xcb_get_maximum_request_length(c_)) * 4 - 64;
        xcb_flush(c_);
        thread_ = std::thread([this]() { serve(); });
    }

    ~Owner() {
        if (!c_) {
            return;
        }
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
                }
                break;
            }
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
                // Data beyond one request would need the incremental protocol; such a target is refused.
                if (found != held->targets.end() && std::size_t(found->second.size()) <= maxDataBytes_) {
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

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selections_[2] = {XCB_ATOM_NONE, XCB_ATOM_NONE};
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t timestampAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    xcb_atom_t wakeProperty_ = XCB_ATOM_NONE;
    xcb_atom_t stop_ = XCB_ATOM_NONE;
    std::size_t maxDataBytes_ = 0;
    std::map<QByteArray, xcb_atom_t> atomCache_; // main thread only
    std::thread thread_;

    std::mutex mutex_;
    Held held_[2];
    std::condition_variable timeArrived_;
    quint64 timeRequests_ = 0;
    quint64 timeAnswers_ = 0;
    xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
    bool stopped_ = false;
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

QList<ClipboardItem> X11Clipboard::readItems(Selection selection, int answerTimeoutMs) {
    const int index = indexOf(selection);
    if (owner_->holds(index)) {
        return {owner_->item(index)};
    }
    // Held by this program's Qt windows (a copy in the settings window): asking over X would need the
    // main thread, which is waiting here.
    if (QClipboard* clipboard = qtClipboard()) {
        const bool qtHolds =
            selection == Selection::clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
        if (qtHolds) {
            const QMimeData* mime = clipboard->mimeData(modeOf(selection));
            return mime ? QList<ClipboardItem>{itemFromMimeData(*mime)} : QList<ClipboardItem>{};
        }
    }
    SelectionReader reader(displayName_, answerTimeoutMs);
    return reader.read(selection);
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
