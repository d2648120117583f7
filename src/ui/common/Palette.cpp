/*
 * Returns constant colours for states and derives the others from the palette passed in, keeping
 * nothing between calls.
 */
#include "ui/common/Palette.h"

namespace talvex::uistyle {

QColor systemRed() {
    return QColor(255, 59, 48);
}
QColor systemGreen() {
    return QColor(52, 199, 89);
}
QColor systemYellow() {
    return QColor(255, 204, 0);
}

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor secondaryColor(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    // Replaces the text colour's own alpha; a window lightness of exactly 0.5 counts as light.
    color.setAlphaF(isDark(palette) ? 0.60 : 0.55);
    return color;
}

QColor accentColor(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}

} // namespace talvex::uistyle
