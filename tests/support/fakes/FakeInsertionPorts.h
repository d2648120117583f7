/*
 * Records what insertion code asks of the desktop and answers from public fields that a test sets
 * beforehand. The order across fakes is only meaningful when they are built with the same EventLog
 * pointer. The clipboard keeps contents, ownership and counters per selection; a copy by the user
 * and a write by the program both replace the state under the mutex and then go through changed(),
 * which tells the listener. To play a whole paste, a test can hook onKeyDown and call
 * applicationReads() from it, which in turn reaches the read handler.
 */
#pragma once

// In-memory stand-ins for what text insertion reaches the desktop through: the frontmost application,
// the accessibility tree, the clipboard and the keystroke poster. They share one log, so a test can
// check the order of everything a paste did.

#include "ports/Accessibility.h"
#include "ports/Clipboard.h"
#include "ports/KeystrokePoster.h"
#include "support/fakes/FakeWorkspace.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace talvex::fakes {

using EventLog = std::shared_ptr<QStringList>;

inline QString selectionName(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? QStringLiteral("clipboard")
                                                        : QStringLiteral("primary");
}

class FakeElement : public AccessibleElement {
public:
    FakeElement(QString name, EventLog log) : name(std::move(name)), log(std::move(log)) {}

    QString name;
    EventLog log;
    std::optional<QString> content = QString(); // nothing: no text interface
    bool acceptsSelectedText = false;
    bool acceptsValue = false;
    bool childrenReadable = true;
    QList<std::shared_ptr<AccessibleElement>> kids;

    std::shared_ptr<FakeElement> addChild(const QString& childName) {
        // The child writes to the parent's log, so attempts on a whole tree stay in one sequence.
        // The concrete type is returned because kids holds base pointers, through which the test
        // could not set the accepts flags.
        auto child = std::make_shared<FakeElement>(childName, log);
        kids.append(child);
        return child;
    }

    Result<void> setSelectedText(const QString& text) override {
        // Logged before the check, so the log shows attempts, including refused ones; whether the
        // write took effect shows in content.
        log->append(QStringLiteral("selected text %1").arg(name));
        if (!acceptsSelectedText) {
            return refused();
        }
        // Adds at the end, as there is no cursor or selection here: "ab" and then "c" gives "abc".
        // An element without a text interface starts from an empty string, and text() succeeds on
        // it from then on.
        content = content.value_or(QString()) + text;
        return {};
    }
    Result<void> setValue(const QString& text) override {
        log->append(QStringLiteral("value %1").arg(name));
        if (!acceptsValue) {
            return refused();
        }
        // Replaces the whole content, unlike setSelectedText(), which adds to it.
        content = text;
        return {};
    }
    Result<QString> text() override {
        if (!content) {
            return Error::platform(QStringLiteral("no text interface"));
        }
        return *content;
    }
    Result<QList<std::shared_ptr<AccessibleElement>>> children() override {
        if (!childrenReadable) {
            return Error::platform(QStringLiteral("children unreadable"));
        }
        return kids;
    }

private:
    static Error refused() { return Error::platform(QStringLiteral("write refused")); }
};

class FakeAccessibility : public Accessibility {
public:
    explicit FakeAccessibility(EventLog log) : log(std::move(log)) {}
    EventLog log;
    std::shared_ptr<FakeElement> focused;
    // Stays -1 until the first focusedElement() call, so a test can see that nobody asked.
    qint64 askedPid = -1;

    std::shared_ptr<AccessibleElement> focusedElement(qint64 applicationPid) override {
        askedPid = applicationPid;
        log->append(QStringLiteral("focused element"));
        // Null until the test sets an element, which plays an application with nothing in focus.
        return focused;
    }
};

class FakeClipboard : public Clipboard {
public:
    explicit FakeClipboard(EventLog log) : log(std::move(log)) {}

    struct State {
        QList<ClipboardItem> items;
        std::optional<QString> owned; // the text while this program holds the selection
    };
    EventLog log;
    std::map<Selection, State> state;
    // The bound passed to the latest readItems(), or -1 before the first read.
    int lastAnswerTimeoutMs = -1;
    // A read on another thread waits this long before answering (an owner slow to hand over), and gives
    // up as incomplete when the read's bound is shorter.
    int answerDelayMs = 0;
    std::map<Selection, quint64> changes;
    std::function<void(Selection)> changeHandler;
    std::map<Selection, quint64> reads;
    std::function<void(Selection)> readHandler;
    // Reads may come from the snapshotter's threads.
    std::recursive_mutex mutex;

    static ClipboardItem textItem(const QString& text) {
        return ClipboardItem{{QStringLiteral("text/plain"), text.toUtf8()}};
    }
    // Another program takes the selection.
    void userCopies(const QList<ClipboardItem>& items, Selection selection = Selection::clipboard) {
        {
            std::lock_guard lock(mutex);
            // Clearing owned marks the selection as held by someone else: isHeldByThisProgram()
            // turns false and applicationReads() stops counting.
            state[selection] = State{items, std::nullopt};
        }
        changed(selection);
    }
    void changed(Selection selection) {
        // The handler is copied under the lock and called after it is released. It may therefore
        // take its time, wait for another thread that uses this clipboard, or install a new
        // handler without destroying the one that is running.
        std::function<void(Selection)> handler;
        {
            std::lock_guard lock(mutex);
            // Raised before the handler runs, so a handler that asks changeCount() already gets
            // the new number.
            ++changes[selection];
            handler = changeHandler;
        }
        if (handler) {
            handler(selection);
        }
    }
    // An application asks for the data of the selection, as a paste does; counted only while this
    // program holds it, as the adapters count. Any thread.
    void applicationReads(Selection selection = Selection::clipboard) {
        std::function<void(Selection)> handler;
        {
            std::lock_guard lock(mutex);
            if (!state[selection].owned) {
                return;
            }
            log->append(QStringLiteral("application reads %1").arg(selectionName(selection)));
            ++reads[selection];
            handler = readHandler;
        }
        if (handler) {
            handler(selection);
        }
    }
    const QList<ClipboardItem>& items(Selection selection = Selection::clipboard) {
        return state[selection].items;
    }

