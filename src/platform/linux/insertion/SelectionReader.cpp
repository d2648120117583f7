#include "platform/linux/insertion/SelectionReader.h"

#include "models/Logging.h"
#include "platform/linux/insertion/XcbConnection.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <optional>

namespace talvex::x11 {

namespace {

// One read, on a connection and window of its own.
class SelectionReader {
public:
    SelectionReader(const QByteArray& displayName, const ClipboardReadLimits& limits)
        : limits_(limits), budget_(limits.maxBytes) {
        total_.start();
        XcbDisplay display = connectTo(displayName);
        connection_ = std::move(display.connection);
        if (!connection_) {
            return;
        }
        window_ = createHiddenWindow(c(), display.root, XCB_EVENT_MASK_PROPERTY_CHANGE);
        property_ = internAtom(c(), "_TALVEX_SELECTION");
        incr_ = internAtom(c(), "INCR");
        targetsAtom_ = internAtom(c(), "TARGETS");
        utf8_ = internAtom(c(), "UTF8_STRING");
    }

    ClipboardContents read(Clipboard::Selection which) {
        if (!connection_) {
            return {{}, false};
        }
        selection_ = internAtom(c(), selectionAtomName(which));
        if (selectionOwner(c(), selection_) == XCB_WINDOW_NONE) {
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

        const QList<QByteArray> names = atomNames(c(), targets);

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

    xcb_connection_t* c() const { return connection_.get(); }

    bool isCancelled() const { return limits_.cancelled && limits_.cancelled->load(); }

    qint64 remainingMs() const {
        const qint64 total = limits_.totalTimeoutMs - total_.elapsed();
        return std::max<qint64>(0, std::min<qint64>(limits_.answerTimeoutMs, total));
    }

    // The next event `accept` takes, waiting at most one answer's bound, and looking at the cancel flag
    // often enough that a cancelled read ends promptly.
    Reply<xcb_generic_event_t> waitForAnswer(const std::function<bool(const xcb_generic_event_t&)>& accept) {
        return waitForEvent(c(), remainingMs(), accept, [this]() { return isCancelled(); });
    }

    struct PropertyShape {
        xcb_atom_t type;
        uint8_t format;
        qint64 size;
    };

    // The type, format and size of the property, leaving it in place.
    std::optional<PropertyShape> peekProperty() {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c(), xcb_get_property(c(), 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
        if (!reply) {
            return std::nullopt;
        }
        return PropertyShape{reply->type, reply->format, reply->bytes_after};
    }

    // The whole property, deleted once read (which tells an incremental sender to go on), and its format.
    std::optional<QByteArray> takeProperty(uint8_t* format = nullptr) {
        QByteArray data;
        uint32_t offset = 0; // in 32-bit units
        for (;;) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                c(),
                xcb_get_property(c(), 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20),
                nullptr));
            if (!reply) {
                return std::nullopt;
            }
            if (format) {
                *format = reply->format;
            }
            const int length = xcb_get_property_value_length(reply.get());
            data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
            if (reply->bytes_after == 0) {
                break;
            }
            offset += uint32_t(length) / 4;
        }
        xcb_delete_property(c(), window_, property_);
        xcb_flush(c());
        return data;
    }

    // An incremental transfer that is given up would go on into the property whenever it is deleted:
    // later targets use another one.
    void abandonProperty() {
        property_ = internAtom(c(), "_TALVEX_SELECTION_" + QByteArray::number(++abandoned_));
    }

    Converted dropTooLarge(const QByteArray& name, qint64 size) {
        // Only the format and its size: the contents are the user's business.
        qCWarning(lcClipboard,
                  "Clipboard snapshot: left out %s (at least %lld bytes), over the bound of %lld bytes",
                  name.constData(), static_cast<long long>(size), static_cast<long long>(limits_.maxBytes));
        return {Outcome::tooLarge, {}};
    }

    // The data of one target. The memory left for the snapshot shrinks by what is kept.
    Converted convert(xcb_atom_t target, const QByteArray& name) {
        xcb_delete_property(c(), window_, property_);
        xcb_convert_selection(c(), window_, selection_, target, property_, XCB_CURRENT_TIME);
        xcb_flush(c());
        Reply<xcb_generic_event_t> event = waitForAnswer([&](const xcb_generic_event_t& e) {
            const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
            return eventType(e) == XCB_SELECTION_NOTIFY && notify.requestor == window_ &&
                   notify.selection == selection_ && notify.target == target;
        });
        if (!event) {
            return {Outcome::unanswered, {}};
        }
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE) {
            return {Outcome::refused, {}};
        }
        const std::optional<PropertyShape> shape = peekProperty();
        if (!shape) {
            return {Outcome::unanswered, {}};
        }
        if (shape->type == incr_) {
            std::optional<QByteArray> announced = takeProperty();
            quint32 lowerBound = 0;
            if (announced && announced->size() >= 4) {
                std::memcpy(&lowerBound, announced->constData(), 4);
            }
            // Deleting the announcement (just done) starts the transfer.
            return readIncrementally(name, lowerBound);
        }
        // Lists of atoms or numbers (32-bit items) are only meaningful for the targets list itself.
        if (shape->format != 8 && target != targetsAtom_) {
            xcb_delete_property(c(), window_, property_);
            return {Outcome::refused, {}};
        }
        if (target != targetsAtom_ && shape->size > budget_) {
            xcb_delete_property(c(), window_, property_);
            return dropTooLarge(name, shape->size);
        }
        std::optional<QByteArray> data = takeProperty();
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
            Reply<xcb_generic_event_t> event = waitForAnswer([&](const xcb_generic_event_t& e) {
                const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return eventType(e) == XCB_PROPERTY_NOTIFY && notify.window == window_ &&
                       notify.atom == property_ && notify.state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!event) {
                abandonProperty();
                return {Outcome::unanswered, {}};
            }
            const std::optional<PropertyShape> shape = peekProperty();
            if (!shape) {
                return {Outcome::unanswered, {}};
            }
            if (data.size() + shape->size > budget_) {
                abandonProperty();
                return dropTooLarge(name, data.size() + shape->size);
            }
            uint8_t format = 0;
            const std::optional<QByteArray> chunk = takeProperty(&format);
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
    XcbConnection connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    int abandoned_ = 0;
};

} // namespace

ClipboardContents readSelection(const QByteArray& displayName, Clipboard::Selection selection,
                                const ClipboardReadLimits& limits) {
    SelectionReader reader(displayName, limits);
    return reader.read(selection);
}

} // namespace talvex::x11
