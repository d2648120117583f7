#include "platform/linux/insertion/SelectionOwner.h"

#include <algorithm>
#include <cstdint>

namespace talvex::x11 {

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

// A manager copies local data in moments; a hung one must not hold up the quit for long.
constexpr qint64 handOverLimitMs = 2000;

} // namespace

SelectionOwner::SelectionOwner(const QByteArray& displayName) : displayName_(displayName) {
    XcbDisplay display = connectTo(displayName);
    connection_ = std::move(display.connection);
    if (!connection_) {
        return;
    }
    window_ = createHiddenWindow(c(), display.root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    selections_[0] = internAtom(c(), "CLIPBOARD");
    selections_[1] = XCB_ATOM_PRIMARY;
    targets_ = internAtom(c(), "TARGETS");
    timestampAtom_ = internAtom(c(), "TIMESTAMP");
    utf8_ = internAtom(c(), "UTF8_STRING");
    wakeProperty_ = internAtom(c(), "_TALVEX_TIME");
    stop_ = internAtom(c(), "_TALVEX_STOP");
    incr_ = internAtom(c(), "INCR");
    // Room for the largest single ChangeProperty, less its header.
    maxDataBytes_ = std::size_t(xcb_get_maximum_request_length(c())) * 4 - 64;
    chunkBytes_ = std::min<std::size_t>(maxDataBytes_, std::size_t(1) << 20);
    watchOwners(display.root);
    xcb_flush(c());
    thread_ = std::thread([this]() { serve(); });
}

SelectionOwner::~SelectionOwner() {
    if (!connection_) {
        return;
    }
    handOverToClipboardManager();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = stop_;
    xcb_send_event(c(), 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c());
    thread_.join();
}

bool SelectionOwner::isConnected() const {
    return connection_ && !xcb_connection_has_error(c());
}

// The clipboard this program holds (the user's own contents, put back after a paste) would vanish
// with the program. A running clipboard manager is asked to take a copy first (ICCCM's SAVE_TARGETS):
// it reads every target from the serving thread, which still runs, and says when it is done.
void SelectionOwner::handOverToClipboardManager() {
    if (!holds(Clipboard::Selection::clipboard)) {
        return;
    }
    const XcbDisplay display = connectTo(displayName_);
    xcb_connection_t* c = display.connection.get();
    if (!c) {
        return;
    }
    const xcb_atom_t manager = internAtom(c, "CLIPBOARD_MANAGER");
    if (manager == XCB_ATOM_NONE || selectionOwner(c, manager) == XCB_WINDOW_NONE) {
        return;
    }
    const xcb_window_t requestor = createHiddenWindow(c, display.root, XCB_EVENT_MASK_NO_EVENT);
    // No target list in the property: the manager saves every target.
    xcb_convert_selection(c, requestor, manager, internAtom(c, "SAVE_TARGETS"), internAtom(c, "_TALVEX_SAVE"),
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    waitForEvent(c, handOverLimitMs,
                 [](const xcb_generic_event_t& event) { return eventType(event) == XCB_SELECTION_NOTIFY; });
}

bool SelectionOwner::holds(Clipboard::Selection selection) {
    const int index = indexOf(selection);
    if (!isConnected()) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (!held_[index].owned) {
            return false;
        }
    }
    return selectionOwner(c(), selections_[index]) == window_;
}

ClipboardItem SelectionOwner::item(Clipboard::Selection selection) {
    std::lock_guard lock(mutex_);
    const std::map<xcb_atom_t, QByteArray>& targets = held_[indexOf(selection)].targets;
    QList<xcb_atom_t> atoms;
    for (const auto& [atom, data] : targets) {
        atoms.append(atom);
    }
    const QList<QByteArray> names = atomNames(c(), atoms);
    ClipboardItem item;
    qsizetype i = 0;
    for (const auto& [atom, data] : targets) {
        const QByteArray& name = names[i++];
        if (!name.isEmpty() && !isTextAlias(name)) {
            item.insert(QString::fromLatin1(name), data);
        } else if (atom == utf8_) {
            item.insert(QStringLiteral("text/plain"), data);
        }
    }
    return item;
}

QString SelectionOwner::text(Clipboard::Selection selection) {
    std::lock_guard lock(mutex_);
    return held_[indexOf(selection)].text;
}

// Counted by the serving thread from XFixes' news of each new owner; the round trip through that
// thread makes sure it has seen every change made before the call. Without XFixes every call counts
// as a change, so nothing read earlier is ever taken for current.
quint64 SelectionOwner::changeCount(Clipboard::Selection selection) {
    const int index = indexOf(selection);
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

void SelectionOwner::setChangeHandler(std::function<void(Clipboard::Selection)> handler) {
    std::lock_guard lock(handlerMutex_);
    changeHandler_ = std::move(handler);
}

quint64 SelectionOwner::readCount(Clipboard::Selection selection) {
    std::lock_guard lock(mutex_);
    return reads_[indexOf(selection)];
}

void SelectionOwner::setReadHandler(std::function<void(Clipboard::Selection)> handler) {
    std::lock_guard lock(handlerMutex_);
    readHandler_ = std::move(handler);
}

bool SelectionOwner::own(Clipboard::Selection selection, const QList<ClipboardItem>& items) {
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
    return take(indexOf(selection), std::move(targets), text);
}

bool SelectionOwner::ownText(Clipboard::Selection selection, const QString& text) {
    std::map<QByteArray, QByteArray> targets;
    addTargets(targets, QStringLiteral("text/plain"), text.toUtf8());
    return take(indexOf(selection), std::move(targets), text);
}

bool SelectionOwner::take(int index, std::map<QByteArray, QByteArray> targets, const QString& text) {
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
    xcb_set_selection_owner(c(), window_, selections_[index], time);
    if (selectionOwner(c(), selections_[index]) != window_) {
        std::lock_guard lock(mutex_);
        held_[index] = Held{};
        return false;
    }
    return true;
}

void SelectionOwner::disown(Clipboard::Selection selection) {
    const int index = indexOf(selection);
    if (!isConnected() || !holds(selection)) {
        return;
    }
    xcb_set_selection_owner(c(), XCB_WINDOW_NONE, selections_[index], serverTime());
    xcb_flush(c());
    std::lock_guard lock(mutex_);
    held_[index] = Held{};
}

// Atoms live as long as the server: each name is asked for once.
xcb_atom_t SelectionOwner::atomFor(const QByteArray& name) {
    const auto known = atomCache_.find(name);
    if (known != atomCache_.end()) {
        return known->second;
    }
    const xcb_atom_t atom = internAtom(c(), name);
    if (atom != XCB_ATOM_NONE) {
        atomCache_.emplace(name, atom);
    }
    return atom;
}

// A current server time: the time stamp of the change an empty append makes to our own window.
xcb_timestamp_t SelectionOwner::serverTime() {
    std::unique_lock lock(mutex_);
    const quint64 wanted = ++timeRequests_;
    lock.unlock();
    xcb_change_property(c(), XCB_PROP_MODE_APPEND, window_, wakeProperty_, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c());
    lock.lock();
    if (!timeArrived_.wait_for(lock, std::chrono::milliseconds(1000),
                               [&]() { return timeAnswers_ >= wanted || stopped_; })) {
        return XCB_CURRENT_TIME;
    }
    return stopped_ ? xcb_timestamp_t(XCB_CURRENT_TIME) : lastTime_;
}

void SelectionOwner::watchOwners(xcb_window_t root) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c(), &xcb_xfixes_id);
    if (!extension || !extension->present) {
        return;
    }
    // The version must be agreed before any other XFixes request.
    Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        c(), xcb_xfixes_query_version(c(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
    if (!version) {
        return;
    }
    xfixesFirstEvent_ = extension->first_event;
    const uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    for (xcb_atom_t selection : selections_) {
        xcb_xfixes_select_selection_input(c(), root, selection, mask);
    }
    watchingOwners_ = true;
}

void SelectionOwner::serve() {
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c())) {
        Reply<xcb_generic_event_t> event(raw);
        switch (eventType(*event)) {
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
            if (watchingOwners_ && eventType(*event) == xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
                ownerChanged(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event.get()));
            }
            break;
        }
    }
    std::lock_guard lock(mutex_); // the display is gone
    stopped_ = true;
    timeArrived_.notify_all();
}

