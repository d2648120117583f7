#pragma once

// The tones every window of the program paints with. Fixed tones for states (red for an error, green for
// a grant, yellow for a warning); the rest comes from the widget's palette when painting, so the windows
// follow the desktop's light or dark palette.

#include <QColor>
#include <QPalette>

namespace talvex::uistyle {

QColor systemRed();
QColor systemGreen();
QColor systemYellow();
// Whether the palette is a dark one (its window colour is dark).
bool isDark(const QPalette& palette);
// Text of lesser importance: the text colour, partly transparent.
QColor secondaryColor(const QPalette& palette);
QColor accentColor(const QPalette& palette);

} // namespace talvex::uistyle
