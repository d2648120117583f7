#include "services/insertion/TextInsertionService.h"

#include <QThread>
#include <QTimer>

namespace talvex {

TextInsertionService::TextInsertionService(Ports ports, Timing timing, Sleeper sleeper)
    : ports_(std::move(ports)), timing_(timing), sleep_(std::move(sleeper)),
      mainThreadContext_(std::make_unique<QObject>()) {
    if (ports_.clipboard) {
        snapshots_ = std::make_unique<ClipboardSnapshotter>(ports_.clipboard, timing_.snapshots);
    }
    if (!sleep_) {
        sleep_ = [](int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); };
    }
}

TextInsertionService::~TextInsertionService() {
    // Quitting within half a second of a paste must not leave the dictated text in place of what the
    // user had copied.
    mainThreadContext_.reset();
    if (pending_) {
        restore(*pending_);
    }
}

void TextInsertionService::prepareForInsertion() {
    if (snapshots_) {
        snapshots_->begin();
    }
}

bool TextInsertionService::insertText(const QString& text) {
    std::optional<FrontmostApplication> application;
    if (ports_.workspace) {
        application = ports_.workspace->frontmostApplication();
    }
    const InsertionRoute route = routeFor(application.value_or(FrontmostApplication{}));
    if (route.pasteFirst) {
        return pasteWithClipboardFallback(text, route.chord);
    }
    if (insertWithAccessibility(text, application ? application->pid : 0)) {
        return true;
    }
    return pasteWithClipboardFallback(text, route.chord);
}

bool TextInsertionService::insertWithAccessibility(const QString& text, qint64 applicationPid) {
    if (!ports_.accessibility) {
        return false;
    }
    const std::shared_ptr<AccessibleElement> focused = ports_.accessibility->focusedElement(applicationPid);
    if (!focused) {
        return false;
    }
    if (focused->setSelectedText(text)) {
        return true;
    }
    if (trySetTextInDescendants(*focused, text, 0)) {
        return true;
    }
    return setValueIfEmpty(*focused, text);
}

bool TextInsertionService::trySetTextInDescendants(AccessibleElement& element, const QString& text,
                                                   int depth) {
    if (depth > maxDescendantDepth) {
        return false;
    }
    const auto children = element.children();
    if (!children) {
        return false;
    }
    for (const std::shared_ptr<AccessibleElement>& child : children.value()) {
        if (!child) {
            continue;
        }
        if (child->setSelectedText(text) || setValueIfEmpty(*child, text) ||
            trySetTextInDescendants(*child, text, depth + 1)) {
            return true;
        }
    }
    return false;
}

// Setting the whole value would wipe out whatever the user had typed into the element, so it is only
// done where there is nothing to lose; anything else counts as a refusal and the search goes on.
bool TextInsertionService::setValueIfEmpty(AccessibleElement& element, const QString& text) {
    const Result<QString> current = element.text();
    if (!current || !current.value().isEmpty()) {
        return false;
    }
    return element.setValue(text).ok();
}

bool TextInsertionService::pasteWithClipboardFallback(const QString& text, const PasteChord& chord) {
    if (!ports_.keystrokes) {
        return false;
    }
    // A session whose clipboard this program cannot set (GNOME on Wayland has no data-control) can
    // still take the text as keystrokes, from posters that can type.
    if (!ports_.clipboard) {
        return typeInstead(text, chord);
    }
    Clipboard& clipboard = *ports_.clipboard;

    auto pending = std::make_shared<PendingRestore>();
    pending->text = text;
    pending->clipboard = snapshotFor(Clipboard::Selection::clipboard);
    if (chord.pastesPrimary) {
        pending->primary = snapshotFor(Clipboard::Selection::primary);
    }
    snapshots_->end();
    // An owner that has not handed over everything it holds would lose the rest to the paste: its
    // contents stay where they are, and the text goes in as keystrokes.
    if (!pending->clipboard->isComplete() || (pending->primary && !pending->primary->isComplete())) {
        return typeInstead(text, chord);
    }

    // Pressing the chord while the clipboard still holds the user's contents would paste those instead.
    if (!clipboard.writeText(Clipboard::Selection::clipboard, text) ||
        (chord.pastesPrimary && !clipboard.writeText(Clipboard::Selection::primary, text))) {
        restore(*pending);
        return false;
    }
    sleep_(timing_.settleMs);

    // A modifier of the push-to-talk shortcut still held would turn the chord into another shortcut.
    ports_.keystrokes->waitForModifiersReleased(timing_.modifierWaitMs);
    if (!ports_.keystrokes->postKey(chord.keyCode, chord.modifiers, true)) {
        // Nothing was pasted: the user's clipboard goes back at once.
        restore(*pending);
        return false;
    }
    sleep_(timing_.keyHoldMs);
    ports_.keystrokes->postKey(chord.keyCode, chord.modifiers, false);

    pending_ = pending;
    QTimer::singleShot(timing_.restoreDelayMs, mainThreadContext_.get(), [this, pending]() {
        restore(*pending);
        if (pending_ == pending) {
            pending_.reset();
        }
    });
    return true;
}

bool TextInsertionService::typeInstead(const QString& text, const PasteChord& chord) {
    // A line break typed into a terminal would run what comes before it.
    const bool terminal = chord != PasteChord::controlV();
    if (terminal && (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))) {
        return false;
    }
    ports_.keystrokes->waitForModifiersReleased(timing_.modifierWaitMs);
    return ports_.keystrokes->typeText(text).ok();
}

ClipboardReadLimits TextInsertionService::pasteLimits() const {
    ClipboardReadLimits limits = ClipboardSnapshot::pasteLimits();
    limits.answerTimeoutMs = timing_.clipboardAnswerTimeoutMs;
    return limits;
}

// A paste that follows another within half a second would otherwise capture the earlier dictated text
// and later restore that instead of what the user had copied. The earlier paste's own restore then
// finds its text gone from the clipboard and leaves it alone.
ClipboardSnapshot TextInsertionService::snapshotFor(Clipboard::Selection selection) {
    if (pending_) {
        const std::optional<ClipboardSnapshot>& earlier =
            selection == Clipboard::Selection::clipboard ? pending_->clipboard : pending_->primary;
        if (earlier && ports_.clipboard->ownText(selection) == pending_->text) {
            return *earlier;
        }
    }
    return snapshots_->take(selection, pasteLimits());
}

// Puts each borrowed selection back, but only while it still holds the dictated text this program put
// there: anything the user copied since then is theirs and stays.
void TextInsertionService::restore(PendingRestore& pending) {
    const auto restoreOne = [&](std::optional<ClipboardSnapshot>& snapshot, Clipboard::Selection selection) {
        if (snapshot && ports_.clipboard->ownText(selection) == pending.text) {
            snapshot->restore(*ports_.clipboard, selection);
        }
        snapshot.reset();
    };
    restoreOne(pending.clipboard, Clipboard::Selection::clipboard);
    restoreOne(pending.primary, Clipboard::Selection::primary);
}

} // namespace talvex
