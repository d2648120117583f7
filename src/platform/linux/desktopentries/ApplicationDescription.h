#pragma once

#include "platform/linux/desktopentries/DesktopEntries.h"
#include "ports/Workspace.h"

namespace talvex::xdg {

// The frontmost application of a window that goes by `windowNames` (most telling first: WM_CLASS class and
// instance on X11, the app_id on Wayland) and belongs to `process` (`pid`, 0 when unknown). Named by its
// desktop entry, else by the window's first name, else by the file an interpreter runs, else by the
// process's command name. The identifiers are the window's names and the entry's id.
FrontmostApplication describeApplication(DesktopEntryIndex& entries, const QStringList& windowNames,
                                         qint64 pid, const ProcessImage& process);

} // namespace talvex::xdg
