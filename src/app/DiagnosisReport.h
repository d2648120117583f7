#pragma once

// The text of `talvexvoice --diagnose`: what the probes found, each backend with its reason, and one line
// per problem saying how to fix it. Pure: the probes are made in src/main, so every rule here is tested
// with facts written down.

#include "app/BackendChoice.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace talvex::diagnosis {

// A check that could not be made says why instead of an answer.
template <typename T> struct Checked {
    std::optional<T> value;
    QString whyUnchecked;

    static Checked unchecked(QString why) { return {std::nullopt, std::move(why)}; }
};

enum class KeyState { stored, absent, lockedAway, unknown };

struct Keyring {
    bool reachable = false;
    std::optional<bool> locked; // the default collection
    KeyState groqKey = KeyState::unknown;
    KeyState geminiKey = KeyState::unknown;
    bool geminiNeeded = false; // post-processing through Gemini is turned on
};

struct SoundServer {
    bool reachable = false;
    QString failure;       // why not, as the sound server or the library said
    QString server;        // name and version
    QString defaultSource; // empty: none
    QString chosenSource;  // empty: the default
    bool chosenPresent = true;
};

struct SettingsFile {
    QString path;
    bool exists = false;
    int mode = 0; // permission bits
};

struct ApiHost {
    QString url;
    enum class Reached { nothing, nameLookup, tcp, tls } reached = Reached::nothing;
    QString failure; // the library's word for what failed
};

struct Facts {
    QString version;
    QString qtVersion;
    QString build; // compiler and build type
    QString distribution;
    SessionFacts session;
    QString currentDesktop; // XDG_CURRENT_DESKTOP
    bool sandboxed = false;
    bool sessionBus = false;
    Checked<bool> waylandReachable;
    Checked<bool> x11Reachable;
    BackendChoices choices;
    // The portal's interfaces with their versions; unchecked without a session bus or portal.
    Checked<std::vector<std::pair<QString, uint>>> portalInterfaces;
    Checked<bool> statusNotifierHost;
    Checked<bool> xembedTray;
    Checked<bool> accessibilityBus;
    Keyring keyring;
    SoundServer sound;
    SettingsFile settings;
    ApiHost apiHost;
};

struct Report {
    QString text;
    QStringList problems; // one line each: what is wrong and how to fix it
    int exitCode = 0;     // 0: dictation can work; 1: it cannot
};

Report compose(const Facts& facts);

} // namespace talvex::diagnosis
