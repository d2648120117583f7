/*
 * Records a shortcut by filtering the whole application's events between a click and the first
 * completed combination. Each key event is translated, handed to recording_ for the decision, and
 * swallowed or passed on as the outcome says. listening_ mirrors whether the filter is installed,
 * so it changes only together with the install and remove calls.
 */
#include "ui/settings/HotKeyRecorderField.h"

#include "ui/settings/QtKeyTranslation.h"

#include <QApplication>
#include <QKeyEvent>

namespace talvex {

HotKeyRecorderField::HotKeyRecorderField(QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("hotKeyRecorder"));
    setText(hotKey_.keyCapNames());
    connect(this, &QPushButton::clicked, this, &HotKeyRecorderField::startRecording);
}

HotKeyRecorderField::~HotKeyRecorderField() {
    stopListening();
}

void HotKeyRecorderField::setHotKey(const HotKey& hotKey) {
    hotKey_ = hotKey;
    if (!listening_) {
        setText(hotKey_.keyCapNames());
    }
}

void HotKeyRecorderField::startRecording() {
    // A second click restarts: one filter stays installed, and the chord seen so far is forgotten.
    recording_.reset();
    setText(recordingPrompt());
    if (!listening_) {
        listening_ = true;
        qApp->installEventFilter(this);
    }
}

void HotKeyRecorderField::stopListening() {
    // The flag makes this harmless when nothing is installed, as when the destructor calls it on
    // an idle field.
    if (listening_) {
        listening_ = false;
        qApp->removeEventFilter(this);
    }
    recording_.reset();
}

bool HotKeyRecorderField::eventFilter(QObject* watched, QEvent* event) {
    if (!listening_) {
        return QPushButton::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claim every key for the recording, so no shortcut of the window fires before the key press
        // reaches this filter.
        event->accept();
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto translated = translateKeyEvent(*static_cast<QKeyEvent*>(event));
        if (!translated) {
            // Releases of ordinary keys translate to nothing and go on to their widget.
            return false;
        }
        const HotKeyRecording::Outcome outcome = recording_.handle(*translated);
        if (outcome.recorded) {
            // Listening ends before the signal, so a slot finds isRecording() false and the new
            // value in place, and a setHotKey() from it changes the button's text.
            stopListening();
            hotKey_ = *outcome.recorded;
            setText(hotKey_.keyCapNames());
            emit hotKeyRecorded(hotKey_);
        }
        if (outcome.consumed) {
            event->accept();
        }
        return outcome.consumed;
    }
    default:
        // Mouse events pass through, which is how a second click still reaches the button during a
        // recording.
        return false;
    }
}

} // namespace talvex
