/*
 * Runs the insertion service against real X11 programs and checks what arrives in them. The usual
 * path is to start a target, activate its window, focus a field, let the service paste or type,
 * and then ask the target over its pipes for the field's text. A call that returns true says
 * nothing yet about the target having handled the keys, so results are polled with a time limit. A
 * paste also puts the clipboard back some time later, which is why tests that paste settle before
 * they read the clipboard or start another pass.
 */
#include "InsertionSession.h"
#include "TestSelectionOwner.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include "platform/linux/insertion/AtspiAccessibility.h"
#include "platform/linux/insertion/X11Clipboard.h"
#include "platform/linux/insertion/X11Workspace.h"
#include "platform/linux/keyboard/X11KeystrokePoster.h"
#include "services/insertion/InsertionRoute.h"
#include "services/insertion/TextInsertionService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

using Selection = Clipboard::Selection;

// googletest builds a new fixture for each test, so no clipboard or service object carries over
// between tests. The passes of a loop inside one test do share them, and a restore still pending
// from one pass would run into the next.
class PasteTest : public ::testing::Test {
protected:
    std::shared_ptr<x11::X11Clipboard> clipboard = std::make_shared<x11::X11Clipboard>();
    std::shared_ptr<x11::X11Workspace> workspace = std::make_shared<x11::X11Workspace>();
    std::shared_ptr<x11::X11KeystrokePoster> keystrokes = std::make_shared<x11::X11KeystrokePoster>();
    // Declared after the three objects it is built from, because members are initialised in the
    // order of their declaration. The test keeps its own references, so it can question the same
    // workspace and poster that the service uses.
    TextInsertionService service{
        {workspace, std::make_shared<atspi::AtspiAccessibility>(), clipboard, keystrokes}};

    // Activates the window before focusing the field, since keys sent through X go to the active
    // window. Both commands wait for the target's answer, so the target has handled them by the
    // time this returns. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value; the caller gets a non-null target even after a failure.
    std::unique_ptr<TargetProgram> startFocused(const char* program, const QByteArray& widget) {
        auto target = std::make_unique<TargetProgram>(QString::fromUtf8(program));
        EXPECT_TRUE(target->isReady());
        EXPECT_TRUE(target->activate());
        target->set(widget, QString());
        target->focus(widget);
        return target;
    }
};

// Mixes UTF-8 lengths so that a wrong encoding shows: ü and ß take two bytes, the dash three and
// the emoji four. The emoji is also a surrogate pair in a QString, which code that works unit by
// unit would split.
const QString dictated = QStringLiteral("Grüße aus Zürich 😀 – done.");

TEST_F(PasteTest, QtAndGtkFieldsReceiveThePaste) {
    for (const char* program : {TALVEX_QT_TARGET, TALVEX_GTK_TARGET}) {
        SCOPED_TRACE(program);
        auto target = startFocused(program, "plain");
        ASSERT_TRUE(service.pasteWithClipboardFallback(dictated, PasteChord::controlV()));
        EXPECT_TRUE(waitUntil([&]() { return target->text("plain") == dictated; }, 5000))
            << target->text("plain").toStdString();
        settle(600); // let the restore run before the next target starts
    }
}

// A terminal runs `cat` into a file with the line discipline off, so every byte the paste delivers
// (or a literal ^V, had the wrong chord been used) lands in the file.
struct TerminalCase {
    const char* label;
    QString program;
    QStringList arguments; // %TITLE% and %FILE% are filled in
};

