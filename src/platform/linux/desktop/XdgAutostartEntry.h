#pragma once

#include "ports/Desktop.h"

#include <QString>
#include <QStringList>

namespace talvex {

// Starting at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/talvexvoice.desktop).
// The entry is written when there is none, and written again when it is exactly as this program wrote it
// but the program it starts is gone (a build folder deleted, the package removed). An entry the user
// turned off (Hidden=true or X-GNOME-Autostart-enabled=false), edited, or that someone else wrote is left
// exactly as it is.
class XdgAutostartEntry : public LoginItem {
public:
    enum class State { absent, enabled, disabled };

    // `autostartDirectory` is where the entry lives; `executable` the absolute path of this program. The
    // entry names the program by its file name alone when that name finds it on `programSearchPath` (PATH
    // when empty), as it does once installed, so that an update or a move of the installation keeps it.
    XdgAutostartEntry(QString autostartDirectory, QString executable, QStringList programSearchPath = {});

    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
    static QString defaultDirectory();
    static constexpr const char* fileName = "talvexvoice.desktop";

    // Writes the entry when absent or ours and stale. Failures are dropped: starting at login is a
    // convenience.
    void ensureRegistered() override;

    State state() const;
    QString path() const;
    // What the entry starts: the file name alone or the absolute path (see the constructor).
    QString program() const;
    // The Exec value that starts `executable`, quoted and escaped for a desktop entry.
    static QString execValue(const QString& executable);

private:
    // The program an entry this program wrote starts; empty when `content` is not such an entry, byte for
    // byte.
    static QString programOfOwnEntry(const QByteArray& content);
    bool exists(const QString& program) const;
    void write();

    QString directory_;
    QString executable_;
    QStringList searchPath_;
};

} // namespace talvex
