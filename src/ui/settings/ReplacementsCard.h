#pragma once

#include "models/UserSettings.h"
#include "ui/settings/SettingsWidgets.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace talvex::settingsui {

// The Transcription panel's fixed corrections: a table of words and what to write instead, applied to the
// final text of every dictation; and how the recording is packed for the upload. Edits go into the
// window's form; rows without a word are dropped when the settings are saved.
class ReplacementsCard : public SettingsCard {
    Q_OBJECT
public:
    explicit ReplacementsCard(SettingsValues& form, QWidget* parent = nullptr);

    // Shows the form's values.
    void load();

    QTableWidget* table() const { return table_; }

private:
    void edited();
    void addRow();
    void removeRows();

    SettingsValues& form_;
    QTableWidget* table_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QComboBox* formatPicker_ = nullptr;
    bool loading_ = false;
};

} // namespace talvex::settingsui
