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
    int restoreDelayMs = 500;  // from the keystroke to the clipboard restore
    int modifierWaitMs = 1000; // longest wait for the user to let go of the shortcut's modifiers
    int clipboardAnswerTimeoutMs = ClipboardSnapshot::defaultAnswerTimeoutMs;
    // The reads of the clipboard made ahead of the paste (see prepareForInsertion).
    ClipboardSnapshotter::Timing snapshots;
};

// Puts the text of a dictation at the text cursor of the frontmost application: by pasting it through
// the clipboard (whose contents are put back half a second later) or by writing it into the focused
// element through the accessibility interface. When the clipboard's owner has not handed over all it
// holds, the clipboard is left alone and the text typed as keystrokes instead. Main thread only.
class TextInsertionService : public TextInserter {
public:
    struct Ports {
        std::shared_ptr<Workspace> workspace;         // may be null: no application is then known
        std::shared_ptr<Accessibility> accessibility; // may be null: only the paste is used
        std::shared_ptr<Clipboard> clipboard;
        std::shared_ptr<KeystrokePoster> keystrokes;
    };

    using Timing = InsertionTiming;

    // Blocks the calling thread; the default sleeps.
    using Sleeper = std::function<void(int milliseconds)>;

    // Constructed on the main thread: the clipboard restore is scheduled there.
    explicit TextInsertionService(Ports ports, Timing timing = {}, Sleeper sleeper = {});
    // Puts back a clipboard whose restore is still pending.
    ~TextInsertionService() override;

    TextInsertionService(const TextInsertionService&) = delete;
    TextInsertionService& operator=(const TextInsertionService&) = delete;

    // Starts reading the clipboard, so that a slow owner has the whole recording to answer.
    void prepareForInsertion() override;
    // True when an accessibility write was accepted, the paste keystroke was posted or the text typed.
    bool insertText(const QString& text) override;

    bool insertWithAccessibility(const QString& text, qint64 applicationPid = 0);
    bool trySetTextInDescendants(AccessibleElement& element, const QString& text, int depth);
    bool pasteWithClipboardFallback(const QString& text, const PasteChord& chord = PasteChord::controlV());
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
    };

    static bool setValueIfEmpty(AccessibleElement& element, const QString& text);
    ClipboardSnapshot snapshotFor(Clipboard::Selection selection);
    ClipboardReadLimits pasteLimits() const;
    void restore(PendingRestore& pending);

    Ports ports_;
    Timing timing_;
    Sleeper sleep_;
    std::unique_ptr<QObject> mainThreadContext_;
    std::unique_ptr<ClipboardSnapshotter> snapshots_; // null without a clipboard
    std::shared_ptr<PendingRestore> pending_;
};

} // namespace talvex