void SelectionOwner::answer(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_ATOM_NONE;
    // Old clients leave the property out and mean the target's name.
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    int readOf = -1; // the selection whose data went out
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
            xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                uint32_t(list.size()), list.data());
            notify.property = property;
        } else if (valid && request.target == timestampAtom_) {
            xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32,
                                1, &held->time);
            notify.property = property;
        } else if (valid) {
            const auto found = held->targets.find(request.target);
            if (found != held->targets.end() && std::size_t(found->second.size()) > maxDataBytes_) {
                startTransfer(request, property, found->second);
                notify.property = property;
            } else if (found != held->targets.end()) {
                xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, request.target,
                                    8, uint32_t(found->second.size()), found->second.constData());
                notify.property = property;
            }
            if (found != held->targets.end()) {
                ++reads_[index];
                readOf = index;
            }
        }
    }
    xcb_send_event(c(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(c());
    if (readOf >= 0) {
        std::lock_guard lock(handlerMutex_);
        if (readHandler_) {
            readHandler_(readOf == 0 ? Clipboard::Selection::clipboard : Clipboard::Selection::primary);
        }
    }
}

void SelectionOwner::ownerChanged(const xcb_xfixes_selection_notify_event_t& notify) {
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
void SelectionOwner::startTransfer(const xcb_selection_request_event_t& request, xcb_atom_t property,
                                   const QByteArray& data) {
    Transfer transfer;
    transfer.requestor = request.requestor;
    transfer.property = property;
    transfer.type = request.target;
    transfer.data = data;
    transfer.lastStep = std::chrono::steady_clock::now();
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c(), request.requestor, XCB_CW_EVENT_MASK, &mask);
    const uint32_t size = uint32_t(std::min<qsizetype>(data.size(), UINT32_MAX));
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32, 1, &size);
    transfers_.push_back(std::move(transfer));
}

void SelectionOwner::continueTransfer(const xcb_property_notify_event_t& notify) {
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
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                            uint32_t(length), it->data.constData() + it->sent);
        it->lastStep = now;
        if (length == 0) {
            it = endTransfer(it);
            continue;
        }
        it->sent += length;
        ++it;
    }
    xcb_flush(c());
}

std::vector<SelectionOwner::Transfer>::iterator
SelectionOwner::endTransfer(std::vector<Transfer>::iterator it) {
    const xcb_window_t requestor = it->requestor;
    it = transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) {
        const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &none);
    }
    return it;
}

void SelectionOwner::requestorGone(xcb_window_t window) {
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.requestor == window; }),
                     transfers_.end());
}
} // namespace talvex::x11
