/*
 * Types keys on a live X display and checks what the key source, the monitors and the poster make
 * of them. Keys enter as X11 key codes through test keyboards or a second XTest client and come
 * out of a tap as KeyEvents with macOS-style key codes and flags, which a Recorder stores. The
 * source and the posters share one injection ledger, which lets the source tell the program's own
 * keystrokes from the user's. Events arrive asynchronously, so tests settle or wait before they
 * compare. The server's keyboard state outlasts a test, so what a test presses or remaps it must
 * also undo.
 */
#include "input/GlobalEscapeKeyMonitor.h"
#include "input/GlobalHotKeyMonitor.h"
#include "models/HotKey.h"
#include "platform/linux/keyboard/X11KeyEventSource.h"
#include "platform/linux/keyboard/X11KeystrokePoster.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <QTimer>

#include "XTestKeyboards.h" // X11 headers last: their macros clash with Qt's names

#include <map>
#include <vector>

namespace talvex {

// For comparing and printing recorded events.
inline bool operator==(const KeyEvent& a, const KeyEvent& b) {
    return a.type == b.type && a.keyCode == b.keyCode && a.flags == b.flags;
}
// gtest finds this operator by argument-dependent lookup, so it stands in talvex beside operator==
// and not in the unnamed namespace, which that lookup skips. std::dec puts the stream back, or
// later numbers would print in hexadecimal.
inline std::ostream& operator<<(std::ostream& out, const KeyEvent& event) {
    return out << "{type " << event.type << ", key " << event.keyCode << ", flags 0x" << std::hex
               << event.flags << std::dec << "}";
}

namespace {

using talvex::testsupport::waitUntil;
using testing::ForeignXTestClient;
using testing::PhysicalKeyboard;
namespace xkey = testing::xkey;

constexpr std::uint64_t cmd = eventflags::command, opt = eventflags::option, ctl = eventflags::control,
                        sft = eventflags::shift;
// The code under which the source reports xkey::f12. settle waits for it and takeEvents drops it,
// so F12 cannot itself be the subject of a test.
constexpr std::uint32_t macF12 = 111;

// Everything one tap saw.
struct Recorder {
    std::vector<KeyEvent> events;
    // Declared after events so that it is destroyed first: its callback writes into that vector.
    std::unique_ptr<KeyEventTap> tap;

    // The callback captures this, so a Recorder must stay where it is once attached. The default
    // mask takes in all three kinds of key event.
    void attach(KeyEventSource& source,
                std::uint64_t mask = keymask::keyDown | keymask::keyUp | keymask::flagsChanged) {
        tap = source.createTap(mask, [this](const KeyEvent& event) { events.push_back(event); });
        ASSERT_NE(tap, nullptr);
        tap->setEnabled(true);
    }
    bool sawKeyDown(std::uint32_t keyCode) const {
        return std::any_of(events.begin(), events.end(), [&](const KeyEvent& event) {
            return event.type == KeyEvent::keyDown && event.keyCode == keyCode;
        });
    }
};

class X11KeySourceTest : public ::testing::Test {
protected:
    // Declared before source, whose initializer passes it on. A poster must be given this same
    // ledger if the source is to know its keystrokes as our own.
    std::shared_ptr<x11::InjectionLedger> ledger = std::make_shared<x11::InjectionLedger>();
    std::shared_ptr<x11::X11KeyEventSource> source =
        std::make_shared<x11::X11KeyEventSource>(QByteArray(), ledger);
    PhysicalKeyboard keyboard;
    Recorder recorder;

    void SetUp() override {
        ASSERT_TRUE(keyboard.isReady()) << "no \"Xvfb keyboard\" device on this display";
        ASSERT_TRUE(source->hasListenAccess());
        recorder.attach(*source);
    }

