/*
 * Edits the form's server address in one line field and judges it at each change. A change runs
 * through textChanged into the form and then to refreshMessage(), which checks the field's text.
 * load() runs the other way, from form to field, and raises loading_ so that the same signal does
 * not write back. The form is held by reference, so it has to outlive the card.
 */
#include "ui/settings/EndpointCard.h"

#include "models/CloudOptions.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace talvex::settingsui {

EndpointCard::EndpointCard(SettingsValues& form, QWidget* parent) : SettingsCard(parent), form_(form) {
    setObjectName(QStringLiteral("endpointCard"));
    contentLayout()->addWidget(new SettingsCardHeader(
        QStringLiteral("Advanced"), QStringLiteral("Use your own OpenAI-compatible server instead of Groq"),
        this));
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("apiBaseUrlField"));
    field_->setAccessibleName(QStringLiteral("Server URL"));
    field_->setPlaceholderText(QStringLiteral("Groq (built in), or e.g. http://localhost:8000/v1"));
    field_->setClearButtonEnabled(true);
    contentLayout()->addWidget(field_);
    auto* note = new ToneLabel(QStringLiteral("The base URL with its version. Transcription and Groq "
                                              "post-processing go there with your API key; https is "
                                              "required except for this computer. Empty uses Groq."),
                               ToneLabel::Tone::secondary, this);
    note->setWordWrap(true);
    note->setFont(captionFont(font()));
    contentLayout()->addWidget(note);
    message_ = new ToneLabel(QString(), ToneLabel::Tone::red, this);
    message_->setObjectName(QStringLiteral("apiBaseUrlMessage"));
    message_->setWordWrap(true);
    message_->setFont(captionFont(font()));
    message_->hide();
    contentLayout()->addWidget(message_);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The text goes into the form as typed, even when the check below rejects it.
        if (!loading_) {
            form_.apiBaseUrl = text;
        }
        refreshMessage();
    });
    load();
}

void EndpointCard::load() {
    loading_ = true;
    field_->setText(form_.apiBaseUrl);
    loading_ = false;
    // setText() emits nothing when the text does not change, as with an empty address on the first
    // load, so the message is refreshed here in any case.
    refreshMessage();
}

void EndpointCard::refreshMessage() {
    const Result<QString> checked = ownserver::checkedBaseUrl(field_->text());
    message_->setText(checked ? QString() : checked.error().message());
    // A passing check has also emptied the text above, so the accessible description is cleared
    // along with the hidden line.
    message_->setVisible(!checked);
    // Read by a screen reader with the field, as the red line is seen with it.
    field_->setAccessibleDescription(message_->text());
}

} // namespace talvex::settingsui
