/*
 * Checks the report that compose() builds from a set of gathered facts: its text, its list of
 * problems and its exit code. Each case takes a fresh copy of the facts of a healthy desktop,
 * changes a few of them and states what the report must then say. Nothing is probed here, since
 * the facts are plain values filled in by hand. Facts that depend on each other are not kept in
 * step automatically, so a case that changes the session also has to renew the backend choices
 * made from it.
 */
#include "app/DiagnosisReport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace talvex;
using namespace talvex::diagnosis;

namespace {

// A working X11 desktop with everything in place.
Facts healthy() {
    Facts facts;
    facts.version = QStringLiteral("1.2.3");
    facts.qtVersion = QStringLiteral("6.4.2");
    facts.build = QStringLiteral("GCC 12.2, optimised");
    facts.distribution = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    facts.session = {"x11", "", ":0"};
    facts.sessionBus = true;
    // Unchecked is a third state beside yes and no and carries its reason: the report then reads
    // "cannot check" with that reason, where {false, {}} reads "no".
    facts.waylandReachable = Checked<bool>::unchecked(QStringLiteral("WAYLAND_DISPLAY is unset"));
    facts.x11Reachable = {true, {}};
    // Worked out from the session set above, so this has to come after it.
    facts.choices = backends::chooseAll(facts.session, {}, {});
    facts.portalInterfaces = {std::vector<std::pair<QString, uint>>{}, {}};
    facts.statusNotifierHost = {false, {}};
    // The one tray here, as there is no status notifier host; a case that turns it off leaves the
    // desktop without a tray.
    facts.xembedTray = {true, {}};
    facts.accessibilityBus = {true, {}};
    // The Gemini key is absent on purpose: that is no problem while the last value says it is not
    // needed, and GeminiNeededButMissing flips only that value.
    facts.keyring = {true, false, KeyState::stored, KeyState::absent, false};
    facts.sound = {true, {}, QStringLiteral("PulseAudio 16.1"), QStringLiteral("vmic"), {}, true};
    facts.settings = {QStringLiteral("/home/u/.config/TalvexVoice/TalvexVoice.conf"), true, 0600};
    facts.apiHost = {QStringLiteral("https://api.groq.com"), ApiHost::Reached::tls, {}};
    return facts;
}

// In the table exit code 1 goes with an expected problem and 0 with none. Findings that are only
// notes, such as a settings file others can read, are looked for through textHas and keep the code
// at 0.
struct Case {
    const char* name;
    std::function<void(Facts&)> change;
    int exitCode;
    const char* problemHas; // a part of the one problem expected; empty: none
    const char* textHas;    // a part of the whole report
};

class DiagnosisReportTest : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(DiagnosisReportTest, SaysWhatIsWrongAndHowToFixIt) {
    const Case& c = GetParam();
    Facts facts = healthy();
    c.change(facts);
    const Report report = compose(facts);
    EXPECT_EQ(report.exitCode, c.exitCode) << report.text.toStdString();
    if (*c.problemHas) {
        // Exactly one, so that a single cause is not reported again through its consequences. It
        // is an assertion that ends the test because first() below must not be called on an empty
        // list.
        ASSERT_EQ(report.problems.size(), 1) << report.text.toStdString();
        EXPECT_TRUE(report.problems.first().contains(QString::fromUtf8(c.problemHas)))
            << report.problems.first().toStdString();
    } else {
        EXPECT_TRUE(report.problems.isEmpty()) << report.text.toStdString();
    }
    EXPECT_TRUE(report.text.contains(QString::fromUtf8(c.textHas))) << report.text.toStdString();
    // Each problem is in the text too, where a bug report shows it.
    for (const QString& problem : report.problems) {
        EXPECT_TRUE(report.text.contains(problem));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosisReportTest,
    ::testing::Values(
        Case{"Healthy", [](Facts&) {}, 0, "", "No problems found: dictation can work."},
        Case{"ListsEveryBackendWithItsReason", [](Facts&) {}, 0, "", "key posting: XTest (an X11 session)"},
        // Over ssh: nothing graphical to check, said once instead of once per backend.
        Case{"NoDisplay",
             [](Facts& f) {
                 // Without a display the dependent facts change together: both X11 checks become
                 // unchecked and the choices are made anew. Left alone, they would still describe
                 // the healthy X11 session.
                 f.session = {"tty", "", ""};
                 f.x11Reachable = Checked<bool>::unchecked(QStringLiteral("DISPLAY is unset"));
                 f.xembedTray = Checked<bool>::unchecked(QStringLiteral("DISPLAY is unset"));
                 f.choices = backends::chooseAll(f.session, {}, {});
             },
             1, "No graphical session here", "reachable: cannot check (DISPLAY is unset)"},
        Case{"DisplayThatCannotBeOpened",
             [](Facts& f) {
                 f.x11Reachable = {false, {}};
             },
             1, "cannot be opened", "DISPLAY: :0, reachable: no"},
        Case{"NoSessionBus",
             [](Facts& f) {
                 f.sessionBus = false;
                 // The keyring goes with the bus, yet the one problem expected names the bus. The
                 // same empty keyring with the bus present is the NoKeyring case, which names
                 // gnome-keyring instead.
                 f.keyring = {};
             },
             1, "No D-Bus session bus", "session bus: no"},
        Case{"SwayWithoutShortcutPortal",
             [](Facts& f) {
                 f.session = {"wayland", "wayland-1", ":0"};
                 f.waylandReachable = {true, {}};
                 // The compositor offers the virtual keyboard protocol, so posting keys works and
                 // the report names that backend. What remains is the shortcut, and the one
                 // problem points to reading the keyboards directly.
                 SessionOffers offers{
                     {QStringLiteral("zwp_virtual_keyboard_manager_v1")}, true, QStringList{}, false};
                 f.choices = backends::chooseAll(f.session, {}, offers);
             },
             1, "Read the keyboards directly", "key posting: Wayland virtual keyboard"},
        Case{"NoKeyring", [](Facts& f) { f.keyring = {}; }, 1, "gnome-keyring", "Groq API key: cannot check"},
        Case{"NoKey", [](Facts& f) { f.keyring.groqKey = KeyState::absent; }, 1, "No Groq API key",
             "Groq API key: not stored"},
        Case{"KeyLockedAway",
             [](Facts& f) {
                 f.keyring.locked = true;
                 // Not the same as absent: the advice is about the locked keyring, not about a
                 // missing key.
                 f.keyring.groqKey = KeyState::lockedAway;
             },
             1, "locked keyring", "default collection: locked"},
        Case{"GeminiNeededButMissing", [](Facts& f) { f.keyring.geminiNeeded = true; }, 1,
             "No Gemini API key", "Gemini API key: not stored"},
        Case{"GeminiNotNeeded", [](Facts&) {}, 0, "", "Gemini API key: not stored (not needed)"},
        Case{"NoSoundServer",
             [](Facts& f) { f.sound = {false, QStringLiteral("Connection refused"), {}, {}, {}, true}; }, 1,
             "Connection refused", "reachable: no (Connection refused)"},
        Case{"NoMicrophone", [](Facts& f) { f.sound.defaultSource.clear(); }, 1, "no microphone",
             "default source: none"},
        Case{"ChosenMicrophoneGone",
             [](Facts& f) {
                 f.sound.chosenSource = QStringLiteral("usb-mic");
                 // A missing chosen microphone is only noted, since the default source "vmic" is
                 // still there; NoMicrophone, which clears the default, is a problem.
                 f.sound.chosenPresent = false;
             },
             0, "", "chosen source: usb-mic (not connected)"},
        Case{"ApiHostUnreachable",
             [](Facts& f) {
                 // The value is the last step that succeeded, so the step after it is the one
                 // reported as failed: nameLookup gives "TCP failed", tcp gives "TLS failed".
                 f.apiHost.reached = ApiHost::Reached::nameLookup;
                 f.apiHost.failure = QStringLiteral("Couldn't connect to server, libcurl code 7");
             },
             1, "https://api.groq.com cannot be reached", "name lookup ok, TCP failed"},
        Case{"TlsRefused", [](Facts& f) { f.apiHost.reached = ApiHost::Reached::tcp; }, 1,
             "cannot be reached", "TCP ok, TLS failed"},
        // An own server on the loopback speaks plain HTTP: a connection is all there is to reach.
        Case{"OwnServerOverPlainHttp",
             [](Facts& f) {
                 // The same tcp value as in TlsRefused, but with an http address it is the full
                 // way. The newline in the expected text makes sure that no word on TLS follows.
                 f.apiHost = {QStringLiteral("http://127.0.0.1:8080"), ApiHost::Reached::tcp, {}};
             },
             0, "", "http://127.0.0.1:8080: name lookup ok, TCP ok\n"},
        Case{"NoTrayHostIsANoteNotAProblem",
             [](Facts& f) {
                 f.xembedTray = {false, {}};
             },
             0, "", "AppIndicator extension"},
        Case{"SettingsReadableByOthers", [](Facts& f) { f.settings.mode = 0644; }, 0, "", "chmod 600"},
        Case{"NoSettingsFileYet", [](Facts& f) { f.settings.exists = false; }, 0, "", "not written yet"}),
    [](const auto& info) { return std::string(info.param.name); });
