#include "platform/linux/portal/PortalListenAccess.h"

#include "platform/linux/portal/PortalShortcutSource.h"

namespace talvex {

bool PortalListenAccess::hasListenAccess() {
    return source_->status() != PortalShortcutSource::Status::Failed;
}

void PortalListenAccess::requestListenAccess() {
    source_->retry();
}

} // namespace talvex
