/*
 * Checks how a shortcut is recorded, from Qt key events down to the bare decision rules. Most
 * tests send key events to a focused text field that shares a window with the recorder, and
 * compare what was recorded, what the button shows and which events the text field did not get. A
 * small rig turns step strings into events and keeps track of the modifiers held between them. The
 * last tests hand raw events straight to the recording logic, with flags that Qt events cannot
 * carry.
 */
#include "ui/settings/HotKeyRecorderField.h"
#include "ui/settings/HotKeyRecording.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStringList>
#include <QVBoxLayout>

#include <map>
#include <optional>

#include <ostream>

// Stands in the global namespace, as QString does, because GoogleTest finds PrintTo by
// argument-dependent lookup. The overload for HotKey is in talvex for the same reason.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace talvex {
// The stream is set back to decimal after the modifiers, or numbers printed later would come out
// in hexadecimal.
inline void PrintTo(const HotKey& key, std::ostream* out) {
    *out << "{" << key.keyCode << ", 0x" << std::hex << key.modifiers << std::dec << ", fn " << key.isFnKey
         << ", modifier-only " << key.isModifierOnly << "}";
}
} // namespace talvex

using namespace talvex;

namespace {

// Keys as an X11 desktop delivers them: the native scan code is the X11 key code (evdev + 8), and the
// modifiers are the state before the event.
struct PhysicalKey {
    int qtKey;
    quint32 x11Code;
    // NoModifier for caps lock and fn as well as for plain keys: the rig then leaves its held
    // modifiers alone when they are pressed.
    Qt::KeyboardModifier modifier;
    // What the key would type. With an empty string the text field has nothing to insert.
    const char* text;
};

const std::map<QString, PhysicalKey>& keyboard() {
    static const std::map<QString, PhysicalKey> keys{
        {QStringLiteral("ctrl"), {Qt::Key_Control, 37, Qt::ControlModifier, ""}},
        {QStringLiteral("alt"), {Qt::Key_Alt, 64, Qt::AltModifier, ""}},
        {QStringLiteral("super"), {Qt::Key_Super_L, 133, Qt::MetaModifier, ""}},
        {QStringLiteral("shift"), {Qt::Key_Shift, 50, Qt::ShiftModifier, ""}},
        {QStringLiteral("caps"), {Qt::Key_CapsLock, 66, Qt::NoModifier, ""}},
        // KEY_FN (464): no X11 server passes it on, but a desktop with larger key codes can.
        {QStringLiteral("fn"), {Qt::Key_unknown, 472, Qt::NoModifier, ""}},
        {QStringLiteral("k"), {Qt::Key_K, 45, Qt::NoModifier, "k"}},
        {QStringLiteral("a"), {Qt::Key_A, 38, Qt::NoModifier, "a"}},
        {QStringLiteral("esc"), {Qt::Key_Escape, 9, Qt::NoModifier, "\x1b"}},
        // Play/pause (KEY_PLAYPAUSE 164): no shortcut can name it.
        {QStringLiteral("play"), {Qt::Key_MediaTogglePlayPause, 172, Qt::NoModifier, ""}},
    };
    return keys;
}

// Notes every key event that reaches the widget it watches.
class KeyProbe : public QObject {
public:
    int seen = 0;

protected:
    // Returns false so that the event still goes on to the watched field; the filter counts and
    // takes nothing.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            ++seen;
        }
        return false;
    }
};

// A window with a text field holding the focus and the recorder, and a keyboard that types into it.
class RecorderRig {
public:
    // Parent of the two widgets below, which it deletes, so their raw pointers need no cleanup
    // here.
    QWidget window;
    QLineEdit* text = new QLineEdit(&window);
    HotKeyRecorderField* field = new HotKeyRecorderField(&window);
    KeyProbe probe;
    // The modifiers down after the steps played so far. They carry over from one play() call to
    // the next, so a later call can release what an earlier one pressed.
    Qt::KeyboardModifiers held;
    QStringList consumed; // the steps that never reached the focused field

