#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace talvex::x11 {

// What the program needs of one application's desktop entry.
struct DesktopEntry {
    QString id;   // file name without ".desktop", sub-directories joined with '-'
    QString name; // Name in the user's language
    QString startupWMClass;
    QString program;         // the Exec program, resolved on PATH; empty when it cannot be found
    bool isTerminal = false; // Categories include TerminalEmulator
};

// The desktop entries of the installed applications, read from the XDG data directories and read again
// when one of those directories changes. Thread-safe.
class DesktopEntryIndex {
public:
    // Directories holding desktop entries, most important first; empty: the XDG applications directories.
    explicit DesktopEntryIndex(QStringList applicationDirs = {});

    // The entry of the application whose window has this WM_CLASS and whose process runs `executable`
    // (a canonical path, or empty): the entry naming the class in StartupWMClass, else the entry whose id
    // is the class or the instance, else the only entry that starts that executable.
    std::optional<DesktopEntry> match(const QString& instance, const QString& windowClass,
                                      const QString& executable);

    static QStringList standardApplicationDirs();
    // Parses one desktop entry file; nothing for an entry that is hidden, not an application or unreadable.
    static std::optional<DesktopEntry> parse(const QString& path, const QString& id);

private:
    void refreshIfChanged();

    QStringList dirs_;
    std::mutex mutex_;
    QList<QDateTime> stamps_;
    QList<DesktopEntry> entries_;
};

} // namespace talvex::x11
