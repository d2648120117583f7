#pragma once

#include "app/AppPorts.h"

#include <QObject>
#include <QPointer>

namespace talvex {

class AppModel;
class SettingsView;

// Owns the settings window: opens a fresh one on request (replacing one already open, so the form
// always starts from the stored settings) and stops the model's permission poll when it closes. Holds
// the model weakly.
class SettingsWindowManager : public QObject, public SettingsWindowPresenter {
    Q_OBJECT
public:
    explicit SettingsWindowManager(AppModel& model, QObject* parent = nullptr);
    ~SettingsWindowManager() override;

    void show() override;
    // The open window; null when none is open.
    SettingsView* window() const { return window_; }

private:
    void windowWillClose(SettingsView* window);

    QPointer<AppModel> model_;
    QPointer<SettingsView> window_;
};

} // namespace talvex