    RecorderRig() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(text);
        layout->addWidget(field);
        text->installEventFilter(&probe);
        window.show();
        text->setFocus();
    }

    // Steps like "+ctrl" (press) and "-ctrl" (release), separated by spaces.
    void play(const QString& steps) {
        for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const bool press = step.startsWith(QLatin1Char('+'));
            // A step name missing from the table makes at() throw, so a typing error in a case
            // fails the test instead of being skipped.
            const PhysicalKey& key = keyboard().at(step.mid(1));
            // The event carries the modifiers held before it: in "+ctrl +alt" the press of alt
            // reports Control alone, and in a following "-alt" the release still reports both.
            QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key.qtKey, held, key.x11Code, 0, 0,
                            QString::fromLatin1(key.text));
            // If the count is the same after sending, the event was taken before the probe on the
            // text field saw it, and the step is noted as consumed.
            const int before = probe.seen;
            QApplication::sendEvent(text, &event);
            if (probe.seen == before) {
                consumed.append(step);
            }
            // Updated after the event is sent, since the event has to report the earlier state.
            if (key.modifier != Qt::NoModifier) {
                held.setFlag(key.modifier, press);
            }
        }
    }
};

struct RecorderCase {
    const char* name;
    const char* steps;
    // Empty means that the steps record nothing, and the field must then still be recording when
    // they end.
    std::optional<HotKey> recorded;
    const char* consumedSteps; // the steps the field swallowed
    const char* title;         // the button's title afterwards
};

void PrintTo(const RecorderCase& c, std::ostream* out) {
    *out << c.name << ": " << c.steps;
}

class RecorderSequence : public ::testing::TestWithParam<RecorderCase> {};

// Runs one row of the table on a fresh rig. A recorded shortcut has to be signalled exactly once,
// agree with the field's own value and end the recording.
TEST_P(RecorderSequence, RecordsWhatWasPressed) {
    const RecorderCase& c = GetParam();
    RecorderRig rig;
    QSignalSpy recorded(rig.field, &HotKeyRecorderField::hotKeyRecorded);
    rig.field->click();
    EXPECT_EQ(rig.field->text(), QStringLiteral("Press new shortcut..."));
    rig.play(QString::fromUtf8(c.steps));

    if (c.recorded) {
        ASSERT_EQ(recorded.size(), 1);
        EXPECT_EQ(recorded.at(0).at(0).value<HotKey>(), *c.recorded);
        EXPECT_EQ(rig.field->hotKey(), *c.recorded);
        EXPECT_FALSE(rig.field->isRecording());
    } else {
        EXPECT_EQ(recorded.size(), 0);
        EXPECT_TRUE(rig.field->isRecording());
    }
    EXPECT_EQ(rig.consumed.join(QLatin1Char(' ')), QString::fromUtf8(c.consumedSteps));
    EXPECT_EQ(rig.field->text(), QString::fromUtf8(c.title));
    // Nothing typed while recording reached the focused field.
    EXPECT_EQ(rig.text->text(), QString());
}

const HotKey fnKey = HotKey::fnKey();

// Modifiers alone are recorded when one of at least two is released, and the result is the fullest
// chord held: "+ctrl +alt +super -alt" still gives all three. A plain key with a modifier records
// on its press, but a plain key alone is swallowed without a result. Modifier presses pass
// through; the step that completes the shortcut is consumed. The codes are not the X11 ones: k is
// sent as 45 and recorded as 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderSequence,
    ::testing::Values(
        RecorderCase{"ControlAltChordReleased", "+ctrl +alt -alt",
                     HotKey{0, carbon::control | carbon::option, false, true}, "-alt", "Ctrl+Alt"},
        RecorderCase{"ReleasingTheOtherKeyOfTheChord", "+ctrl +alt -ctrl",
                     HotKey{0, carbon::control | carbon::option, false, true}, "-ctrl", "Ctrl+Alt"},
        RecorderCase{"ThreeModifiersReleasedOne", "+ctrl +alt +super -alt",
                     HotKey{0, carbon::control | carbon::option | carbon::command, false, true}, "-alt",
                     "Ctrl+Alt+Super"},
        RecorderCase{"SuperAloneReleasedRecordsNothing", "+super -super", std::nullopt, "",
                     "Press new shortcut..."},
        RecorderCase{"SuperAloneThenARealChord", "+super -super +super +shift +k",
                     HotKey{40, carbon::command | carbon::shift, false, false}, "+k", "Shift+Super+K"},
        RecorderCase{"PlainLetterSwallowed", "+a -a", std::nullopt, "+a", "Press new shortcut..."},
        RecorderCase{"EscapeDoesNotCancel", "+esc -esc +alt +k", HotKey{40, carbon::option, false, false},
                     "+esc +k", "Alt+K"},
        RecorderCase{"SuperShiftK", "+super +shift +k",
                     HotKey{40, carbon::command | carbon::shift, false, false}, "+k", "Shift+Super+K"},
        RecorderCase{"CapsLockAloneNeverRecords", "+caps -caps +caps -caps", std::nullopt, "",
                     "Press new shortcut..."},
        RecorderCase{"CapsLockNeverCountsInAKeyChord", "+caps +ctrl +caps +k",
                     HotKey{40, carbon::control, false, false}, "+k", "Ctrl+K"},
        RecorderCase{"CapsLockNeverCompletesAModifierChord", "+ctrl +caps -caps -ctrl", std::nullopt, "",
                     "Press new shortcut..."},
        RecorderCase{"FnRecordedOnItsPress", "+ctrl +fn", fnKey, "+fn", "fn"},
        RecorderCase{"UnnameableKeySwallowed", "+ctrl +play", std::nullopt, "+play",
                     "Press new shortcut..."}),
    [](const ::testing::TestParamInfo<RecorderCase>& info) { return std::string(info.param.name); });

