// The virtual keyboard poster against sway: paste chords and typed text reach a focused native Wayland
// window, and there is no poster where there is no compositor.

#include "models/HotKey.h"
#include "platform/linux/wayland/virtualkeyboard/TypingKeymap.h"
#include "platform/linux/wayland/virtualkeyboard/WaylandVirtualKeyboardPoster.h"
#include "services/insertion/InsertionRoute.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace talvex::wayland {
namespace {

// Key presses the field got, as "key modifiers".
class KeyRecorder : public QObject {
public:
    QStringList presses;

protected:
    // Passes the event on to the base class, which does not consume it, so the watched field still
    // handles the key and can paste.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Both numbers are hexadecimal Qt values: Ctrl+V gives "56 4000000", from Qt::Key_V
            // (0x56) and Qt::ControlModifier (0x04000000).
            presses << QStringLiteral("%1 %2").arg(key->key(), 0, 16).arg(int(key->modifiers()), 0, 16);
        }
        return QObject::eventFilter(watched, event);
    }
};

// One native window with a one-line and a multi-line field, and a poster on the session's compositor.
class VirtualKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The seat has no keyboard until the poster makes one, and without a keyboard no window gets
        // keyboard focus: the poster comes first.
        poster = std::make_unique<WaylandVirtualKeyboardPoster>();
        ASSERT_TRUE(poster->hasPostAccess()) << "sway offers zwp_virtual_keyboard_manager_v1";
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(line);
        layout->addWidget(text);
        window.resize(400, 300);
        window.show();
        focus(line);
    }

    void TearDown() override {
        // wl-copy runs in the foreground until the selection is taken from it, so it is usually
        // still alive here and is ended before its QProcess goes.
        if (copier.state() != QProcess::NotRunning) {
            copier.kill();
            copier.waitForFinished(2000);
        }
    }

    void focus(QWidget* field) {
        field->setFocus();
        // Both conditions are needed: setFocus() in a window that is not active only notes which
        // field gets the focus later.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return window.isActiveWindow() && QApplication::focusWidget() == field; }, 5000))
            << "sway never gave the window the keyboard focus";
    }

    // wl-copy holds the selection for as long as it runs; --foreground keeps it our child.
    void copy(const QString& contents) {
        // Call it once per test, since a QProcess that is still running cannot be started again.
        copier.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), contents});
        ASSERT_TRUE(copier.waitForStarted(2000)) << "wl-copy is missing (package wl-clipboard)";
        // A started wl-copy has not necessarily offered its text yet. Wayland tells a client about
        // the clipboard while it has the keyboard focus, so the window must be focused before this
        // wait can succeed.
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return QApplication::clipboard()->text() == contents; }, 3000))
            << "the clipboard never held the text";
    }

    // Press and release carry the same modifiers. A failed assertion returns from this helper
    // only, not from the test that called it.
    void press(const PasteChord& chord) {
        ASSERT_TRUE(poster->postKey(chord.keyCode, chord.modifiers, true));
        ASSERT_TRUE(poster->postKey(chord.keyCode, chord.modifiers, false));
    }

    // Declared before the window and so destroyed after it: the seat keeps its keyboard for as
    // long as the window exists.
    std::unique_ptr<WaylandVirtualKeyboardPoster> poster;
    QWidget window;
    // The layout makes both fields children of `window` in SetUp, and the window deletes them.
    QLineEdit* line = new QLineEdit;
    QPlainTextEdit* text = new QPlainTextEdit;
    QProcess copier;
};

