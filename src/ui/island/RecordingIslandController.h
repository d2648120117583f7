#pragma once

#include "app/AppPorts.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>

class QScreen;
class QWidget;

namespace talvex {

class RecordingIslandView;

// Creates, places, shows and hides the recording island: a frameless, translucent, always-on-top tool
// window that never takes the focus and never activates the program (also when clicked), on every virtual
// desktop, so the application receiving the dictation stays the active window. The window and its view are
// created by the first show() and kept for the rest of the run.
class RecordingIslandController : public RecordingIsland {
public:
    static constexpr QSize panelSize{320, 36};
    // Distance between the top of the screen's available area and the island's top edge.
    static constexpr int topMargin = 12;

    RecordingIslandController();
    ~RecordingIslandController() override;

    // Creates the panel on first use, places it on the screen the user works on, enters the recording
    // look and brings the panel to the front without activating anything.
    void show() override;
    void showWithElapsedTime() override;
    void hide() override;
    void setAudioLevel(float level) override;
    void setTranscribing(bool transcribing) override;

    // Null until the first show().
    QWidget* panel() const { return panel_.get(); }
    RecordingIslandView* islandView() const { return view_; }

    // The island's frame within a screen's available area: centred horizontally, topMargin below its top.
    static QRect placement(const QRect& availableGeometry);
    // The screen of the focused window's centre (where the dictated text goes), else the pointer's, else
    // the primary screen, else the first; null when there is none.
    static QScreen* targetScreen(const std::optional<QRect>& focusedWindow, const QPoint& pointer);

private:
    void createPanel();
    void present(bool withElapsedTime);

    std::unique_ptr<QWidget> panel_;
    RecordingIslandView* view_ = nullptr;
};

} // namespace talvex
