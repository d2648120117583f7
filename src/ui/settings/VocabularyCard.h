#pragma once

#include "models/UserSettings.h"
#include "ui/settings/SettingsWidgets.h"

class QPlainTextEdit;

namespace talvex::settingsui {

// The Transcription panel's vocabulary: names and terms the recogniser should spell as written, sent with
// every recording. The field takes no more than the service reads; edits go into the window's form.
class VocabularyCard : public SettingsCard {
    Q_OBJECT
public:
    explicit VocabularyCard(SettingsValues& form, QWidget* parent = nullptr);

    // Shows the form's value.
    void load();

private:
    void edited();

    SettingsValues& form_;
    QPlainTextEdit* editor_ = nullptr;
    bool loading_ = false;
};

} // namespace talvex::settingsui