TEST_F(VirtualKeyboardTest, PasteChordsArriveWithExactlyTheirModifiers) {
    // qtKey is in KeyRecorder's form. 6000000 is Control (4000000) plus Shift (2000000), and
    // 1000006 is Qt::Key_Insert.
    const struct {
        const char* name;
        PasteChord chord;
        QString qtKey;
        bool qtPastes; // Qt's fields paste on Ctrl+V and Shift+Insert, not on the terminals' Ctrl+Shift+V
    } chords[] = {
        {"Ctrl+V", PasteChord::controlV(), QStringLiteral("56 4000000"), true},
        {"Ctrl+Shift+V", PasteChord::controlShiftV(), QStringLiteral("56 6000000"), false},
        {"Shift+Insert", PasteChord::shiftInsert(), QStringLiteral("1000006 2000000"), true},
    };
    KeyRecorder recorder;
    line->installEventFilter(&recorder);
    copy(QStringLiteral("pasted ✓"));
    for (const auto& c : chords) {
        SCOPED_TRACE(c.name);
        line->clear();
        recorder.presses.clear();
        press(c.chord);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !recorder.presses.isEmpty(); }, 3000))
            << "no key reached the window";
        // The whole list is compared: a modifier arriving as a key press of its own would add an
        // entry, and a missing one would change the second number.
        EXPECT_EQ(recorder.presses, QStringList{c.qtKey});
        if (c.qtPastes) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return line->text() == QStringLiteral("pasted ✓"); }))
                << line->text().toStdString();
        } else {
            // There is no event to wait for when nothing should happen, so a wrong paste gets 100
            // ms to show itself.
            testsupport::settle(100);
            EXPECT_EQ(line->text(), QString());
        }
    }
    // Modifiers end with the key: a plain key afterwards is plain.
    line->clear();
    recorder.presses.clear();
    ASSERT_TRUE(poster->postKey(0 /* A */, 0, true));
    ASSERT_TRUE(poster->postKey(0, 0, false));
    EXPECT_TRUE(testsupport::waitUntil([&] { return line->text() == QStringLiteral("a"); }))
        << line->text().toStdString();
    // 41 is Qt::Key_A, and the 0 shows that no modifier of the chords before is still held down.
    EXPECT_EQ(recorder.presses, QStringList{QStringLiteral("41 0")});
}

TEST_F(VirtualKeyboardTest, TypedTextArrivesExactly) {
    QString manySymbols; // more distinct symbols than key codes: typed over two keymaps
    // The symbols run from U+4E00 to U+4F2B, 300 different ones, so none can share a key with
    // another.
    for (int i = 0; i < 300; ++i) {
        manySymbols += QChar(char16_t(0x4e00 + i));
    }
    // An `arrived` left null means that the text arrives as typed. Only the line breaks differ,
    // where "\r\n" has to come out as a single "\n".
    const struct {
        const char* name;
        QString typed;
        QString arrived;
    } cases[] = {
        {"ascii", QStringLiteral("Hello, World! 0123456789 [x] {y} \"q\" ~\\|"), {}},
        {"accents", QStringLiteral("Ünïcödé àéîõü ß Œuvre ç e\u0301"), {}},
        {"cjk", QStringLiteral("中文输入法测试、日本語のテキスト。한국어"), {}},
        {"emoji", QStringLiteral("ok 😀👍"), {}},
        {"line breaks", QStringLiteral("one\ntwo\r\nthree"), QStringLiteral("one\ntwo\nthree")},
        {"more symbols than keys", manySymbols, {}},
    };
    // The multi-line field is used because a QLineEdit cannot hold the line breaks of one of the
    // cases.
    focus(text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text->clear();
        const QString expected = c.arrived.isNull() ? c.typed : c.arrived;
        const Result<void> typed = poster->typeText(c.typed);
        ASSERT_TRUE(typed) << typed.error().message().toStdString();
        // typeText can return before the window has handled its keys, so the text is waited for
        // and not read at once.
        EXPECT_TRUE(testsupport::waitUntil([&] { return text->toPlainText() == expected; }, 5000))
            << text->toPlainText().toStdString();
    }
    // Keys by position work again after typing put another keymap in place.
    text->clear();
    ASSERT_TRUE(poster->postKey(0 /* A */, eventflags::shift, true));
    ASSERT_TRUE(poster->postKey(0, eventflags::shift, false));
    EXPECT_TRUE(testsupport::waitUntil([&] { return text->toPlainText() == QStringLiteral("A"); }))
        << text->toPlainText().toStdString();
}

TEST_F(VirtualKeyboardTest, TextThatCannotBeTypedWholeIsNotTypedAtAll) {
    focus(text);
    text->clear();
    // The literal is split after \x1b because a hex escape takes every hex digit that follows, and
    // the "a" and "f" of "after" are such digits. The second text is one character over the limit:
    // the "x" plus maxTypedCharacters times "y".
    const QString cases[] = {
        QStringLiteral("before\x1b"
                       "after"),
        QStringLiteral("x") + QString(maxTypedCharacters, QLatin1Char('y')),
    };
    for (const QString& refused : cases) {
        EXPECT_FALSE(poster->typeText(refused));
    }
    // Keys arrive in order, so any part of a refused text that had been sent would stand before
    // "end" and break the exact comparison.
    ASSERT_TRUE(poster->typeText(QStringLiteral("end")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return text->toPlainText() == QStringLiteral("end"); }))
        << text->toPlainText().toStdString();
}

