#include "services/insertion/TextInsertionService.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <utility>

namespace talvex {

TextInsertionService::TextInsertionService(Ports ports, Timing timing, Sleeper sleeper)
    : ports_(std::move(ports)), timing_(timing), sleep_(std::move(sleeper)),
      mainThreadContext_(std::make_unique<QObject>()) {
    if (ports_.clipboard) {
        snapshots_ = std::make_unique<ClipboardSnapshotter>(ports_.clipboard, timing_.snapshots);
        // Reads are counted on the clipboard's own thread; the paste waiting for one hears of it here.
        ports_.clipboard->setReadHandler([this, context = mainThreadContext_.get()](Clipboard::Selection) {
            QMetaObject::invokeMethod(
                context, [this]() { checkTaken(); }, Qt::QueuedConnection);
        });
    }
    if (!sleep_) {
        sleep_ = [](int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); };
    }
}

TextInsertionService::~TextInsertionService() {
    if (ports_.clipboard) {
        ports_.clipboard->setReadHandler(nullptr);
    }
    // Quitting before the restore must not leave the dictated text in place of what the user had copied.
    mainThreadContext_.reset();
    if (pending_) {
        restore(*pending_);
        tell(*pending_, false);
    }
}

void TextInsertionService::prepareForInsertion() {
    if (snapshots_) {
        snapshots_->begin();
    }
}

bool TextInsertionService::insertText(const QString& text) {
    return insert(text, {});
}

void TextInsertionService::insertTextThen(const QString& text, Outcome done) {
    insert(text, std::move(done));
}

void TextInsertionService::setLateDeliveryHandler(std::function<void(const QString& text)> handler) {
    lateDelivery_ = std::move(handler);
}

bool TextInsertionService::insert(const QString& text, Outcome done) {
    std::optional<FrontmostApplication> application;
    if (ports_.workspace) {
        application = ports_.workspace->frontmostApplication();
    }
    const InsertionRoute route = routeFor(application.value_or(FrontmostApplication{}));
    if (route.pasteFirst) {
        return pasteWithClipboardFallback(text, route.chord, std::move(done));
    }
    if (insertWithAccessibility(text, application ? application->pid : 0)) {
        if (done) {
            done(true);
        }
        return true;
    }
    return pasteWithClipboardFallback(text, route.chord, std::move(done));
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

bool TextInsertionService::pasteWithClipboardFallback(const QString& text, const PasteChord& chord,
                                                      Outcome done) {
    const auto answer = [&done](bool inserted) {
        if (done) {
            done(inserted);
        }
        return inserted;
    };
    if (!ports_.keystrokes) {
        return answer(false);
    }
    // A session whose clipboard this program cannot set (GNOME on Wayland has no data-control) can
    // still take the text as keystrokes, from posters that can type.
    if (!ports_.clipboard) {
        return answer(typeInstead(text, chord));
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
        return answer(typeInstead(text, chord));
    }

    // Pressing the chord while the clipboard still holds the user's contents would paste those instead.
    if (!clipboard.writeText(Clipboard::Selection::clipboard, text) ||
        (chord.pastesPrimary && !clipboard.writeText(Clipboard::Selection::primary, text))) {
        restore(*pending);
        return answer(false);
    }
    // The earlier paste's text is gone from the clipboard, and what it was to put back is this one's now.
    if (pending_) {
        stopWaiting(pending_);
    }
    sleep_(timing_.settleMs);

    // A modifier of the push-to-talk shortcut still held would turn the chord into another shortcut.
    ports_.keystrokes->waitForModifiersReleased(timing_.modifierWaitMs);
    // Whatever asked for the text before the keystroke (a clipboard manager keeping a copy) is not the
    // application taking the paste.
    pending->pasted = chord.pastesPrimary ? Clipboard::Selection::primary : Clipboard::Selection::clipboard;
    pending->readsBefore = clipboard.readCount(pending->pasted);
    if (!ports_.keystrokes->postKey(chord.keyCode, chord.modifiers, true)) {
        // Nothing was pasted: the user's clipboard goes back at once.
        restore(*pending);
        return answer(false);
    }
    sleep_(timing_.keyHoldMs);
    ports_.keystrokes->postKey(chord.keyCode, chord.modifiers, false);

    pending->done = std::move(done);
    waitForTheTake(pending);
    return true;
}

void TextInsertionService::waitForTheTake(const std::shared_ptr<PendingRestore>& pending) {
    pending_ = pending;
    later(timing_.takeWaitMs, pending, &TextInsertionService::takeWaitEnded);
    later(timing_.holdMs, pending, &TextInsertionService::holdEnded);
    // The application may have asked while the key was held.
    checkTaken();
}

// The application does not run, or has nowhere to paste: the paste has failed, but the keystroke may
// still be read, so the text stays on the clipboard.
void TextInsertionService::takeWaitEnded(const std::shared_ptr<PendingRestore>& pending) {
    if (!pending->taken) {
        tell(*pending, false);
    }
}

void TextInsertionService::holdEnded(const std::shared_ptr<PendingRestore>& pending) {
    if (!pending->taken) {
        finish(pending);
    }
}

void TextInsertionService::checkTaken() {
    const std::shared_ptr<PendingRestore> pending = pending_;
    if (!pending || pending->taken || ports_.clipboard->readCount(pending->pasted) <= pending->readsBefore) {
        return;
    }
    pending->taken = true;
    const bool late = pending->toldFailed;
    tell(*pending, true);
    if (late && lateDelivery_) {
        lateDelivery_(pending->text);
    }
    // An application may ask more than once (for the list of formats, then for the data in another
    // form): the text stays a moment longer.
    later(timing_.restoreDelayMs, pending, &TextInsertionService::finish);
}

void TextInsertionService::later(int milliseconds, const std::shared_ptr<PendingRestore>& pending,
                                 void (TextInsertionService::*work)(const std::shared_ptr<PendingRestore>&)) {
    QTimer::singleShot(milliseconds, mainThreadContext_.get(),
                       [this, work, weak = std::weak_ptr<PendingRestore>(pending)]() {
                           const std::shared_ptr<PendingRestore> current = weak.lock();
                           if (current && current == pending_) {
                               (this->*work)(current);
                           }
                       });
}

void TextInsertionService::stopWaiting(const std::shared_ptr<PendingRestore>& pending) {
    tell(*pending, false);
    if (pending_ == pending) {
        pending_.reset();
    }
}

void TextInsertionService::finish(const std::shared_ptr<PendingRestore>& pending) {
    restore(*pending);
    stopWaiting(pending);
}

void TextInsertionService::tell(PendingRestore& pending, bool inserted) {
    if (!pending.done) {
        return;
    }
    const Outcome done = std::exchange(pending.done, nullptr);
    pending.toldFailed = !inserted;
    done(inserted);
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

// A paste that follows another before its restore would otherwise capture the earlier dictated text and
// later restore that instead of what the user had copied. The earlier paste then ends without a restore.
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
