#pragma once

#include "ports/Accessibility.h"
#include "ports/Clipboard.h"
#include "ports/KeystrokePoster.h"
#include "ports/Workspace.h"
#include "services/Pipeline.h"
#include "services/insertion/ClipboardSnapshot.h"
#include "services/insertion/ClipboardSnapshotter.h"
#include "services/insertion/InsertionRoute.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace talvex {

// The waits of one paste.
struct InsertionTiming {
    int settleMs = 50;         // after the clipboard write, before the keystroke
    int keyHoldMs = 20;        // between key-down and key-up
    int restoreDelayMs = 500;  // from the application's taking the text to the clipboard restore
    int modifierWaitMs = 1000; // longest wait for the user to let go of the shortcut's modifiers
    // Longest wait from the keystroke for the application to take the text; past it the paste counts
    // as failed, but the text stays on the clipboard for a keystroke the application has not read yet.
    int takeWaitMs = 1500;
    // How long the text stays there for such an application, from the keystroke.
    int holdMs = 30'000;
    int clipboardAnswerTimeoutMs = ClipboardSnapshot::defaultAnswerTimeoutMs;
    // The reads of the clipboard made ahead of the paste (see prepareForInsertion).
    ClipboardSnapshotter::Timing snapshots;
};

// Puts the text of a dictation at the text cursor of the frontmost application: by pasting it through
// the clipboard or by writing it into the focused element through the accessibility interface. When the
// clipboard's owner has not handed over all it holds, the clipboard is left alone and the text typed as
// keystrokes instead.
//
// A paste is over when the application asks for the text, and the user's clipboard goes back half a
// second later. An application that does not ask in time (it hangs, and the keystroke waits in its
// queue) makes the paste count as failed, yet the text stays on the clipboard, so that the keystroke
// pastes it and not the user's contents once the application runs again; the user's clipboard goes
// back after that read (and the text is reported as delivered after all), when another program takes
// the clipboard (nothing then to put back), or once the hold ends. All of it on timers and events: the
// main thread never waits for the application. Main thread only.
class TextInsertionService : public TextInserter {
public:
    struct Ports {
        std::shared_ptr<Workspace> workspace;         // may be null: no application is then known
        std::shared_ptr<Accessibility> accessibility; // may be null: only the paste is used
        std::shared_ptr<Clipboard> clipboard;
        std::shared_ptr<KeystrokePoster> keystrokes;
    };

    using Timing = InsertionTiming;
    using Outcome = std::function<void(bool inserted)>;

    // Blocks the calling thread; the default sleeps.
    using Sleeper = std::function<void(int milliseconds)>;

    // Constructed on the main thread: the clipboard restore is scheduled there.
    explicit TextInsertionService(Ports ports, Timing timing = {}, Sleeper sleeper = {});
    // Puts back a clipboard whose restore is still pending; an outcome not told yet is a failure.
    ~TextInsertionService() override;

    TextInsertionService(const TextInsertionService&) = delete;
    TextInsertionService& operator=(const TextInsertionService&) = delete;

    // Starts reading the clipboard, so that a slow owner has the whole recording to answer.
    void prepareForInsertion() override;
    // True when an accessibility write was accepted, the paste keystroke was posted or the text typed.
    bool insertText(const QString& text) override;
    // `done` learns whether the text got there: for a paste, whether the application took it in time.
    void insertTextThen(const QString& text, Outcome done) override;
    void setLateDeliveryHandler(std::function<void(const QString& text)> handler) override;

    bool insertWithAccessibility(const QString& text, qint64 applicationPid = 0);
    bool trySetTextInDescendants(AccessibleElement& element, const QString& text, int depth);
    // True when the keystroke was posted or the text typed. `done`, when given, runs once: at once when
    // nothing was pasted, else once the application has taken the text or the wait for it has ended.
    bool pasteWithClipboardFallback(const QString& text, const PasteChord& chord = PasteChord::controlV(),
                                    Outcome done = {});
    // Types the text as keystrokes, for when the clipboard cannot be borrowed.
    bool typeInstead(const QString& text, const PasteChord& chord);

    // The deepest depth trySetTextInDescendants still searches below: five generations in all.
    static constexpr int maxDescendantDepth = 4;

private:
    // What the clipboard held before a paste, waiting to be put back.
    struct PendingRestore {
        QString text; // what the paste put on the clipboard
        std::optional<ClipboardSnapshot> clipboard;
        std::optional<ClipboardSnapshot> primary;
        Clipboard::Selection pasted = Clipboard::Selection::clipboard; // where the chord pastes from
        quint64 readsBefore = 0; // of `pasted`, before the keystroke (a clipboard manager's copy)
        bool taken = false;      // the application asked for the text
        Outcome done;            // the outcome, while not told yet
        bool toldFailed = false;
    };

    bool insert(const QString& text, Outcome done);
    static bool setValueIfEmpty(AccessibleElement& element, const QString& text);
    ClipboardSnapshot snapshotFor(Clipboard::Selection selection);
    ClipboardReadLimits pasteLimits() const;
    void restore(PendingRestore& pending);
    void waitForTheTake(const std::shared_ptr<PendingRestore>& pending);
    void checkTaken();
    void takeWaitEnded(const std::shared_ptr<PendingRestore>& pending);
    void holdEnded(const std::shared_ptr<PendingRestore>& pending);
    // Runs `work` on the paste after `milliseconds`, unless another paste has taken its place by then.
    void later(int milliseconds, const std::shared_ptr<PendingRestore>& pending,
               void (TextInsertionService::*work)(const std::shared_ptr<PendingRestore>&));
    void stopWaiting(const std::shared_ptr<PendingRestore>& pending);
    // Puts the clipboard back (where it still holds the text) and ends the paste.
    void finish(const std::shared_ptr<PendingRestore>& pending);
    static void tell(PendingRestore& pending, bool inserted);

    Ports ports_;
    Timing timing_;
    Sleeper sleep_;
    std::unique_ptr<QObject> mainThreadContext_;
    std::unique_ptr<ClipboardSnapshotter> snapshots_; // null without a clipboard
    std::shared_ptr<PendingRestore> pending_;
    std::function<void(const QString& text)> lateDelivery_;
};

} // namespace talvex