// A GTK 3 native Wayland window (tests/integration/wayland_keys/gtk-entry.py) reporting what its entry holds.
class GtkEntry {
public:
    GtkEntry() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Keeps GTK from using X11, where the keys would not reach it as a native Wayland client.
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            // One signal can bring several lines or only part of one, so complete lines are taken
            // until none is left and the rest waits for the next signal.
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line == "focused") {
                    focused = true;
                } else {
                    // The line is a JSON string, and QJsonDocument wants an array or object at the
                    // top, so "abc" is parsed as ["abc"]. The quotes also keep an entry holding
                    // the word focused apart from the bare status line.
                    text = QJsonDocument::fromJson("[" + line + "]").array().at(0).toString();
                }
            }
        });
        process.start(QStringLiteral("/usr/bin/python3"), {qEnvironmentVariable("TALVEX_GTK_ENTRY")});
    }
    ~GtkEntry() {
        // Closing its input gives the script 3 s to end by itself before it is killed.
        process.closeWriteChannel();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    GtkEntry(const GtkEntry&) = delete;
    GtkEntry& operator=(const GtkEntry&) = delete;

    QProcess process;
    bool focused = false;
    QString text;
};

TEST(VirtualKeyboardGtkTest, GtkGetsThePasteChordAndTypedText) {
    WaylandVirtualKeyboardPoster poster; // the seat's keyboard, before the window wants focus
    ASSERT_TRUE(poster.hasPostAccess());
    GtkEntry entry;
    ASSERT_TRUE(entry.process.waitForStarted(3000));
    // The wait also ends when the process does, so a machine without the GTK bindings skips at
    // once and not after 10 s.
    if (!testsupport::waitUntil(
            [&] { return entry.focused || entry.process.state() == QProcess::NotRunning; }, 10000) ||
        !entry.focused) {
        GTEST_SKIP() << "no GTK window got the focus (python3-gi with GTK 3 missing?)";
    }

    QProcess copier;
    copier.start(QStringLiteral("wl-copy"),
                 {QStringLiteral("--foreground"), QStringLiteral("from wl-copy ✓")});
    ASSERT_TRUE(copier.waitForStarted(2000));
    // This test has no focused window of its own that would be told about the clipboard, so
    // wl-paste is asked whether the copy is in place.
    ASSERT_TRUE(testsupport::waitUntil([] {
        QProcess paste;
        paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
        return paste.waitForFinished(2000) &&
               QString::fromUtf8(paste.readAllStandardOutput()) == QStringLiteral("from wl-copy ✓");
    }));
    ASSERT_TRUE(poster.postKey(PasteChord::vKey, eventflags::control, true));
    ASSERT_TRUE(poster.postKey(PasteChord::vKey, eventflags::control, false));
    EXPECT_TRUE(testsupport::waitUntil([&] { return entry.text == QStringLiteral("from wl-copy ✓"); }))
        << entry.text.toStdString();
    // Only after the text has arrived: ending wl-copy earlier would take the selection away before
    // GTK had read it.
    copier.kill();
    copier.waitForFinished(2000);

    // Typed after the pasted text without clearing the entry, so the expected value is both
    // together.
    ASSERT_TRUE(poster.typeText(QStringLiteral(" Ünïcödé 中文 😀")));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return entry.text == QStringLiteral("from wl-copy ✓ Ünïcödé 中文 😀"); }, 5000))
        << entry.text.toStdString();
}

TEST(VirtualKeyboardAccessTest, NoPosterWithoutACompositor) {
    // The constructor still gives a usable object when it cannot connect; each call on it has to
    // report failure.
    WaylandVirtualKeyboardPoster nowhere("/nonexistent/wayland-talvex");
    EXPECT_FALSE(nowhere.hasPostAccess());
    EXPECT_FALSE(nowhere.postKey(PasteChord::vKey, eventflags::control, true));
    EXPECT_FALSE(nowhere.typeText(QStringLiteral("text")));
    EXPECT_FALSE(nowhere.waitForModifiersReleased(10));

    // create() differs from the constructor: without a compositor it gives null and not a poster
    // that has no access.
    EXPECT_NE(WaylandVirtualKeyboardPoster::create(), nullptr) << "sway offers the virtual keyboard";
    // Both an unset variable and one naming a socket that does not exist are tried. The checks are
    // not fatal, so the session's value is put back in any case.
    const QByteArray session = qgetenv("WAYLAND_DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(WaylandVirtualKeyboardPoster::create(), nullptr);
    qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-talvex");
    EXPECT_EQ(WaylandVirtualKeyboardPoster::create(), nullptr);
    qputenv("WAYLAND_DISPLAY", session);
}

} // namespace
} // namespace talvex::wayland
