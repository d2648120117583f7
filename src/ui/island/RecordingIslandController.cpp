#include "ui/island/RecordingIslandController.h"

#include "platform/linux/windowhints/WindowHints.h"
#include "ui/island/RecordingIslandView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace talvex {

RecordingIslandController::RecordingIslandController() = default;

RecordingIslandController::~RecordingIslandController() = default;

QRect RecordingIslandController::placement(const QRect& availableGeometry) {
    const int x = availableGeometry.x() + (availableGeometry.width() - panelSize.width()) / 2;
    return {QPoint(x, availableGeometry.y() + topMargin), panelSize};
}

QScreen* RecordingIslandController::targetScreen(const std::optional<QRect>& focusedWindow,
                                                 const QPoint& pointer) {
    if (focusedWindow) {
        if (QScreen* screen = QGuiApplication::screenAt(focusedWindow->center())) {
            return screen;
        }
    }
    if (QScreen* screen = QGuiApplication::screenAt(pointer)) {
        return screen;
    }
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        return primary;
    }
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

void RecordingIslandController::createPanel() {
    // Tool + WindowDoesNotAcceptFocus + ShowWithoutActivating: the window manager neither focuses the
    // panel when it maps nor when it is clicked, and Qt never asks it to.
    Qt::WindowFlags flags =
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    // A window manager that focuses and centres every window it manages (wlroots' own for XWayland) would
    // take the keyboard from the application the text is for: the panel stays unmanaged there, where the
    // compositor shows it above every window, where it is placed, and gives it no focus as a utility window.
    if (windowhints::managerFocusesEveryWindow()) {
        flags |= Qt::X11BypassWindowManagerHint;
    }
    panel_ = std::make_unique<QWidget>(nullptr, flags);
    panel_->setObjectName(QStringLiteral("RecordingIsland"));
    panel_->setWindowTitle(QStringLiteral("TalvexVoice Recording Island"));
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setAttribute(Qt::WA_TranslucentBackground);
    panel_->setFocusPolicy(Qt::NoFocus);
    panel_->setFixedSize(panelSize);

    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view_ = new RecordingIslandView(panel_.get());
    layout->addWidget(view_);
}

void RecordingIslandController::show() {
    present(false);
}

void RecordingIslandController::showWithElapsedTime() {
    present(true);
}

void RecordingIslandController::present(bool withElapsedTime) {
    // A Wayland toplevel cannot stay out of the keyboard focus: compositors focus every window that maps,
    // and the dictated text would then go to the island instead of the application the user is in. The
    // program's windows reach a Wayland desktop through XWayland where it runs; without it the tray icon
    // alone shows the recording.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        return;
    }
    if (!panel_) {
        createPanel();
    }
    // Placed on every call, so the island follows the user from screen to screen. With no screen at all
    // it keeps its last frame.
    if (QScreen* screen = targetScreen(windowhints::activeWindowFrame(), QCursor::pos())) {
        panel_->setGeometry(placement(screen->availableGeometry()));
    }
    // Back to the recording look; the bars and the level keep what they held.
    view_->setTranscribing(false);
    view_->setElapsedTimeShown(withElapsedTime);
    if (panel_->isVisible()) {
        panel_->raise();
    } else {
        // The window manager drops the all-desktops request when a window is withdrawn, so it is made
        // before every mapping. A window that maps goes on top of its layer by itself.
        panel_->winId();
        windowhints::showOnAllDesktops(panel_->windowHandle());
        panel_->show();
    }
}

void RecordingIslandController::hide() {
    if (panel_) {
        panel_->hide();
    }
}

void RecordingIslandController::setAudioLevel(float level) {
    if (view_) {
        view_->setAudioLevel(level);
    }
}

void RecordingIslandController::setTranscribing(bool transcribing) {
    if (view_) {
        view_->setTranscribing(transcribing);
    }
}

} // namespace talvex
