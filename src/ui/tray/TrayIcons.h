#pragma once

// The images of the tray icon and the application icon, drawn in code.

#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

#include <array>

class QPainter;

namespace talvex::trayicons {

// The tray image's logical size (one unit is one pixel at scale 1).
inline constexpr double imageSize = 18;
inline constexpr double barWidth = 3;
inline constexpr double barPitch = 5; // left edge to left edge: a gap of 2
inline constexpr double groupLeft = (imageSize - (2 * barPitch + barWidth)) / 2; // 2.5
inline constexpr double cornerRadius = 1.5;
inline constexpr double minimumBarHeight = 3;
inline constexpr double maximumBarHeight = 13;

// The height of bar `bar` (0, 1, 2 from the left) for a microphone level and animation tick.
double barHeight(float level, qint64 tick, int bar);
// The three bars, left to right, vertically centred in the 18 x 18 image.
std::array<QRectF, 3> waveformBars(float level, qint64 tick);

// The moving waveform; `badge` (a language code, or empty) is drawn into the lower right corner, since a
// tray icon has no title beside it.
QIcon waveformIcon(float level, qint64 tick, const QString& badge);
// The still microphone.
QIcon microphoneIcon();
// Renders one of the above at `pixels` square, for tests and previews.
QImage waveformImage(float level, qint64 tick, const QString& badge, int pixels);
QImage microphoneImage(int pixels);

// The application icon: a blue rounded square with a white microphone, `pixels` square (256 by default).
QImage applicationIconImage(int pixels = 256);
// The same drawing into any painter (the installed SVG icon is made with it), `size` units square.
void paintApplicationIcon(QPainter& painter, double size);
QIcon applicationIcon();

// What goes beside (here: into) the waveform for a language code: empty for English, else the upper-cased
// code ("DE").
QString languageBadge(const QString& languageCode);

} // namespace talvex::trayicons
