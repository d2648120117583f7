// libatspi pulls in GLib, whose headers use names Qt defines as macros: it comes first.
#include <atspi/atspi.h>

#include "platform/linux/insertion/AtspiAccessibility.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <unistd.h>

#include <algorithm>

namespace talvex::atspi {

namespace {

// The state of one write: its clock, and whether the target stopped answering.
struct Session {
    QElapsedTimer clock;
    int callTimeoutMs = 0;
    int budgetMs = 0;
    bool hung = false;

    // How one call went.
    struct Answer {
        bool sent = false;
        bool error = false;
        bool late = false; // the call took (nearly) its whole time-out
        bool ok() const { return sent && !error && !late; }
    };

    bool usable() const { return !hung && clock.elapsed() < budgetMs; }

    // Runs one AT-SPI call unless the write is already out of time, and notes a target that made the
    // call wait for its whole time-out.
    template <typename Call> Answer call(Call body) {
        Answer answer;
        if (!usable()) {
            return answer;
        }
        answer.sent = true;
        const qint64 started = clock.elapsed();
        GError* error = nullptr;
        body(&error);
        answer.error = error != nullptr;
        if (error) {
            g_error_free(error);
        }
        if (clock.elapsed() - started >= callTimeoutMs * 9 / 10) {
            hung = true;
            answer.late = true;
        }
        return answer;
    }

    template <typename Call> bool run(Call body) { return call(body).ok(); }
};

// Whether a write reached the target and was not refused: it said yes, or it never answered at all (an
// error that only comes at the end of the time-out is the bus giving up, not the target saying no). A
// target that does not answer in time still has the request queued and carries it out once it catches
// up, so repeating the text another way would put it in twice.
bool taken(const Session::Answer& answer, gboolean accepted) {
    if (!answer.sent) {
        return false;
    }
    return answer.error ? answer.late : accepted != FALSE;
}

// A counted reference to a GObject of libatspi.
template <typename T> class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {}
    Ref(const Ref& other) : object_(other.object_) {
        if (object_) {
            g_object_ref(object_);
        }
    }
    Ref& operator=(Ref other) {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) {
            g_object_unref(object_);
        }
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

using Accessible = Ref<AtspiAccessible>;

enum class Units { utf16, characters };

bool hasState(AtspiStateSet* states, AtspiStateType state) {
    return states && atspi_state_set_contains(states, state);
}

// The index into `text` of an offset the target counts in `units`.
qsizetype indexOf(const QString& text, int offset, Units units) {
    if (offset <= 0) {
        return 0;
    }
    if (units == Units::utf16) {
        return std::min<qsizetype>(offset, text.size());
    }
    qsizetype index = 0;
    for (int counted = 0; counted < offset && index < text.size(); ++counted) {
        index += (text[index].isHighSurrogate() && index + 1 < text.size()) ? 2 : 1;
    }
    return index;
}

int lengthIn(const QString& text, Units units) {
    return units == Units::utf16 ? int(text.size()) : int(text.toUcs4().size());
}

class AtspiElement : public AccessibleElement {
public:
    AtspiElement(Accessible object, Units units, std::shared_ptr<Session> session)
        : object_(std::move(object)), units_(units), session_(std::move(session)) {}

    Result<void> setSelectedText(const QString& text) override { return landed(replaceSelection(text)); }

    Result<void> setValue(const QString& text) override { return landed(replaceValue(text)); }

    Result<QString> text() override {
        std::optional<QString> current = readText();
        if (!current) {
            return Error::platform(QStringLiteral("The element's text could not be read."));
        }
        return std::move(*current);
    }

    Result<QList<std::shared_ptr<AccessibleElement>>> children() override {
        const Error unreadable = Error::platform(QStringLiteral("The element's children could not be read."));
        AtspiStateSet* states = nullptr;
        if (!session_->run([&](GError**) { states = atspi_accessible_get_state_set(object_.get()); })) {
            if (states) {
                g_object_unref(states);
            }
            return unreadable;
        }
        const bool managesDescendants = hasState(states, ATSPI_STATE_MANAGES_DESCENDANTS);
        g_object_unref(states);
        QList<std::shared_ptr<AccessibleElement>> list;
        if (managesDescendants) {
            return list;
        }
        gint count = 0;
        if (!session_->run([&](GError** e) { count = atspi_accessible_get_child_count(object_.get(), e); })) {
            return unreadable;
        }
        for (gint i = 0; i < std::min(count, maxChildren); ++i) {
            AtspiAccessible* child = nullptr;
            if (!session_->run(
                    [&](GError** e) { child = atspi_accessible_get_child_at_index(object_.get(), i, e); })) {
                if (child) {
                    g_object_unref(child);
                }
                break;
            }
            if (child) {
                list.append(std::make_shared<AtspiElement>(Accessible(child), units_, session_));
            }
        }
        return list;
    }

private:
    static constexpr gint maxChildren = 512;

