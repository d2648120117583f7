/*
 * Puts the shortcut's key names into one of two sentences per situation, depending on whether the
 * shortcut toggles or is held. With "Ctrl+Super" and toggling on, stop() gives "Press Ctrl+Super
 * again to stop".
 */
#include "app/ShortcutHints.h"

namespace talvex::shortcuthints {

QString idle(const QString& keys, bool pressToToggle) {
    return pressToToggle ? QStringLiteral("Press %1 to start and stop dictating").arg(keys)
                         : QStringLiteral("Hold %1 to dictate").arg(keys);
}

QString stop(const QString& keys, bool pressToToggle) {
    return pressToToggle ? QStringLiteral("Press %1 again to stop").arg(keys)
                         : QStringLiteral("Release %1 to stop").arg(keys);
}

QString ready(const QString& keys, bool pressToToggle) {
    return pressToToggle ? QStringLiteral("Press %1 to dictate, press it again to insert the text.").arg(keys)
                         : QStringLiteral("Hold %1 to dictate, let go to insert the text.").arg(keys);
}

} // namespace talvex::shortcuthints
