#pragma once

#include "models/UserSettings.h"
#include "ui/settings/SettingsWidgets.h"

class QCheckBox;

namespace talvex::settingsui {

// The General panel's switch for the popover's list of recent dictations. Edits go into the window's form.
class HistoryCard : public SettingsCard {
    Q_OBJECT
public:
    explicit HistoryCard(SettingsValues& form, QWidget* parent = nullptr);

    // Shows the form's value.
    void load();

    static QString switchText() { return QStringLiteral("Keep recent dictations in the menu"); }

private:
    SettingsValues& form_;
    QCheckBox* check_ = nullptr;
    bool loading_ = false;
};

} // namespace talvex::settingsui