// Ctrl+K reaches the field but inserts no letter, so the plain a is the only text that shows.
TEST(HotKeyRecorderField, ShowsItsValueAndLetsKeysThroughWhenNotRecording) {
    RecorderRig rig;
    rig.field->setHotKey(HotKey{40, carbon::command | carbon::shift, false, false});
    EXPECT_EQ(rig.field->text(), QStringLiteral("Shift+Super+K"));
    rig.play(QStringLiteral("+ctrl +k -k -ctrl +a -a"));
    EXPECT_TRUE(rig.consumed.isEmpty());
    EXPECT_EQ(rig.text->text(), QStringLiteral("a"));
}

TEST(HotKeyRecorderField, AfterAFinishNoKeyIsTaken) {
    RecorderRig rig;
    rig.field->click();
    rig.play(QStringLiteral("+alt +k -k -alt"));
    EXPECT_EQ(rig.field->hotKey(), (HotKey{40, carbon::option, false, false}));
    // The first steps include the consumed press that finished the recording; it is cleared so
    // that the list speaks for the keys afterwards.
    rig.consumed.clear();
    // Contains a full Ctrl+Alt chord, which would be consumed on the release of alt if the
    // recorder were still listening.
    rig.play(QStringLiteral("+a -a +ctrl +alt -alt -ctrl"));
    EXPECT_TRUE(rig.consumed.isEmpty());
    EXPECT_EQ(rig.text->text(), QStringLiteral("a"));
}

TEST(HotKeyRecorderField, SecondClickStartsTheRecordingAfresh) {
    RecorderRig rig;
    rig.field->click();
    rig.play(QStringLiteral("+ctrl +alt"));
    rig.field->click(); // the chord held so far is forgotten
    EXPECT_EQ(rig.field->text(), QStringLiteral("Press new shortcut..."));
    // Both keys were down before the second click. The release of alt still reports Control and
    // Alt as held, yet this must not count as a chord of two, or Ctrl+Alt would be recorded here.
    rig.play(QStringLiteral("-alt -ctrl"));
    EXPECT_TRUE(rig.field->isRecording());
    EXPECT_TRUE(rig.consumed.isEmpty());
    rig.play(QStringLiteral("+super +k"));
    EXPECT_EQ(rig.field->hotKey(), (HotKey{40, carbon::command, false, false}));
    // One recording, one filter: once finished, keys pass again.
    rig.consumed.clear();
    rig.play(QStringLiteral("-k -super +ctrl +k"));
    EXPECT_TRUE(rig.consumed.isEmpty());
}

// Setting a value neither ends the recording nor changes what the button says; the chord pressed
// next replaces that value.
TEST(HotKeyRecorderField, ValueSetWhileRecordingKeepsThePrompt) {
    RecorderRig rig;
    rig.field->click();
    rig.field->setHotKey(HotKey{0, carbon::control | carbon::option, false, true});
    EXPECT_EQ(rig.field->text(), QStringLiteral("Press new shortcut..."));
    rig.play(QStringLiteral("+super +shift +k"));
    EXPECT_EQ(rig.field->text(), QStringLiteral("Shift+Super+K"));
}