    // Every event the server sent before this call has reached the taps: a key typed after them comes
    // back through the same ordered stream.
    void settle() {
        // Only events after this index count, so the F12 of an earlier settle cannot end the wait.
        // The wait is for the release, which leaves no half of the settling key to arrive later.
        // The recorder's tap must be enabled, or the key is not recorded and the wait fails.
        const std::size_t before = recorder.events.size();
        keyboard.tap(xkey::f12);
        ASSERT_TRUE(waitUntil([&] {
            for (std::size_t i = before; i < recorder.events.size(); ++i) {
                if (recorder.events[i].type == KeyEvent::keyUp && recorder.events[i].keyCode == macF12) {
                    return true;
                }
            }
            return false;
        }));
    }
    // The recorded events, without the settling key.
    std::vector<KeyEvent> takeEvents() {
        std::vector<KeyEvent> events;
        for (const KeyEvent& event : recorder.events) {
            if (event.keyCode != macF12) {
                events.push_back(event);
            }
        }
        // Clearing makes each call return only what came in since the call before.
        recorder.events.clear();
        return events;
    }
};

TEST_F(X11KeySourceTest, AccessIsGrantedAndFnIsNeverSeen) {
    x11::X11KeystrokePoster poster(QByteArray(), ledger);
    EXPECT_TRUE(source->hasListenAccess());
    EXPECT_TRUE(poster.hasPostAccess());
    EXPECT_FALSE(source->canObserveFnKey());

    // No server is expected on this display. Construction still goes through, and the lack shows
    // as refused access, a null tap and a false postKey.
    x11::X11KeyEventSource nowhere(":4242");
    EXPECT_FALSE(nowhere.hasListenAccess());
    EXPECT_EQ(nowhere.createTap(keymask::keyDown, [](const KeyEvent&) {}), nullptr);
    x11::X11KeystrokePoster postsNowhere(":4242");
    EXPECT_FALSE(postsNowhere.hasPostAccess());
    EXPECT_FALSE(postsNowhere.postKey(9, ctl, true));
}

// Each modifier key, held around a letter: the flag it gives and the virtual key codes of both keys.
struct ModifierKeyCase {
    const char* name;
    unsigned x11KeyCode;
    std::uint32_t macKeyCode;
    std::uint64_t flag;
};

class X11ModifierKeyTest : public X11KeySourceTest, public ::testing::WithParamInterface<ModifierKeyCase> {};

TEST_P(X11ModifierKeyTest, GivesFlagsChangedAndFlagsOnOtherKeys) {
    const ModifierKeyCase& c = GetParam();
    keyboard.press(c.x11KeyCode);
    keyboard.tap(xkey::a);
    keyboard.release(c.x11KeyCode);
    keyboard.tap(xkey::a);
    settle();
    // Traced for LeftSuper: {flagsChanged, 55, cmd}, then A (key 0) down and up with cmd, then
    // {flagsChanged, 55, 0} and A without flags. A modifier gives no keyDown or keyUp, and its
    // flags show the state after the change. The second A proves that the flag does not linger.
    const std::vector<KeyEvent> expected{{KeyEvent::flagsChanged, c.macKeyCode, c.flag},
                                         {KeyEvent::keyDown, 0, c.flag},
                                         {KeyEvent::keyUp, 0, c.flag},
                                         {KeyEvent::flagsChanged, c.macKeyCode, 0},
                                         {KeyEvent::keyDown, 0, 0},
                                         {KeyEvent::keyUp, 0, 0}};
    EXPECT_EQ(takeEvents(), expected);
}

// The two keys of a pair share a flag and differ in key code, as 55 and 54 both give cmd. The name
// becomes part of the test's name, so it must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, X11ModifierKeyTest,
                         ::testing::Values(ModifierKeyCase{"LeftSuper", xkey::superL, 55, cmd},
                                           ModifierKeyCase{"RightSuper", xkey::superR, 54, cmd},
                                           ModifierKeyCase{"LeftAlt", xkey::altL, 58, opt},
                                           ModifierKeyCase{"RightAlt", xkey::altR, 61, opt},
                                           ModifierKeyCase{"LeftControl", xkey::controlL, 59, ctl},
                                           ModifierKeyCase{"RightControl", xkey::controlR, 62, ctl},
                                           ModifierKeyCase{"LeftShift", xkey::shiftL, 56, sft},
                                           ModifierKeyCase{"RightShift", xkey::shiftR, 60, sft}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11KeySourceTest, ModifiersCombineAndARepeatedReleaseChangesNothing) {
    ForeignXTestClient xdotool;
    keyboard.press(xkey::controlL);
    keyboard.press(xkey::superL);
    keyboard.tap(xkey::space);
    keyboard.release(xkey::controlL);
    xdotool.release(xkey::controlL); // xdotool lets go of modifiers twice
    keyboard.tap(xkey::space);
    keyboard.release(xkey::superL);
    settle();
    // The flags run ctl, ctl | cmd, cmd, cmd, 0. The second release of Control still gives an
    // event, hence the two equal entries for key 59, but it leaves the flags alone, so the
    // following Space keeps Command.
    const std::vector<KeyEvent> expected{
        {KeyEvent::flagsChanged, 59, ctl},  {KeyEvent::flagsChanged, 55, ctl | cmd},
        {KeyEvent::keyDown, 49, ctl | cmd}, {KeyEvent::keyUp, 49, ctl | cmd},
        {KeyEvent::flagsChanged, 59, cmd},  {KeyEvent::flagsChanged, 59, cmd},
        {KeyEvent::keyDown, 49, cmd},       {KeyEvent::keyUp, 49, cmd},
        {KeyEvent::flagsChanged, 55, 0}};
    EXPECT_EQ(takeEvents(), expected);
}

TEST_F(X11KeySourceTest, ModifiersHeldBeforeTheSourceStartsAreKnown) {
    keyboard.press(xkey::shiftL);
    // Shift is already down when this source is created, so no press of it can arrive as an event.
    // The sft flag expected below has to come from the keyboard's state at the start.
    auto lateSource = std::make_shared<x11::X11KeyEventSource>(QByteArray(), ledger);
    Recorder late;
    late.attach(*lateSource);
    keyboard.tap(xkey::a);
    ASSERT_TRUE(waitUntil([&] { return late.events.size() >= 2; }));
    // The first event is the letter itself, with no flagsChanged made up for the Shift held
    // before. The parentheses around the KeyEvent keep the commas in its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(late.events[0], (KeyEvent{KeyEvent::keyDown, 0, sft}));
    keyboard.release(xkey::shiftL);
}

TEST_F(X11KeySourceTest, FollowsAChangeOfTheModifierMapping) {
    // Caps Lock made a second Control, as "ctrl:nocaps" users have it.
    constexpr unsigned capsLock = 66;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Two separate copies: one is edited and the other stays untouched to put the mapping back at
    // the end.
    XModifierKeymap* original = XGetModifierMapping(display);
    XModifierKeymap* changed = XGetModifierMapping(display);
    // Both edit calls may return a different map from the one passed in, so the result has to be
    // assigned back each time.
    changed = XDeleteModifiermapEntry(changed, capsLock, LockMapIndex);
    changed = XInsertModifiermapEntry(changed, capsLock, ControlMapIndex);
    ASSERT_EQ(XSetModifierMapping(display, changed), MappingSuccess);
    // Waits until the server has processed the request; Xlib would otherwise be free to keep it in
    // its output buffer while the keys below are typed.
    XSync(display, False);

    settle();
    keyboard.press(capsLock);
    keyboard.tap(xkey::a);
    keyboard.release(capsLock);
    settle();
    // Taken before the clean-up, because unlocking Caps Lock below types the key again and would
    // add events of its own.
    const std::vector<KeyEvent> events = takeEvents();

    EXPECT_EQ(XSetModifierMapping(display, original), MappingSuccess);
    XSync(display, False);
    // The key kept its Caps Lock action, so the press locked the capitals: unlock them for the next tests.
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    if (state.locked_mods & LockMask) {
        keyboard.tap(capsLock);
    }
    XkbGetState(display, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_mods & LockMask, 0);
    XFreeModifiermap(changed);
    XFreeModifiermap(original);
    XCloseDisplay(display);
    settle();

    // The key keeps its own code, 57, and only the flag follows the mapping: ctl while it is held,
    // 0 after its release.
    const std::vector<KeyEvent> expected{{KeyEvent::flagsChanged, 57, ctl},
                                         {KeyEvent::keyDown, 0, ctl},
                                         {KeyEvent::keyUp, 0, ctl},
                                         {KeyEvent::flagsChanged, 57, 0}};
    EXPECT_EQ(events, expected);
}

TEST_F(X11KeySourceTest, DisabledTapsSeeNothingAndEnablingAgainResumes) {
    recorder.tap->setEnabled(false);
    EXPECT_FALSE(recorder.tap->isEnabled());
    keyboard.tap(xkey::a);
    // settle depends on the recorder's tap, which is off here, so a second tap does the waiting.
    // Events come in order: once it has seen Space (49), the A typed earlier has passed too. The
    // last check shows that a missed key is not delivered late when the tap is enabled again.
    Recorder other;
    other.attach(*source, keymask::keyDown);
    keyboard.tap(xkey::space);
    ASSERT_TRUE(waitUntil([&] { return other.sawKeyDown(49); }));
    EXPECT_TRUE(recorder.events.empty());
    recorder.tap->setEnabled(true);
    settle();
    EXPECT_FALSE(recorder.sawKeyDown(0));
}

// What a physical typist does and how often each monitor reports.
struct ShortcutCase {
    const char* name;
    HotKey hotKey;
    std::vector<std::pair<unsigned, bool>> keys; // X11 key code, pressed
    std::string reported;                        // "v" for a press, "^" for a release
};

class X11ShortcutTest : public X11KeySourceTest, public ::testing::WithParamInterface<ShortcutCase> {
protected:
    // Openbox opens its window menu on Alt+Space when a window has the focus; Escape closes it again.
    void TearDown() override { keyboard.tap(xkey::escape); }
};

TEST_P(X11ShortcutTest, MonitorReportsExactlyOnePressAndOneRelease) {
    GlobalHotKeyMonitor monitor(source);
    // One string for both callbacks records order as well as number: "v^" differs from "^v" and
    // from "v^v^".
    std::string reported;
    monitor.onKeyDown = [&] { reported += "v"; };
    monitor.onKeyUp = [&] { reported += "^"; };
    const auto failure = monitor.registerHotKey(GetParam().hotKey);
    // X11 never delivers fn: a shortcut of it is refused at registration instead of never firing.
    EXPECT_EQ(failure.has_value(), GetParam().hotKey.isFnKey);
    for (const auto& [keyCode, press] : GetParam().keys) {
        if (press) {
            keyboard.press(keyCode);
        } else {
            keyboard.release(keyCode);
        }
    }
    settle();
    EXPECT_EQ(reported, GetParam().reported);
}

// The last value tells whether the modifiers alone make the shortcut. In controlOption it is true,
// so the 0 there does not ask for the A key, although 0 is A's code in the events above.
const HotKey optionSpace{49, carbon::option, false, false};
const HotKey controlOption{0, carbon::control | carbon::option, false, true};

// The cases vary what may surround a shortcut. Space without Option reports nothing; letting go of
// Option before Space still gives one release; the right-hand keys count like the left ones; and
// an extra Command or a letter typed meanwhile neither blocks the shortcut nor fires it twice.
INSTANTIATE_TEST_SUITE_P(
    Shortcuts, X11ShortcutTest,
    ::testing::Values(
        ShortcutCase{"OptionSpace",
                     optionSpace,
                     {{xkey::space, true},
                      {xkey::space, false}, // Space alone
                      {xkey::altL, true},
                      {xkey::space, true},
                      {xkey::space, false},
                      {xkey::altL, false}},
                     "v^"},
        ShortcutCase{"OptionLetGoBeforeSpace",
                     optionSpace,
                     {{xkey::altL, true}, {xkey::space, true}, {xkey::altL, false}, {xkey::space, false}},
                     "v^"},
        ShortcutCase{"RightOptionAndCommandSpace",
                     optionSpace,
                     {{xkey::superL, true},
                      {xkey::altR, true},
                      {xkey::space, true},
                      {xkey::space, false},
                      {xkey::altR, false},
                      {xkey::superL, false}},
                     "v^"},
        ShortcutCase{"ControlOptionWithCommandAndALetter",
                     controlOption,
                     {{xkey::controlL, true},
                      {xkey::altL, true},
                      {xkey::superL, true},
                      {xkey::a, true},
                      {xkey::a, false},
                      {xkey::superL, false},
                      {xkey::controlL, false},
                      {xkey::altL, false}},
                     "v^"},
        ShortcutCase{
            "ControlOptionRightHandKeys",
            controlOption,
            {{xkey::altR, true}, {xkey::controlR, true}, {xkey::altR, false}, {xkey::controlR, false}},
            "v^"},
        ShortcutCase{"FnNeverFires", HotKey::fnKey(), {{xkey::controlL, true}, {xkey::controlL, false}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11KeySourceTest, EscapeMonitorSeesEscapeWithModifiersAndNothingElse) {
    GlobalEscapeKeyMonitor monitor(source);
    int presses = 0;
    monitor.onEscapePressed = [&] { ++presses; };
    monitor.start();
    ASSERT_TRUE(monitor.isActive());
    keyboard.tap(xkey::escape);
    keyboard.press(xkey::controlL);
    keyboard.tap(xkey::escape);
    keyboard.release(xkey::controlL);
    keyboard.tap(xkey::a);
    settle();
    // One plain Escape and one with Control held make 2; the A adds nothing.
    EXPECT_EQ(presses, 2);
}

// A window of the test that has the focus and notes every key it gets.
class KeyWindow : public QRasterWindow {
public:
    std::vector<std::pair<int, Qt::KeyboardModifiers>> pressed; // Qt key, modifiers
    std::vector<quint32> nativeScanCodes;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        pressed.emplace_back(event->key(), event->modifiers());
        nativeScanCodes.push_back(event->nativeScanCode());
    }
};

class X11FocusedWindowTest : public X11KeySourceTest {
protected:
    KeyWindow window;

    // The base set-up runs first, so the recorder is already attached when the window appears.
    // Keys go to whichever window has the focus, so a test must not type before this window is
    // active.
    void SetUp() override {
        X11KeySourceTest::SetUp();
        window.resize(200, 100);
        window.show();
        window.requestActivate();
        ASSERT_TRUE(waitUntil([&] { return window.isActive(); })) << "the window manager gave no focus";
    }
};

TEST_F(X11FocusedWindowTest, WindowStillReceivesTheObservedKeys) {
    // (Not option-Space: openbox keeps that one for its window menu.)
    GlobalHotKeyMonitor monitor(source);
    int presses = 0;
    int releases = 0;
    monitor.onKeyDown = [&] { ++presses; };
    monitor.onKeyUp = [&] { ++releases; };
    ASSERT_FALSE(monitor.registerHotKey(HotKey{0, carbon::control | carbon::shift, false, true}).has_value());
    GlobalEscapeKeyMonitor escape(source);
    int escapes = 0;
    escape.onEscapePressed = [&] { ++escapes; };
    escape.start();

    keyboard.tap(xkey::a);
    keyboard.press(xkey::controlL);
    keyboard.press(xkey::shiftL);
    keyboard.release(xkey::shiftL);
    keyboard.release(xkey::controlL);
    keyboard.tap(xkey::escape);
    settle();
    // The window gets its keys from Qt and not through the source, so settle says nothing about
    // them and they need a wait of their own.
    ASSERT_TRUE(waitUntil([&] { return window.pressed.size() >= 4; })) << window.pressed.size() << " keys";
    const std::vector<std::pair<int, Qt::KeyboardModifiers>> expected{
        {Qt::Key_A, Qt::NoModifier},
        {Qt::Key_Control, Qt::ControlModifier},
        {Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_Escape, Qt::NoModifier}};
    // Only the first four are compared, because the settling F12 reaches the window as well. The
    // Shift entry carries both modifiers: Control is still held, and a modifier's press counts
    // itself.
    EXPECT_EQ(std::vector(window.pressed.begin(), window.pressed.begin() + 4), expected);
    EXPECT_EQ(window.nativeScanCodes[0], xkey::a);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(escapes, 1);
    EXPECT_TRUE(recorder.sawKeyDown(0));
}

TEST_F(X11FocusedWindowTest, OwnPostedKeystrokeReachesTheWindowButNoShortcut) {
    GlobalHotKeyMonitor controlAlone(source);
    // Both monitors add to this one count, so a 0 later rules out either of them firing.
    int presses = 0;
    controlAlone.onKeyDown = [&] { ++presses; };
    ASSERT_FALSE(controlAlone.registerHotKey(HotKey{0, carbon::control, false, true}).has_value());
    GlobalHotKeyMonitor controlV(source);
    controlV.onKeyDown = [&] { ++presses; };
    ASSERT_FALSE(controlV.registerHotKey(HotKey{9, carbon::control, false, false}).has_value());

    x11::X11KeystrokePoster poster(QByteArray(), ledger);
    ASSERT_TRUE(poster.postKey(9, ctl, true));
    ASSERT_TRUE(poster.postKey(9, ctl, false));
    // The ledger empties as the source recognizes our keystrokes, so 0 pending means that they
    // have come past it. Without this wait the checks for silence below could pass merely by being
    // early.
    ASSERT_TRUE(waitUntil([&] { return ledger->pending() == 0; })) << "the source never saw our keystroke";
    settle();
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(window.pressed.begin(), window.pressed.end(), [](const auto& key) {
            return key == std::make_pair(int(Qt::Key_V), Qt::KeyboardModifiers(Qt::ControlModifier));
        });
    })) << "the window got no control-V";
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(takeEvents(), std::vector<KeyEvent>{});

