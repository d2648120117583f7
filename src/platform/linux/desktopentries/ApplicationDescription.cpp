/*
 * Merges what a window, its desktop entry and its process tell into one description of the
 * application. Each source for the name is used only when those before it gave nothing.
 */
#include "platform/linux/desktopentries/ApplicationDescription.h"

#include <QFileInfo>

namespace talvex::xdg {

FrontmostApplication describeApplication(DesktopEntryIndex& entries, const QStringList& windowNames,
                                         qint64 pid, const ProcessImage& process) {
    FrontmostApplication application;
    application.pid = pid;
    for (const QString& name : windowNames) {
        // Keeps the order, since the first identifier may become the name. Class and instance are
        // often equal and are then listed once.
        if (!name.isEmpty() && !application.identifiers.contains(name)) {
            application.identifiers.append(name);
        }
    }
    const auto entry = entries.match(windowNames, process);
    if (entry) {
        if (!application.identifiers.contains(entry->id)) {
            application.identifiers.append(entry->id);
        }
        application.localizedName = entry->name;
    }
    // An entry can match and still have no name, so this tests the name and not the entry.
    if (application.localizedName.isEmpty() && !application.identifiers.isEmpty()) {
        application.localizedName = application.identifiers.first();
    }
    if (application.localizedName.isEmpty()) {
        application.localizedName =
            !process.script.isEmpty() ? QFileInfo(process.script).fileName() : process.commandName;
    }
    // Terminals known by name are recognised where the route is chosen; here only what the entry says.
    application.isTerminal = entry && entry->isTerminal;
    return application;
}

} // namespace talvex::xdg
