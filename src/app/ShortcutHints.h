#pragma once

// How the views tell the user to use the shortcut, by the names printed on its keys ("Ctrl+Super"), in the
// words of the way it works: held down, or pressed once to start and again to stop.

#include <QString>

namespace talvex::shortcuthints {

// While nothing records: "Hold Ctrl+Super to dictate".
QString idle(const QString& keys, bool pressToToggle);
// While recording: "Release Ctrl+Super to stop".
QString stop(const QString& keys, bool pressToToggle);
// Once the program is set up: "Hold Ctrl+Super to dictate, let go to insert the text."
QString ready(const QString& keys, bool pressToToggle);

} // namespace talvex::shortcuthints
