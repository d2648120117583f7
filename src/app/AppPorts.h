#pragma once

// The pieces the application model drives but does not build: the user-interface parts (implemented in
// src/ui), and the shortcut sources of ports/Shortcuts.h. All are used on the main thread only.

#include "ports/Shortcuts.h"

namespace talvex {

// The floating recording island.
class RecordingIsland {
public:
    virtual ~RecordingIsland() = default;
    // Shows the island in its recording look (bars), creating it on first use; placing it again each time.
    virtual void show() = 0;
    // The same, with the time since this call beside the bars (a recording that runs until the shortcut
    // is pressed again).
    virtual void showWithElapsedTime() { show(); }
    // Hides the island; does nothing when it was never shown.
    virtual void hide() = 0;
    // The latest microphone level (0.05 to 1.0), picked up by the next frame; ignored until first shown.
    virtual void setAudioLevel(float level) = 0;
    // The model only ever passes true (show() returns to the recording look); ignored until first shown.
    virtual void setTranscribing(bool transcribing) = 0;
};

// The owner of the settings window. Holds the model weakly; when the window closes it calls
// AppModel::cancelPermissionPolling().
class SettingsWindowPresenter {
public:
    virtual ~SettingsWindowPresenter() = default;
    // Opens a fresh settings window (replacing an open one) and brings it to the front.
    virtual void show() = 0;
    // The same, with the time since this call beside the bars (a recording that runs until the shortcut
    // is pressed again).
    virtual void showWithElapsedTime() { show(); }
    // The same, scrolled to the shortcut card with its recorder focused.
    virtual void showShortcut() { show(); }
    // A settings window is on screen (what it shows needs no notification).
    virtual bool isShowing() const { return false; }
};

} // namespace talvex