TEST_F(PasteTest, TerminalsGetTheirOwnChord) {
    // exec lets cat take the place of the shell. The path is in single quotes because the first
    // case wraps the whole command in double quotes. QString::arg fills %1 there and passes over
    // %TITLE% and %FILE%, which have no digit after the percent sign.
    const QString shell = QStringLiteral("stty raw -echo; exec cat > '%FILE%'");
    const TerminalCase cases[] = {
        {"lxterminal (Ctrl+Shift+V)",
         QStringLiteral("lxterminal"),
         {QStringLiteral("--no-remote"), QStringLiteral("--title=%TITLE%"),
          QStringLiteral("--command=sh -c \"%1\"").arg(shell)}},
        {"xterm (Shift+Insert)",
         QStringLiteral("xterm"),
         {QStringLiteral("-T"), QStringLiteral("%TITLE%"), QStringLiteral("-e"), QStringLiteral("sh"),
          QStringLiteral("-c"), shell}},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int n = 0;
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.label);
        // One string serves as window title and file name: talvex-terminal-1, then
        // talvex-terminal-2. With a new title per case, the search cannot find a window of the
        // case before that is still closing.
        const QString title = QStringLiteral("talvex-terminal-%1").arg(++n);
        const QString file = dir.filePath(title);
        QStringList arguments;
        // Taken by value because replace changes the string in place and the table of cases is
        // const.
        for (QString argument : c.arguments) {
            arguments.append(
                argument.replace(QLatin1String("%TITLE%"), title).replace(QLatin1String("%FILE%"), file));
        }
        QProcess terminal;
        terminal.start(c.program, arguments);
        ASSERT_TRUE(terminal.waitForStarted(5000));
        QByteArray ids;
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"), title}, 15000,
                &ids);
        // The search may print several ids, one to a line, and the first is used. If it found
        // nothing or timed out, the text is empty and converts to 0, which the next check catches.
        const quint64 window = ids.trimmed().split('\n').value(0).toULongLong();
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(activateWindow(window));
        // The shell runs stty before it opens the redirection, so once the file exists the
        // terminal is already in raw mode and no pasted byte is changed on its way to cat.
        ASSERT_TRUE(waitUntil([&]() { return QFile::exists(file); }, 5000));
        const auto app = workspace->frontmostApplication();
        ASSERT_TRUE(app);
        EXPECT_TRUE(routeFor(*app).pasteFirst);

        // No chord is passed here, unlike in the other paste tests, so the choice of route and
        // keys is left to the service.
        EXPECT_TRUE(service.insertText(dictated));
        QByteArray received;
        // The result is not checked because the comparison below repeats the test with a readable
        // message. The lambda leaves its last reading in received, so a failure prints what did
        // arrive.
        waitUntil(
            [&]() {
                QFile f(file);
                received = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                return received == dictated.toUtf8();
            },
            5000);
        EXPECT_EQ(QString::fromUtf8(received).toStdString(), dictated.toStdString());
        settle(600);
        terminal.terminate();
        terminal.waitForFinished(3000);
    }
}

// Presses and releases a key as if on the keyboard, on a connection of the test's own.
class HeldKey {
public:
    // The X server keeps the state of the keys, not the connection, so a key pressed here counts
    // as held for all programs until some connection releases it. Xlib buffers requests, hence the
    // flush.
    explicit HeldKey(KeySym symbol) : display_(XOpenDisplay(nullptr)) {
        keyCode_ = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, keyCode_, True, 0);
        XFlush(display_);
    }
    // Sends the release even if the key is already up, so that a modifier does not stay down for
    // whatever runs next.
    ~HeldKey() {
        release();
        XCloseDisplay(display_);
    }
    void release() {
        XTestFakeKeyEvent(display_, keyCode_, False, 0);
        XFlush(display_);
    }
    bool isDown() {
        // The server answers with 256 bits, one per key code: code 64 is bit 0 of byte 8. The map
        // covers the whole keyboard, so it also shows a release made through another connection.
        char keys[32];
        XQueryKeymap(display_, keys);
        return (keys[keyCode_ / 8] & (1 << (keyCode_ % 8))) != 0;
    }

private:
    Display* display_;
    KeyCode keyCode_ = 0;
};

TEST_F(PasteTest, ShortcutModifierStillHeldDoesNotSpoilThePaste) {
    // Released by the user during the wait, or still held when the wait runs out.
    for (int releaseAfterMs : {300, -1}) {
        SCOPED_TRACE(releaseAfterMs);
        auto target = startFocused(TALVEX_QT_TARGET, "plain");
        auto alt = std::make_unique<HeldKey>(XK_Alt_L);
        std::thread releaser;
        if (releaseAfterMs > 0) {
            // The main thread is busy inside the paste, so the release has to come from another
            // one. It opens a connection of its own instead of using the Display of alt, which
            // belongs to the main thread.
            releaser = std::thread([releaseAfterMs]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
                // Building the temporary presses the key once more, which changes nothing while it
                // is held; the call and the destructor then release it.
                HeldKey(XK_Alt_L).release();
            });
        }
        ASSERT_TRUE(service.pasteWithClipboardFallback(QStringLiteral("held"), PasteChord::controlV()));
        if (releaser.joinable()) {
            releaser.join();
        }
        EXPECT_TRUE(waitUntil([&]() { return target->text("plain") == QStringLiteral("held"); }, 5000))
            << target->text("plain").toStdString();
        // In the pass with -1 no test code has released the key by now, so it can be up only
        // because the code under test let go of it.
        EXPECT_FALSE(alt->isDown());
        alt.reset();
        settle(600);
    }
}

TEST_F(PasteTest, UsersCopyDuringTheHalfSecondIsKept) {
    struct Case {
        const char* label;
        bool copyMeanwhile;
        QByteArray expected;
    };
    for (const Case& c : {Case{"restored", false, "mine"}, Case{"user's copy kept", true, "newer"}}) {
        SCOPED_TRACE(c.label);
        auto target = startFocused(TALVEX_QT_TARGET, "plain");
        ASSERT_EQ(target->command({"copy", encodeField(QStringLiteral("text/plain")), "mine"}).value(0),
                  "ok");
        ASSERT_TRUE(service.pasteWithClipboardFallback(QStringLiteral("dictated"), PasteChord::controlV()));
        ASSERT_TRUE(waitUntil([&]() { return target->text("plain") == QStringLiteral("dictated"); }, 5000));
        // The copy falls between the arrival of the text and the restore. Made any earlier, the
        // paste itself would replace it.
        if (c.copyMeanwhile) {
            ASSERT_EQ(target->command({"copy", encodeField(QStringLiteral("text/plain")), "newer"}).value(0),
                      "ok");
        }
        // Longer than the half second in the test's name, so the restore has been carried out or
        // dropped before the clipboard is read.
        settle(800);
        EXPECT_EQ(
            QByteArray::fromPercentEncoding(
                target->command({"clipboard-data", encodeField(QStringLiteral("text/plain"))}).value(1)),
            c.expected);
    }
}

