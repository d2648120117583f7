#pragma once

#include "models/UserSettings.h"
#include "ui/settings/SettingsWidgets.h"

class QLineEdit;

namespace talvex::settingsui {

// The Transcription panel's advanced choice: an OpenAI-compatible server used instead of Groq, by its base
// URL. An address that cannot be used is said under the field as it is typed (the save refuses it too);
// edits go into the window's form.
class EndpointCard : public SettingsCard {
    Q_OBJECT
public:
    explicit EndpointCard(SettingsValues& form, QWidget* parent = nullptr);

    // Shows the form's value.
    void load();

private:
    void refreshMessage();

    SettingsValues& form_;
    QLineEdit* field_ = nullptr;
    ToneLabel* message_ = nullptr;
    bool loading_ = false;
};

} // namespace talvex::settingsui
