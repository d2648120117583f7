/*
 * Keeps a text editor and the form's vocabulary string in step. Loading copies the string into the
 * editor; each later change of the text is cut to the allowed length and written back to the form.
 * A flag marks the card's own writes to the editor, whose change signal would otherwise run the
 * edit handler again.
 */
#include "ui/settings/VocabularyCard.h"

#include "models/CloudOptions.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVBoxLayout>

namespace talvex::settingsui {

// The form is held by reference, so it must outlive the card.
VocabularyCard::VocabularyCard(SettingsValues& form, QWidget* parent) : SettingsCard(parent), form_(form) {
    setObjectName(QStringLiteral("vocabularyCard"));
    contentLayout()->addWidget(new SettingsCardHeader(
        QStringLiteral("Vocabulary"),
        QStringLiteral("Names and terms to spell as written, separated by commas"), this));
    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName(QStringLiteral("vocabularyEditor"));
    editor_->setAccessibleName(QStringLiteral("Vocabulary"));
    editor_->setPlaceholderText(QStringLiteral("e.g. TalvexVoice, Kubernetes, Siobhán"));
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setTabChangesFocus(true);
    auto* frame = new OutlineFrame(editor_, this);
    frame->setFixedHeight(64);
    contentLayout()->addWidget(frame);
    auto* note = new ToneLabel(QStringLiteral("Sent with each recording to help the transcription; up to %1 "
                                              "characters.")
                                   .arg(vocabulary::maximumLength),
                               ToneLabel::Tone::secondary, this);
    note->setWordWrap(true);
    note->setFont(captionFont(font()));
    contentLayout()->addWidget(note);
    connect(editor_, &QPlainTextEdit::textChanged, this, &VocabularyCard::edited);
    load();
}

void VocabularyCard::load() {
    loading_ = true;
    editor_->setPlainText(form_.vocabulary);
    loading_ = false;
}

void VocabularyCard::edited() {
    if (loading_) {
        return;
    }
    const QString text = editor_->toPlainText();
    const QString kept = vocabulary::bounded(text);
    // Replacing the text also drops the undo history, so text within the bound is left alone.
    if (kept != text) {
        // A paste past the bound keeps what fits, whole characters only, with the cursor at its end.
        loading_ = true;
        editor_->setPlainText(kept);
        editor_->moveCursor(QTextCursor::End);
        loading_ = false;
    }
    // The replacement above is ignored by the guard, so the cut text reaches the form only here.
    form_.vocabulary = kept;
}

} // namespace talvex::settingsui