    ClipboardContents readItems(Selection selection, const ClipboardReadLimits& limits) override {
        std::unique_lock lock(mutex);
        lastAnswerTimeoutMs = limits.answerTimeoutMs;
        log->append(QStringLiteral("read %1").arg(selectionName(selection)));
        // The contents are taken before the delay. If the user copies something else during the
        // wait, this read still returns the old items, while changeCount() has moved on.
        const QList<ClipboardItem> items = state[selection].items;
        const int delay = answerDelayMs;
        // Released before the wait, so a slow read does not block writes, copies or other reads on
        // this clipboard.
        lock.unlock();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < delay) {
            // With a delay of 50 ms and a bound of 20 ms, the read gives up after about 20 ms with
            // no items and false. Cancelling is noticed within a few milliseconds because the
            // sleep is short. With no delay the loop is skipped, so the read completes whatever
            // the bound or the cancel flag says.
            if (clock.elapsed() >= limits.answerTimeoutMs || (limits.cancelled && *limits.cancelled)) {
                return {{}, false};
            }
            QThread::msleep(2);
        }
        return {items, true};
    }
    bool isHeldByThisProgram(Selection selection) override {
        std::lock_guard lock(mutex);
        return state[selection].owned.has_value();
    }
    quint64 changeCount(Selection selection) override {
        std::lock_guard lock(mutex);
        return changes[selection];
    }
    void setChangeHandler(std::function<void(Selection)> handler) override {
        std::lock_guard lock(mutex);
        changeHandler = std::move(handler);
    }
    quint64 readCount(Selection selection) override {
        std::lock_guard lock(mutex);
        return reads[selection];
    }
    void setReadHandler(std::function<void(Selection)> handler) override {
        std::lock_guard lock(mutex);
        readHandler = std::move(handler);
    }
    void writeItems(Selection selection, const QList<ClipboardItem>& items) override {
        {
            std::lock_guard lock(mutex);
            log->append(QStringLiteral("restore %1").arg(selectionName(selection)));
            QString text;
            if (!items.isEmpty()) {
                // Only the first item's plain text becomes the owned text. An empty list, or a
                // first item without that format, still leaves owned set to an empty text, so the
                // selection counts as held by this program.
                text = QString::fromUtf8(items.first().value(QStringLiteral("text/plain")));
            }
            state[selection] = State{items, text};
        }
        changed(selection);
    }
    bool refuseWrites = false;

    Result<void> writeText(Selection selection, const QString& text) override {
        // Applies to writeText() alone; writeItems() still works. A refused write leaves the
        // contents, the owner and the change count as they were, and no handler is called.
        if (refuseWrites) {
            log->append(QStringLiteral("write refused"));
            return Error::platform(QStringLiteral("write refused"));
        }
        {
            std::lock_guard lock(mutex);
            // Both values go in through one arg() call, so a text that itself contains "%1" or
            // "%2" is logged as it stands.
            log->append(QStringLiteral("write %1 %2").arg(selectionName(selection), text));
            state[selection] = State{{textItem(text)}, text};
        }
        changed(selection);
        return {};
    }
    std::optional<QString> ownText(Selection selection) override {
        std::lock_guard lock(mutex);
        return state[selection].owned;
    }
};

class FakeKeystrokePoster : public KeystrokePoster {
public:
    explicit FakeKeystrokePoster(EventLog log) : log(std::move(log)) {}
    EventLog log;
    bool failKeyDown = false;
    bool failTyping = false;
    // What the focused application does with each key-down (a target that runs takes the paste there).
    std::function<void(std::uint32_t keyCode, std::uint64_t modifierFlags)> onKeyDown;

    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override {
        // Only key-downs can fail, so a key-up is still logged and succeeds while the flag is set.
        if (keyDown && failKeyDown) {
            log->append(QStringLiteral("key down failed"));
            return Error::platform(QStringLiteral("key down failed"));
        }
        // The flags are written in hexadecimal: key code 9 with flags 256 gives "key down 9
        // 0x100".
        log->append(QStringLiteral("key %1 %2 0x%3")
                        .arg(keyDown ? QStringLiteral("down") : QStringLiteral("up"))
                        .arg(keyCode)
                        .arg(modifierFlags, 0, 16));
        // Runs after the log entry, so whatever the application does in response is listed behind
        // the key-down that caused it.
        if (keyDown && onKeyDown) {
            onKeyDown(keyCode, modifierFlags);
        }
        return {};
    }
    Result<void> typeText(const QString& text) override {
        if (failTyping) {
            log->append(QStringLiteral("type failed"));
            return Error::platform(QStringLiteral("type failed"));
        }
        log->append(QStringLiteral("type %1").arg(text));
        return {};
    }
    bool waitForModifiersReleased(int timeoutMs) override {
        // Returns at once without waiting; the log keeps the timeout that the caller chose.
        log->append(QStringLiteral("wait modifiers %1").arg(timeoutMs));
        return true;
    }
    bool hasPostAccess() override { return true; }
    void requestPostAccess() override {}
};

} // namespace talvex::fakes