    // The same keys from another XTest client (a remote-desktop server) are the user's own.
    ForeignXTestClient remoteDesktop;
    remoteDesktop.press(xkey::controlL);
    remoteDesktop.press(xkey::v);
    remoteDesktop.release(xkey::v);
    remoteDesktop.release(xkey::controlL);
    settle();
    // One press from each monitor: Control going down fires the first, and V with Control held
    // fires the second.
    EXPECT_EQ(presses, 2);
}

TEST_F(X11KeySourceTest, WaitForModifiersReleasedLetsGoOfHeldModifiersOnlyPastTheBound) {
    x11::X11KeystrokePoster poster(QByteArray(), ledger);
    EXPECT_TRUE(poster.waitForModifiersReleased(1000)); // nothing held: at once

    GlobalHotKeyMonitor controlAlone(source);
    int presses = 0;
    int releases = 0;
    controlAlone.onKeyDown = [&] { ++presses; };
    controlAlone.onKeyUp = [&] { ++releases; };
    ASSERT_FALSE(controlAlone.registerHotKey(HotKey{0, carbon::control, false, true}).has_value());

    keyboard.press(xkey::controlL);
    keyboard.press(xkey::shiftL);
    settle();
    ASSERT_EQ(presses, 1);
    // Nobody lets go within this bound, so the poster releases the keys on the server itself and
    // reports success. The next two lines check the server's view of the keys, which now differs
    // from the fingers on them.
    EXPECT_TRUE(poster.waitForModifiersReleased(30));
    EXPECT_FALSE(keyboard.serverHoldsDown(xkey::controlL));
    EXPECT_FALSE(keyboard.serverHoldsDown(xkey::shiftL));
    // The user still holds them: the source, which follows the keys themselves, says so.
    settle();
    EXPECT_EQ(releases, 0);
    EXPECT_TRUE(controlAlone.isDown());

    keyboard.release(xkey::shiftL);
    keyboard.release(xkey::controlL);
    // The real release ends the shortcut, once. A press count still at 1 shows that the poster's
    // releases did not make the held Control count as a new press.
    settle();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(presses, 1);
}

TEST_F(X11KeySourceTest, PostedModifiersAreLetGoAfterTheKey) {
    x11::X11KeystrokePoster poster(QByteArray(), ledger);
    // Waits until all three keys are in the state asked for. A mix, such as V up with Control
    // still down, satisfies neither true nor false, so a modifier left behind fails the second
    // wait.
    auto serverHolds = [&](bool down) {
        return waitUntil([&] {
            return keyboard.serverHoldsDown(xkey::controlL) == down &&
                   keyboard.serverHoldsDown(xkey::shiftL) == down &&
                   keyboard.serverHoldsDown(xkey::v) == down;
        });
    };
    ASSERT_TRUE(poster.postKey(9, ctl | sft, true));
    EXPECT_TRUE(serverHolds(true));
    ASSERT_TRUE(poster.postKey(9, ctl | sft, false));
    EXPECT_TRUE(serverHolds(false));
    EXPECT_FALSE(poster.postKey(63, 0, true)) << "fn has no X11 key";
    EXPECT_TRUE(waitUntil([&] { return ledger->pending() == 0; }));
    settle();
    // The recorder's tap sees none of the posted keys, the modifiers' flagsChanged included.
    EXPECT_EQ(takeEvents(), std::vector<KeyEvent>{});
}

TEST_F(X11KeySourceTest, PostedCharacterKeysFollowTheKeymap) {
    // A German-like keymap: Y and Z change places. The poster has posted before, so it holds a copy of
    // the old keymap that it must bring up to date.
    constexpr unsigned yKey = 29, zKey = 52;
    x11::X11KeystrokePoster poster(QByteArray(), ledger);
    ASSERT_TRUE(poster.postKey(16, 0, true)); // Y
    ASSERT_TRUE(poster.postKey(16, 0, false));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    int perKey = 0;
    // Each call returns the list of symbols for one key, perKey entries long. Writing each list to
    // the other key makes the swap, and the untouched lists serve again to undo it.
    KeySym* original = XGetKeyboardMapping(display, yKey, 1, &perKey);
    KeySym* originalZ = XGetKeyboardMapping(display, zKey, 1, &perKey);
    XChangeKeyboardMapping(display, yKey, perKey, originalZ, 1);
    XChangeKeyboardMapping(display, zKey, perKey, original, 1);
    XSync(display, False);

    ASSERT_TRUE(poster.postKey(16, 0, true));
    // Key 16 is Y, which now sits on X11 key 52, so a poster with the new keymap holds down 52 and
    // not 29. The result is stored, not asserted, so that the keymap is put back before a failure
    // is reported.
    const bool typedAtZ = waitUntil([&] { return keyboard.serverHoldsDown(zKey); }, 1000);
    ASSERT_TRUE(poster.postKey(16, 0, false));
    EXPECT_TRUE(waitUntil([&] { return !keyboard.serverHoldsDown(zKey); }));

    XChangeKeyboardMapping(display, yKey, perKey, original, 1);
    XChangeKeyboardMapping(display, zKey, perKey, originalZ, 1);
    XSync(display, False);
    XFree(original);
    XFree(originalZ);
    XCloseDisplay(display);
    EXPECT_TRUE(typedAtZ) << "the poster typed Y by the old keymap";
    EXPECT_TRUE(waitUntil([&] { return ledger->pending() == 0; }));
}

// Idle, the adapter wakes nobody: nothing but the monitor's 2-second watchdog reaches its objects.
class WakeUpCounter : public QObject {
public:
    std::vector<const QObject*> watched;
    std::map<int, int> eventsByType;

