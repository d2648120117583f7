/*
 * Turns the facts gathered about a session into the text of the diagnosis, a list of problems and
 * an exit code. compose() walks the facts section by section and fills three lists as it goes:
 * report lines, problems and notes. The lines come out in the order they were added, and the
 * problems and notes follow at the end, wherever they were found. A single problem makes the exit
 * code 1; notes leave it alone. The helpers above compose() only word single values, so the
 * decision what counts as a problem stays in compose(), apart from the key messages of
 * keyProblem().
 */
#include "app/DiagnosisReport.h"

namespace talvex::diagnosis {

namespace {

// A value of nothing but spaces counts as unset; any other is shown as it is, untrimmed.
QString orUnset(const QString& value) {
    return value.trimmed().isEmpty() ? QStringLiteral("(unset)") : value;
}

QString yesNo(bool value) {
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// The one place that words an unmade check, so `show` is called only with a real value and need
// not handle a missing one. It has to return a QString.
template <typename T, typename Show> QString shown(const Checked<T>& checked, Show show) {
    if (!checked.value) {
        return QStringLiteral("cannot check (%1)").arg(checked.whyUnchecked);
    }
    return show(*checked.value);
}

QString shownBool(const Checked<bool>& checked) {
    return shown(checked, yesNo);
}

// Writes the first candidate on the port's own line and the others below it in their order, as
// "then ...", followed by what was passed over. The loop starts at 1 because the first candidate
// already has its line.
template <typename Backend, typename Name>
void addChoice(QStringList& lines, const char* port, const Choice<Backend>& choice, Name name) {
    const auto& first = choice.first();
    lines.append(QStringLiteral("  %1: %2 (%3)").arg(QLatin1String(port), name(first.backend), first.reason));
    for (std::size_t i = 1; i < choice.candidates.size(); ++i) {
        const auto& next = choice.candidates[i];
        lines.append(QStringLiteral("    then %1 (%2)").arg(name(next.backend), next.reason));
    }
    for (const QString& passed : choice.passedOver) {
        lines.append(QStringLiteral("    passed over %1").arg(passed));
    }
}

// `needed` changes the wording of an absent key only: a Gemini key that is absent while Gemini is
// turned off reads "not stored (not needed)".
QString keyState(KeyState state, bool needed) {
    switch (state) {
    case KeyState::stored:
        return QStringLiteral("stored");
    case KeyState::absent:
        return needed ? QStringLiteral("not stored") : QStringLiteral("not stored (not needed)");
    case KeyState::lockedAway:
        return QStringLiteral("stored in a locked collection");
    case KeyState::unknown:
        return QStringLiteral("cannot check (no keyring)");
    }
    // The switch has no default, so a compiler can warn when a new state is not handled; this line
    // is left for values outside the enumeration.
    return {};
}

// Lists the steps of the connection up to the first that failed. It relies on the order of Reached
// (nothing, nameLookup, tcp, tls), since a step is ok when the host got at least that far. A host
// that reached nameLookup with the failure "refused" gives "name lookup ok, TCP failed (refused)",
// and TLS is not mentioned.
QString reached(const ApiHost& host) {
    using Reached = ApiHost::Reached;
    const auto step = [&](Reached needed, const char* name) {
        if (host.reached >= needed) {
            return QStringLiteral("%1 ok").arg(QLatin1String(name));
        }
        return QStringLiteral("%1 failed").arg(QLatin1String(name));
    };
    QStringList steps{step(Reached::nameLookup, "name lookup")};
    if (host.reached >= Reached::nameLookup) {
        steps.append(step(Reached::tcp, "TCP"));
    }
    // A plain http address has no TLS step, so its list ends with TCP instead of showing a failure
    // that never happened.
    const bool plainHttp = host.url.startsWith(QLatin1String("http:"), Qt::CaseInsensitive);
    if (host.reached >= Reached::tcp && !plainHttp) {
        steps.append(step(Reached::tls, "TLS"));
    }
    QString text = steps.join(QStringLiteral(", "));
    if (!host.failure.isEmpty()) {
        text += QStringLiteral(" (%1)").arg(host.failure);
    }
    return text;
}

// Empty when there is nothing to tell the user about the key. An unknown state is left out too:
// compose() has its own problems for a missing session bus or keyring, and a key nobody could look
// up is not known to be missing.
QString keyProblem(KeyState state, const char* service) {
    switch (state) {
    case KeyState::absent:
        return QStringLiteral("No %1 API key is stored: enter it in the settings window.")
            .arg(QLatin1String(service));
    case KeyState::lockedAway:
        return QStringLiteral("The %1 API key sits in a locked keyring: unlock the keyring (it usually is "
                              "unlocked at login), for example in Passwords and Keys.")
            .arg(QLatin1String(service));
    case KeyState::stored:
    case KeyState::unknown:
        break;
    }
    return {};
}

} // namespace

Report compose(const Facts& facts) {
    QStringList lines;
    QStringList problems;
    QStringList notes;
    // Trimmed as in orUnset(), so a display that is shown as "(unset)" also counts as none here.
    const bool graphical =
        !facts.session.waylandDisplay.trimmed().isEmpty() || !facts.session.x11Display.trimmed().isEmpty();

    lines.append(
        QStringLiteral("TalvexVoice %1 (%2), Qt %3").arg(facts.version, facts.build, facts.qtVersion));
    lines.append(QStringLiteral("Distribution: %1").arg(orUnset(facts.distribution)));

    lines.append(QString());
    lines.append(QStringLiteral("Session"));
    const QString type = !graphical                  ? QStringLiteral("no graphical session")
                         : facts.session.isWayland() ? QStringLiteral("Wayland")
                                                     : QStringLiteral("X11");
    lines.append(QStringLiteral("  type: %1 (%2)")
                     .arg(type, QStringLiteral("XDG_SESSION_TYPE=") + orUnset(facts.session.sessionType)));
    lines.append(QStringLiteral("  desktop: %1").arg(orUnset(facts.currentDesktop)));
    lines.append(QStringLiteral("  WAYLAND_DISPLAY: %1, reachable: %2")
                     .arg(orUnset(facts.session.waylandDisplay), shownBool(facts.waylandReachable)));
    lines.append(QStringLiteral("  DISPLAY: %1, reachable: %2")
                     .arg(orUnset(facts.session.x11Display), shownBool(facts.x11Reachable)));
    lines.append(QStringLiteral("  sandboxed: %1").arg(yesNo(facts.sandboxed)));
    lines.append(QStringLiteral("  session bus: %1").arg(yesNo(facts.sessionBus)));
    // At most one problem comes from this chain, the most basic one. Comparing the optional with
    // false is true only for a check that was made and failed; an unchecked display holds no value
    // and raises nothing. Each display matters only to its own kind of session: an unreachable X
    // display under Wayland shows in the lines above but is no problem.
    if (!graphical) {
        problems.append(
            QStringLiteral("No graphical session here (DISPLAY and WAYLAND_DISPLAY are unset, as over "
                           "ssh): run talvexvoice --diagnose in a terminal of the desktop session to "
                           "check the shortcut, the keystrokes and the tray."));
    } else if (facts.waylandReachable.value == false && facts.session.isWayland()) {
        problems.append(
            QStringLiteral("The Wayland compositor (WAYLAND_DISPLAY=%1) cannot be reached: run this "
                           "in the desktop session.")
                .arg(facts.session.waylandDisplay));
    } else if (facts.x11Reachable.value == false && !facts.session.isWayland()) {
        problems.append(QStringLiteral("The X display (DISPLAY=%1) cannot be opened: run this in the desktop "
                                       "session.")
                            .arg(facts.session.x11Display));
    }
    // Separate from the chain above, so a session without display and bus gets both problems.
    if (!facts.sessionBus) {
        problems.append(
            QStringLiteral("No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS): the keyring, the desktop "
                           "portal and the tray are reached through it; run this in the desktop "
                           "session."));
    }

    lines.append(QString());
    lines.append(QStringLiteral("Backends"));
    if (!graphical) {
        lines.append(QStringLiteral("  (no graphical session: what an X11 session would use)"));
    }
    addChoice(lines, "shortcut", facts.choices.shortcut, backends::describe);
    // The lambda settles the argument type. An overloaded function's bare name would leave the
    // template nothing to deduce Name from.
    addChoice(lines, "key posting", facts.choices.keyPosting,
              [](PosterBackend b) { return backends::name(b); });
    addChoice(lines, "clipboard", facts.choices.clipboard,
              [](ClipboardBackend b) { return backends::name(b); });
    addChoice(lines, "frontmost application", facts.choices.workspace,
              [](WorkspaceBackend b) { return backends::name(b); });
    addChoice(lines, "windows (Qt platform)", facts.choices.windows,
              [](WindowBackend b) { return backends::name(b); });
    // Without a graphical session the backends listed are only what an X11 session would use, so
    // their problems are left out and the missing session is reported instead. Only the shortcut
    // and the key posting are asked for problems and limitations; the other choices appear in the
    // lines alone.
    if (graphical) {
        for (const QString& problem : {facts.choices.shortcut.problem, facts.choices.keyPosting.problem}) {
            if (!problem.isEmpty()) {
                problems.append(problem);
            }
        }
        for (const QString& limitation :
             {facts.choices.shortcut.limitation, facts.choices.keyPosting.limitation}) {
            if (!limitation.isEmpty()) {
                notes.append(limitation);
            }
        }
    }

    lines.append(QString());
    lines.append(QStringLiteral("Desktop services"));
    // An empty list is an answer (the check was made and found no interface), unlike an unchecked
    // one, which shown() words with its reason.
    lines.append(QStringLiteral("  portal: %1").arg(shown(facts.portalInterfaces, [](const auto& interfaces) {
        if (interfaces.empty()) {
            return QStringLiteral("none (no org.freedesktop.portal.Desktop on the session bus)");
        }
        QStringList names;
        for (const auto& [name, version] : interfaces) {
            // The name is copied because remove() changes the string in place.
            // "org.freedesktop.portal.GlobalShortcuts" with version 1 becomes "GlobalShortcuts 1".
            names.append(QStringLiteral("%1 %2")
                             .arg(QString(name).remove(QStringLiteral("org.freedesktop.portal.")))
                             .arg(version));
        }
        return names.join(QStringLiteral(", "));
    })));
    lines.append(QStringLiteral("  tray host: StatusNotifierItem host %1; XEmbed tray %2")
                     .arg(shownBool(facts.statusNotifierHost), shownBool(facts.xembedTray)));
    // This asks whether both optionals hold an answer, not whether the answer is yes. It guards
    // the dereferences below, and the note needs two checks that both said no: with one of them
    // unchecked, a tray may still be there.
    const bool trayChecked = facts.statusNotifierHost.value && facts.xembedTray.value;
    if (trayChecked && !*facts.statusNotifierHost.value && !*facts.xembedTray.value) {
        notes.append(QStringLiteral("No tray host: the program runs without a tray icon (the shortcut works, "
                                    "and problems come as notifications; start it again to open the settings "
                                    "window). On GNOME the AppIndicator extension shows the icon."));
    }
    lines.append(QStringLiteral("  accessibility bus: %1").arg(shownBool(facts.accessibilityBus)));
    // True only when the check was made and found no bus; an unchecked one gives no note.
    if (facts.accessibilityBus.value == false) {
        notes.append(
            QStringLiteral("No accessibility bus (at-spi2-core): text is pasted or typed, never written "
                           "into the field directly."));
    }

    lines.append(QString());
    lines.append(QStringLiteral("Keyring (Secret Service)"));
    const Keyring& keyring = facts.keyring;
    // `!keyring.locked` means that the state is not known, not that the collection is unlocked;
    // the value itself is read only after that test.
    lines.append(QStringLiteral("  reachable: %1; default collection: %2")
                     .arg(yesNo(keyring.reachable), !keyring.locked   ? QStringLiteral("unknown")
                                                    : *keyring.locked ? QStringLiteral("locked")
                                                                      : QStringLiteral("unlocked")));
    lines.append(QStringLiteral("  Groq API key: %1").arg(keyState(keyring.groqKey, true)));
    lines.append(
        QStringLiteral("  Gemini API key: %1").arg(keyState(keyring.geminiKey, keyring.geminiNeeded)));
    // Without a session bus the keyring cannot be reached either, and the problem added for the
    // bus already covers it.
    if (facts.sessionBus && !keyring.reachable) {
        problems.append(
            QStringLiteral("No keyring service (Secret Service) on the session bus: install and start "
                           "gnome-keyring (or KeePassXC with its Secret Service integration)."));
    }
    // The Groq key is always required; a missing or locked Gemini key is a problem only while
    // Gemini is needed.
    for (const QString& problem :
         {keyProblem(keyring.groqKey, "Groq"),
          keyring.geminiNeeded ? keyProblem(keyring.geminiKey, "Gemini") : QString()}) {
        if (!problem.isEmpty()) {
            problems.append(problem);
        }
    }

    lines.append(QString());
    lines.append(QStringLiteral("Sound server"));
    const SoundServer& sound = facts.sound;
    // The sources are looked at only when the server answered, so an unreachable server gives one
    // problem and not a second about a missing microphone.
    if (!sound.reachable) {
        lines.append(QStringLiteral("  reachable: no (%1)").arg(sound.failure));
        problems.append(
            QStringLiteral("The sound server cannot be reached (%1): start PipeWire's PulseAudio service "
                           "(pipewire-pulse) or PulseAudio.")
                .arg(sound.failure));
    } else {
        lines.append(QStringLiteral("  server: %1").arg(sound.server));
        lines.append(QStringLiteral("  default source: %1")
                         .arg(sound.defaultSource.isEmpty() ? QStringLiteral("none") : sound.defaultSource));
        lines.append(QStringLiteral("  chosen source: %1")
                         .arg(sound.chosenSource.isEmpty() ? QStringLiteral("the default")
                              : sound.chosenPresent
                                  ? sound.chosenSource
                                  : sound.chosenSource + QStringLiteral(" (not connected)")));
        // No default source is a problem, while a chosen one that is gone is only a note, as the
        // default steps in. The order matters: the note promises the default microphone, so it
        // must not appear when there is none.
        if (sound.defaultSource.isEmpty()) {
            problems.append(
                QStringLiteral("The sound server has no microphone: connect one, or choose an input in "
                               "the desktop's sound settings."));
        } else if (!sound.chosenPresent) {
            notes.append(
                QStringLiteral("The microphone chosen in the settings is not connected: the default one "
                               "is recorded instead."));
        }
    }

    lines.append(QString());
    lines.append(QStringLiteral("Settings file"));
    const SettingsFile& settings = facts.settings;
    if (settings.exists) {
        // The mode is written in octal, padded with zeros to four digits: 384 appears as 0600, the
        // form chmod takes.
        lines.append(
            QStringLiteral("  %1 (mode %2)").arg(settings.path).arg(settings.mode, 4, 8, QLatin1Char('0')));
        // The mask is octal and covers the bits of the group and of others: 0640 & 077 leaves 040
        // and gives the note, 0600 & 077 leaves 0.
        if (settings.mode & 077) {
            notes.append(QStringLiteral("The settings file can be read by other users: chmod 600 %1")
                             .arg(settings.path));
        }
    } else {
        lines.append(
            QStringLiteral("  %1 (not written yet: every setting has its default)").arg(settings.path));
    }

    lines.append(QString());
    lines.append(QStringLiteral("API host"));
    lines.append(QStringLiteral("  %1: %2").arg(facts.apiHost.url, reached(facts.apiHost)));
    const bool plainHttp = facts.apiHost.url.startsWith(QLatin1String("http:"), Qt::CaseInsensitive);
    // How far the connection must get depends on the address: TCP is the goal for http, TLS for
    // the rest. An https host that stopped at tcp is therefore a problem, an http one is not. The
    // test for http has to match the one in reached(), or the line and the problem would
    // contradict each other.
    if (facts.apiHost.reached != (plainHttp ? ApiHost::Reached::tcp : ApiHost::Reached::tls)) {
        problems.append(
            QStringLiteral("%1 cannot be reached: check the network connection, a proxy or firewall, "
                           "and the address of an own server in the settings.")
                .arg(facts.apiHost.url));
    }

    lines.append(QString());
    if (problems.isEmpty()) {
        lines.append(QStringLiteral("No problems found: dictation can work."));
    } else {
        lines.append(QStringLiteral("Problems (dictation cannot work until they are fixed):"));
        for (const QString& problem : problems) {
            lines.append(QStringLiteral("  - ") + problem);
        }
    }
    if (!notes.isEmpty()) {
        lines.append(QStringLiteral("Notes:"));
        for (const QString& note : notes) {
            lines.append(QStringLiteral("  - ") + note);
        }
    }
    // The problems are returned without the "  - " that the text puts before them.
    return {lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), problems, problems.isEmpty() ? 0 : 1};
}

} // namespace talvex::diagnosis
