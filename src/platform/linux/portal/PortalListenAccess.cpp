#include "platform/linux/portal/PortalListenAccess.h"

#include "platform/linux/portal/PortalShortcutSource.h"

namespace talvex {

// A shortcut the portal cannot bind is no refusal of access: saving a shortcut it can bind must register
// again, which the model only does while access reads as granted.
bool PortalListenAccess::hasListenAccess() {
    return source_->status() != PortalShortcutSource::Status::Failed || source_->failedOnTheShortcut();
}

QString PortalListenAccess::listenAccessGuidance() {
    QString guidance = QStringLiteral(
        "Accept the dictation shortcut in your desktop's dialog (Grant Permissions shows it again). The "
        "GlobalShortcuts portal needs KDE Plasma 5.27 or later, GNOME 48 or later, or Hyprland; on other "
        "desktops turn on reading the keyboards directly.");
    if (!source_->lastError().isEmpty()) {
        guidance = source_->lastError() + QLatin1Char(' ') + guidance;
    }
    return guidance;
}

void PortalListenAccess::requestListenAccess() {
    source_->retry();
}

} // namespace talvex
