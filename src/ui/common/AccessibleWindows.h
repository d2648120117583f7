#pragma once

class QWidget;

namespace talvex::accessibility {

// Makes the program's own top-level windows of plain widgets read as windows (AT-SPI "frame") named after
// their titles, where Qt would give an unnamed pane. Safe to call more than once; GUI thread only, any
// time after the QApplication exists.
void install();

// Lists `window`, a popup (Qt::Popup), among the program's windows for assistive technology while it is
// shown, as a window named after its title. Qt leaves every popup out of the application's accessible
// children (a menu or a combo box list is reached through the control that opened it), so a popup that is
// a small window of its own, like the tray popover, would be found by no screen reader. Call it once,
// from the GUI thread, any time after the QApplication exists and before the window is first shown.
void exposePopupWindow(QWidget* window);

} // namespace talvex::accessibility