    // Counts events sent to a watched object or to its direct children, which is where an object's
    // own timers and notifiers would usually show up. Returning false lets each event go on to its
    // receiver.
    bool eventFilter(QObject* receiver, QEvent* event) override {
        for (const QObject* object : watched) {
            if (receiver == object || receiver->parent() == object) {
                ++eventsByType[event->type()];
            }
        }
        return false;
    }
};

TEST_F(X11KeySourceTest, IdleSourceAndMonitorsNeverWake) {
    GlobalHotKeyMonitor monitor(source);
    ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    GlobalEscapeKeyMonitor escape(source);
    escape.start();
    // Lets the events of the set-up pass before counting starts, or they would be taken for
    // wake-ups.
    settle();
    WakeUpCounter counter;
    counter.watched = {source.get(), &monitor};
    // Installed on the application object, the filter sees events for every object in the main
    // thread, so it is taken off again as soon as the idle period ends.
    QCoreApplication::instance()->installEventFilter(&counter);

    // A little over one period of the watchdog, which runs only while a tap cannot come back.
    bool over = false;
    // Half a second more than one period, so a watchdog left running would tick at least once
    // while the filter counts. The 10-second bound below only limits the wait.
    QTimer::singleShot(GlobalHotKeyMonitor::watchdogIntervalMs + 500, [&] { over = true; });
    waitUntil([&] { return over; }, 10000);
    QCoreApplication::instance()->removeEventFilter(&counter);

    // An empty map means that not one event of any type arrived; on failure the printed map shows
    // which types did, and how often.
    EXPECT_EQ(counter.eventsByType, (std::map<int, int>{}));

    // And a key still wakes it at once.
    keyboard.tap(xkey::a);
    settle();
    EXPECT_TRUE(recorder.sawKeyDown(0));
}

} // namespace
} // namespace talvex
