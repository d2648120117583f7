#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace talvex::xdg {

// What /proc tells of the process that owns a window.
struct ProcessImage {
    QString executable;  // canonical path of /proc/<pid>/exe, empty when unknown
    QString script;      // for an interpreter: the canonical path of the file it runs, else empty
    QString commandName; // /proc/<pid>/comm
    bool interpreted = false;

    static ProcessImage of(qint64 pid);
    // From the parts /proc gives (`arguments` with argv[0] first); the script is looked up on disk.
    static ProcessImage from(const QString& executable, const QStringList& arguments,
                             const QString& commandName);
};

// Whether the executable runs programs it is handed (Python, Perl, Ruby, Java, Node, shells, ...), so
// that it says nothing about which application a window belongs to.
bool isInterpreter(const QString& executable);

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

    // The entry of the application whose window goes by `windowNames` (most telling first: the WM_CLASS
    // class and instance on X11, the app_id on Wayland) and whose process is `process`: the entry naming
    // one in StartupWMClass, else the entry whose id (or its last dotted part) is one, else the entry
    // whose Name is one, else the only entry that starts the interpreted program, else the only entry that
    // starts the executable (never an interpreter's: it runs many programs).
    std::optional<DesktopEntry> match(const QStringList& windowNames, const ProcessImage& process);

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

} // namespace talvex::xdg
