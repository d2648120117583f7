#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>

namespace talvex {

class AppModel;
class MenuBarContentView;

// The popup window that holds MenuBarContentView next to the tray icon. It closes when the user clicks
// anywhere else (or presses Escape), takes the keyboard while open, and follows its content's height.
// Used from the keyboard alone: it opens with the focus on its first control, Tab and Shift+Tab move
// through the controls, Space or Enter presses a button, and Escape closes it, leaving the keyboard where
// it was before. Screen readers find it as a window of the program.
class MenuBarPopover : public QWidget {
    Q_OBJECT
public:
    // Distance between the tray icon (or the pointer) and the popover.
    static constexpr int gap = 4;
    // A click outside closes the popover; when that click was on the tray icon, the icon's own toggle
    // arrives right after and must not open it again.
    static constexpr int reopenGuardMs = 400;

    explicit MenuBarPopover(AppModel& model, QWidget* parent = nullptr);
    ~MenuBarPopover() override;

    MenuBarContentView* content() const { return content_; }

    // The tray icon's click: closes the popover when it is open, otherwise opens it at the icon. An empty
    // `iconGeometry` (StatusNotifierItem hosts do not tell where the icon is) opens it at the pointer.
    void toggle(const QRect& iconGeometry);
    // Opens (or moves) the popover at the icon, or at the pointer when `iconGeometry` is empty.
    void popUp(const QRect& iconGeometry);

    // Where a popover of `size` goes for an icon at `anchor` (or, when it is empty, the pointer at
    // `pointer`) on a screen whose free area is `available`: centred on the icon, below it when the icon
    // is in the upper half of the screen and above it otherwise, and always kept inside `available`.
    static QRect placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                           const QRect& screenGeometry, const QRect& available);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void place();
    // The first control Tab would reach.
    QWidget* firstControl() const;
    static bool couldBeOnTheIcon(const QPoint& click, const QRect& iconGeometry);

    MenuBarContentView* content_ = nullptr;
    QRect anchor_;
    QPoint pointer_;
    QElapsedTimer closedByOutsideClick_;
    QPoint outsideClickAt_;
};

} // namespace talvex