    static Result<void> landed(bool changed) {
        if (!changed) {
            return Error::platform(QStringLiteral("The application did not take the text."));
        }
        return {};
    }

    // True only when the text really changed.
    bool replaceSelection(const QString& text) {
        if (!writable()) {
            return false;
        }
        Ref<AtspiText> textInterface(atspi_accessible_get_text_iface(object_.get()));
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object_.get()));
        const std::optional<QString> before = readText();
        if (!textInterface || !editable || !before) {
            return false;
        }
        int start = -1;
        int end = -1;
        gint selections = 0;
        session_->run([&](GError** e) { selections = atspi_text_get_n_selections(textInterface.get(), e); });
        if (selections > 0) {
            AtspiRange* range = nullptr;
            if (session_->run(
                    [&](GError** e) { range = atspi_text_get_selection(textInterface.get(), 0, e); }) &&
                range) {
                start = std::min(range->start_offset, range->end_offset);
                end = std::max(range->start_offset, range->end_offset);
            }
            g_free(range);
        }
        if (start < 0) {
            gint caret = -1;
            session_->run([&](GError** e) { caret = atspi_text_get_caret_offset(textInterface.get(), e); });
            if (caret < 0) {
                return false;
            }
            start = end = caret;
        }

        // Inserting after the selection and deleting it only once the insertion has been seen to land
        // never loses the selected text to a write that is then refused.
        const QByteArray utf8 = text.toUtf8();
        const int length = units_ == Units::utf16 ? int(text.size()) : int(utf8.size());
        gboolean inserted = FALSE;
        const Session::Answer answer = session_->call([&](GError** e) {
            inserted = atspi_editable_text_insert_text(editable.get(), end, utf8.constData(), length, e);
        });
        if (!answer.sent) {
            return false;
        }
        const std::optional<QString> after = readText();
        if (!after) {
            // Too slow to show the result: the write stands as inserted, the selection stays (deleting
            // what cannot be seen could take the user's text) and the caret is left where the target
            // put it.
            return taken(answer, inserted);
        }
        if (*after == *before) {
            return false;
        }
        const int insertedUnits = lengthIn(text, units_);
        int caret = end + insertedUnits;
        QString expected = *before;
        expected.insert(indexOf(*before, end, units_), text);
        if (start < end && *after == expected) {
            if (session_->run(
                    [&](GError** e) { atspi_editable_text_delete_text(editable.get(), start, end, e); })) {
                caret = start + insertedUnits;
            }
        }
        session_->run([&](GError** e) { atspi_text_set_caret_offset(textInterface.get(), caret, e); });
        return true;
    }

    // True only when the text really changed.
    bool replaceValue(const QString& text) {
        if (!writable()) {
            return false;
        }
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object_.get()));
        const std::optional<QString> before = readText();
        if (!editable || !before) {
            return false;
        }
        const QByteArray utf8 = text.toUtf8();
        gboolean set = FALSE;
        const Session::Answer answer = session_->call([&](GError** e) {
            set = atspi_editable_text_set_text_contents(editable.get(), utf8.constData(), e);
        });
        if (!answer.sent) {
            return false;
        }
        const std::optional<QString> after = readText();
        return after ? *after != *before : taken(answer, set);
    }

    // Editable text that is not read-only. A read-only Qt line edit still says EDITABLE; a GTK entry that
    // is not editable says neither, and is caught by the read-back if it slips through.
    bool writable() {
        AtspiStateSet* states = nullptr;
        const bool ok =
            session_->run([&](GError**) { states = atspi_accessible_get_state_set(object_.get()); });
        const bool result = ok && hasState(states, ATSPI_STATE_EDITABLE) &&
                            !hasState(states, ATSPI_STATE_READ_ONLY) &&
                            !hasState(states, ATSPI_STATE_DEFUNCT);
        if (states) {
            g_object_unref(states);
        }
        return result;
    }

    std::optional<QString> readText() {
        Ref<AtspiText> textInterface(atspi_accessible_get_text_iface(object_.get()));
        if (!textInterface) {
            return std::nullopt;
        }
        gchar* raw = nullptr;
        if (!session_->run([&](GError** e) { raw = atspi_text_get_text(textInterface.get(), 0, -1, e); }) ||
            !raw) {
            g_free(raw);
            return std::nullopt;
        }
        QString result = QString::fromUtf8(raw);
        g_free(raw);
        return result;
    }

    Accessible object_;
    Units units_;
    std::shared_ptr<Session> session_;
};

// Finds the FOCUSED element below `root` depth-first, skipping what is not showing and what manages
// its own descendants.
class FocusWalk {
public:
    FocusWalk(Session& session, int maxElements) : session_(session), left_(maxElements) {}