TEST_F(PasteTest, HungClipboardOwnerCostsOnlyTheBound) {
    TargetProgram owner{QStringLiteral(TALVEX_QT_TARGET)};
    ASSERT_TRUE(owner.isReady());
    ASSERT_EQ(owner.command({"copy", encodeField(QStringLiteral("text/plain")), "hostage"}).value(0), "ok");
    auto target = startFocused(TALVEX_GTK_TARGET, "plain");
    // Comes after all the commands to the owner, because a stopped process answers nothing and a
    // command would sit out its whole timeout.
    owner.freeze();
    QElapsedTimer clock;
    clock.start();
    const bool pasted = service.pasteWithClipboardFallback(QStringLiteral("free"), PasteChord::controlV());
    const qint64 elapsed = clock.elapsed();
    EXPECT_TRUE(pasted);
    // The limit is built on the snapshot's own answer timeout, so it moves along when that default
    // changes.
    EXPECT_LT(elapsed, 70 + ClipboardSnapshot::defaultAnswerTimeoutMs + 500);
    EXPECT_TRUE(waitUntil([&]() { return target->text("plain") == QStringLiteral("free"); }, 5000));
    owner.resume();
    settle(600);
    // Typed, not pasted: the clipboard was never taken from its owner.
    EXPECT_EQ(QByteArray::fromPercentEncoding(
                  owner.command({"clipboard-data", encodeField(QStringLiteral("text/plain"))}).value(1)),
              "hostage");
}

TEST_F(PasteTest, SlowOwnerKeepsEverythingItHeld) {
    // Seven requests, each answered after 400 ms: too slow for a read at the paste, in time for one made
    // while the user speaks.
    const std::map<QByteArray, QByteArray> formats{
        {"UTF8_STRING", "theirs"},  {"text/html", "<i>theirs</i>"}, {"application/x-one", "1"},
        {"application/x-two", "2"}, {"application/x-three", "3"},   {"application/x-four", "4"}};
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "read while speaking" : "read only at the paste");
        auto target = startFocused(TALVEX_QT_TARGET, "plain");
        TestSelectionOwner slow(formats, {400, 0});
        ASSERT_TRUE(waitUntil([&]() { return slow.holdsClipboard(); }, 2000));
        if (readAhead) {
            service.prepareForInsertion();
            // The list of targets and the six formats make seven answers of 400 ms, 2800 ms in
            // all, which fits into this wait.
            settle(3500);
        }
        ASSERT_TRUE(service.pasteWithClipboardFallback(QStringLiteral("dictated"), PasteChord::controlV()));
        EXPECT_TRUE(waitUntil([&]() { return target->text("plain") == QStringLiteral("dictated"); }, 5000))
            << target->text("plain").toStdString();
        settle(800);
        if (!readAhead) {
            // Typed instead: the clipboard never left its owner.
            EXPECT_TRUE(slow.holdsClipboard());
            continue;
        }
        // Pasted, and every format put back.
        for (const auto& [name, data] : formats) {
            // The Qt target is asked by MIME type, and Qt offers the X target UTF8_STRING as
            // text/plain. The other names are the same on both sides.
            const QString format =
                name == "UTF8_STRING" ? QStringLiteral("text/plain") : QString::fromLatin1(name);
            EXPECT_EQ(QByteArray::fromPercentEncoding(
                          target->command({"clipboard-data", encodeField(format)}).value(1)),
                      data)
                << name.constData();
        }
    }
}

TEST_F(PasteTest, TypedTextReachesQtAndGtkFields) {
    // Letters of the layout, with and without Shift, and characters no key of it has.
    const QString text = QStringLiteral("Grüße, Ωμέγα & Zürich 😀 – done.");
    for (const char* program : {TALVEX_QT_TARGET, TALVEX_GTK_TARGET}) {
        SCOPED_TRACE(program);
        auto target = startFocused(program, "plain");
        // Calls the poster directly, not through the service, so a failure here points to the
        // typing and not to the choice of a route.
        ASSERT_TRUE(keystrokes->typeText(text));
        EXPECT_TRUE(waitUntil([&]() { return target->text("plain") == text; }, 5000))
            << target->text("plain").toStdString();
    }
}

} // namespace