TEST(HotKeyRecorderField, ModifierStateReportedAfterTheEventWorksToo) {
    // Some platforms report a modifier key's own change in the event's modifiers already.
    RecorderRig rig;
    rig.field->click();
    // Bypasses the rig's record of held modifiers, so each call states the modifiers its event
    // reports.
    const auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 code) {
        QKeyEvent event(type, key, mods, code, 0, 0);
        QApplication::sendEvent(rig.text, &event);
    };
    send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37);
    send(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, 64);
    EXPECT_TRUE(rig.field->isRecording());
    // Alt is already missing from the modifiers here, where the rig would still report it. The
    // recorded chord has both, because it comes from the most that was held and not from this
    // event.
    send(QEvent::KeyRelease, Qt::Key_Alt, Qt::ControlModifier, 64);
    EXPECT_EQ(rig.field->hotKey(), (HotKey{0, carbon::control | carbon::option, false, true}));
}

TEST(HotKeyRecorderField, KeysWithoutScanCodeUseTheirUSPosition) {
    RecorderRig rig;
    rig.field->click();
    // Built without native codes, so the scan code is 0 and the key has to be worked out from
    // Qt::Key_K. It gives 40, the same as scan code 45 does. No modifier press was sent either:
    // Control and Shift come from this event's own modifiers.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    QApplication::sendEvent(rig.text, &press);
    EXPECT_EQ(rig.field->hotKey(), (HotKey{40, carbon::control | carbon::shift, false, false}));
}

// The decision rules alone, with event flags no Qt event can carry.
struct FlagsCase {
    const char* name;
    // What the raw event carries, including flags that must not end up in the shortcut.
    std::uint64_t flags;
    // The modifiers expected in the shortcut, in the carbon bits, which are a different set from
    // the event flags above.
    std::uint32_t modifiers;
};

void PrintTo(const FlagsCase& c, std::ostream* out) {
    *out << c.name;
}

class RecordingFlags : public ::testing::TestWithParam<FlagsCase> {};

// A single key press with its flags is enough to record, with no modifier change sent before it.
// Flags outside command, shift, option and control are dropped without preventing the recording.
TEST_P(RecordingFlags, OnlyTheFourModifiersCount) {
    HotKeyRecording recording;
    const auto outcome = recording.handle({KeyEvent::keyDown, 40, GetParam().flags});
    ASSERT_TRUE(outcome.recorded.has_value());
    EXPECT_TRUE(outcome.consumed);
    EXPECT_EQ(outcome.recorded->modifiers, GetParam().modifiers);
}

// In the last row all four modifiers are held with caps lock on; 0x1B00 has just four bits set,
// one for each modifier and none for the lock.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFlags,
    ::testing::Values(FlagsCase{"CapsLock", eventflags::command | eventflags::capsLock, carbon::command},
                      FlagsCase{"NumericPad", eventflags::option | eventflags::numericPad, carbon::option},
                      FlagsCase{"Help", eventflags::control | 0x400000, carbon::control},
                      FlagsCase{"Fn", eventflags::shift | eventflags::secondaryFn, carbon::shift},
                      FlagsCase{"AllFour",
                                eventflags::command | eventflags::shift | eventflags::option |
                                    eventflags::control | eventflags::capsLock,
                                0x1B00}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) { return std::string(info.param.name); });

// Feeds three flag changes in a row to one recording, since the peak builds up across events.
TEST(HotKeyRecording, LockFlagsNeitherStartNorEndAChord) {
    HotKeyRecording recording;
    EXPECT_FALSE(recording.handle({KeyEvent::flagsChanged, 57, eventflags::capsLock}).consumed);
    EXPECT_FALSE(recording.handle({KeyEvent::flagsChanged, 59, eventflags::capsLock | eventflags::control})
                     .recorded.has_value());
    // Only the lock went away here. Had it counted, the event before would have made a chord of
    // two and this one would look like its first release, recording it.
    EXPECT_FALSE(recording.handle({KeyEvent::flagsChanged, 57, eventflags::control}).recorded.has_value());
    // The peak covers all three events and holds control alone.
    EXPECT_EQ(HotKeyRecording::modifierCount(recording.peakModifiers()), 1);
}

} // namespace