    Accessible find(const Accessible& root) {
        if (!session_.usable() || left_-- <= 0) {
            return {};
        }
        AtspiStateSet* states = nullptr;
        if (!session_.run([&](GError**) { states = atspi_accessible_get_state_set(root.get()); })) {
            if (states) {
                g_object_unref(states);
            }
            return {};
        }
        const bool showing = hasState(states, ATSPI_STATE_SHOWING);
        const bool focused = hasState(states, ATSPI_STATE_FOCUSED);
        const bool managesDescendants = hasState(states, ATSPI_STATE_MANAGES_DESCENDANTS);
        g_object_unref(states);
        if (!showing) {
            return {};
        }
        if (focused) {
            return root;
        }
        if (managesDescendants) {
            return {};
        }
        gint count = 0;
        if (!session_.run([&](GError** e) { count = atspi_accessible_get_child_count(root.get(), e); })) {
            return {};
        }
        for (gint i = 0; i < count && session_.usable(); ++i) {
            AtspiAccessible* child = nullptr;
            session_.run([&](GError** e) { child = atspi_accessible_get_child_at_index(root.get(), i, e); });
            if (!child) {
                continue;
            }
            if (Accessible found = find(Accessible(child))) {
                return found;
            }
        }
        return {};
    }

private:
    Session& session_;
    int left_;
};

bool sessionBusReachable() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
        !qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS")) {
        return true;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QLatin1String("/bus"));
}

} // namespace

AtspiAccessibility::AtspiAccessibility() : AtspiAccessibility(Limits{}) {}

AtspiAccessibility::AtspiAccessibility(Limits limits) : limits_(limits) {}

bool AtspiAccessibility::isAvailable() {
    if (initState_ == 0) {
        // libatspi can be initialised only once: a failed start stays failed for the life of the process.
        const int result = sessionBusReachable() ? atspi_init() : 2;
        initState_ = (result == 0 || result == 1) ? 1 : -1;
        if (initState_ == 1) {
            // Without this, an application started less than 15 s ago gets 15 s for every call.
            atspi_set_timeout(limits_.callTimeoutMs, limits_.callTimeoutMs);
        }
    }
    return initState_ == 1;
}

std::shared_ptr<AccessibleElement> AtspiAccessibility::focusedElement(qint64 applicationPid) {
    if (!isAvailable()) {
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    session->callTimeoutMs = limits_.callTimeoutMs;
    session->budgetMs = limits_.budgetMs;
    session->clock.start();

    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) {
        return nullptr;
    }
    gint appCount = 0;
    if (!session->run([&](GError** e) { appCount = atspi_accessible_get_child_count(desktop.get(), e); })) {
        return nullptr;
    }
    const qint64 ownPid = ::getpid();
    QList<Accessible> applications;
    for (gint i = 0; i < appCount && session->usable(); ++i) {
        AtspiAccessible* raw = nullptr;
        session->run([&](GError** e) { raw = atspi_accessible_get_child_at_index(desktop.get(), i, e); });
        if (!raw) {
            continue;
        }
        Accessible application(raw);
        guint pid = 0;
        session->run([&](GError** e) { pid = atspi_accessible_get_process_id(application.get(), e); });
        if (pid == 0 || qint64(pid) == ownPid || (applicationPid > 0 && qint64(pid) != applicationPid)) {
            continue;
        }
        applications.append(application);
    }

    FocusWalk walk(*session, limits_.maxWalkedElements);
    for (const Accessible& application : applications) {
        Units units = Units::characters;
        gchar* toolkit = nullptr;
        session->run([&](GError** e) { toolkit = atspi_accessible_get_toolkit_name(application.get(), e); });
        if (toolkit && qstrcmp(toolkit, "Qt") == 0) {
            units = Units::utf16;
        }
        g_free(toolkit);

        gint windowCount = 0;
        if (!session->run(
                [&](GError** e) { windowCount = atspi_accessible_get_child_count(application.get(), e); })) {
            continue;
        }
        // The active window first; without one (some toolkits never say ACTIVE), every showing window.
        QList<Accessible> active;
        QList<Accessible> others;
        for (gint i = 0; i < windowCount && session->usable(); ++i) {
            AtspiAccessible* raw = nullptr;
            session->run(
                [&](GError** e) { raw = atspi_accessible_get_child_at_index(application.get(), i, e); });
            if (!raw) {
                continue;
            }
            Accessible window(raw);
            AtspiStateSet* states = nullptr;
            session->run([&](GError**) { states = atspi_accessible_get_state_set(window.get()); });
            (hasState(states, ATSPI_STATE_ACTIVE) ? active : others).append(window);
            if (states) {
                g_object_unref(states);
            }
        }
        if (active.isEmpty() && applicationPid > 0) {
            active = others;
        }
        for (const Accessible& window : active) {
            if (Accessible focused = walk.find(window)) {
                return std::make_shared<AtspiElement>(focused, units, session);
            }
        }
    }
    return nullptr;
}

} // namespace talvex::atspi
