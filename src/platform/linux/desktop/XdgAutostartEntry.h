#pragma once

#include "ports/Desktop.h"

#include <QString>

namespace talvex {

// Starting at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/talvexvoice.desktop).
// The entry is written only when there is none: an entry the user turned off (Hidden=true or
// X-GNOME-Autostart-enabled=false), or edited, is left exactly as it is.
class XdgAutostartEntry : public LoginItem {
public:
    enum class State { absent, enabled, disabled };

    // `autostartDirectory` is where the entry lives; `executable` the absolute path it starts.
    XdgAutostartEntry(QString autostartDirectory, QString executable);

    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
    static QString defaultDirectory();
    static constexpr const char* fileName = "talvexvoice.desktop";

    // Writes the entry when absent. Failures are dropped: starting at login is a convenience.
    void ensureRegistered() override;

    State state() const;
    QString path() const;
    // The Exec value that starts `executable`, quoted and escaped for a desktop entry.
    static QString execValue(const QString& executable);

private:
    QString directory_;
    QString executable_;
};

} // namespace talvex
