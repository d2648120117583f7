#include "InsertionSession.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include "platform/linux/insertion/AtspiAccessibility.h"
#include "platform/linux/insertion/X11Clipboard.h"
#include "platform/linux/insertion/X11Workspace.h"
#include "platform/linux/keyboard/X11KeystrokePoster.h"
#include "services/insertion/TextInsertionService.h"

#include <QElapsedTimer>

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::settle;

namespace {

struct Toolkit {
    const char* name;
    const char* program;
    bool countsUtf16; // how the target counts positions: Qt in UTF-16 units, GTK in characters
};

const Toolkit toolkits[] = {{"Qt", TALVEX_QT_TARGET, true}, {"GTK", TALVEX_GTK_TARGET, false}};

struct WriteCase {
    const char* label;
    QByteArray widget;
    QString before;
    int selectStart; // in characters; -1: focus only
    int selectEnd;
    QString inserted;
    bool accepted;
    QString after;
};

// Positions given in characters, converted to what the toolkit counts.
int position(const QString& text, int characters, bool utf16) {
    if (!utf16) {
        return characters;
    }
    const QList<uint> codePoints = text.toUcs4();
    return int(
        QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), characters).size());
}

class AccessibilityTest : public ::testing::Test {
protected:
    std::shared_ptr<atspi::AtspiAccessibility> accessibility = std::make_shared<atspi::AtspiAccessibility>();
    std::shared_ptr<x11::X11Clipboard> clipboard = std::make_shared<x11::X11Clipboard>();
    TextInsertionService service{{std::make_shared<x11::X11Workspace>(), accessibility, clipboard,
                                  std::make_shared<x11::X11KeystrokePoster>()}};
};

TEST_F(AccessibilityTest, WritesIntoQtAndGtkFields) {
    const WriteCase cases[] = {
        {"insert at the caret", "plain", QStringLiteral("ab"), 1, 1, QStringLiteral("XY"), true,
         QStringLiteral("aXYb")},
        {"replace a selection", "plain", QStringLiteral("Hello World"), 6, 11, QStringLiteral("Welt"), true,
         QStringLiteral("Hello Welt")},
        {"non-ASCII intact", "plain", QStringLiteral("ä😀b"), 2, 2, QStringLiteral("Grüße 🎉 ok"), true,
         QStringLiteral("ä😀Grüße 🎉 okb")},
        {"selection after an emoji", "plain", QStringLiteral("😀😀 old"), 3, 6, QStringLiteral("nëw"), true,
         QStringLiteral("😀😀 nëw")},
        {"multi-line editor", "multi", QStringLiteral("line one"), 8, 8, QStringLiteral("\nline two"), true,
         QStringLiteral("line one\nline two")},
        {"field three levels below the focus", "nested", QString(), -1, -1, QStringLiteral("deep text"), true,
         QString()},
        {"read-only field refused", "readonly", QString(), -1, -1, QStringLiteral("nope"), false,
         QStringLiteral("fixed")},
    };
    for (const Toolkit& toolkit : toolkits) {
        TargetProgram target{QString::fromUtf8(toolkit.program)};
        ASSERT_TRUE(target.isReady());
        ASSERT_TRUE(target.activate());
        for (const WriteCase& c : cases) {
            SCOPED_TRACE(std::string(toolkit.name) + ": " + c.label);
            // Focus first: a GTK entry selects all its text when it takes the focus.
            target.focus(c.widget);
            if (c.selectStart >= 0) {
                target.set(c.widget, c.before);
                target.command({"select", c.widget,
                                QByteArray::number(position(c.before, c.selectStart, toolkit.countsUtf16)),
                                QByteArray::number(position(c.before, c.selectEnd, toolkit.countsUtf16))});
            }
            settle(100); // the focus change reaches the accessibility tree
            EXPECT_EQ(service.insertWithAccessibility(c.inserted, target.pid()), c.accepted);
            if (c.widget == "nested") {
                EXPECT_EQ(target.text("deep"), c.inserted);
            } else {
                EXPECT_EQ(target.text(c.widget).toStdString(), c.after.toStdString());
            }
        }
    }
}

TEST_F(AccessibilityTest, InsertTextWritesWithoutTouchingTheClipboard) {
    TargetProgram target{QStringLiteral(TALVEX_QT_TARGET)};
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(target.activate());
    ASSERT_EQ(target.command({"copy", encodeField(QStringLiteral("text/plain")), "mine"}).value(0), "ok");
    target.set("plain", QString());
    target.focus("plain");
    settle(100);
    EXPECT_TRUE(service.insertText(QStringLiteral("spoken")));
    EXPECT_EQ(target.text("plain"), QStringLiteral("spoken"));
    EXPECT_FALSE(clipboard->ownText(Clipboard::Selection::clipboard));
}

// A write the target has taken stays a single insertion when the target is then too slow to show it:
// the paste must not put the text in a second time, and the selection it could not see replaced stays.
TEST_F(AccessibilityTest, TargetTooSlowToConfirmAWriteGetsTheTextOnce) {
    struct SlowCase {
        const char* label;
        const char* program;
        QList<QByteArray> slowness;
        QString before;
        int selectStart;
        int selectEnd;
        QString after;
    };
    // Commands that make a target slow from its next change on.
    const QList<QByteArray> stallReads{"stall-reads", "plain", "400"};
    const QList<QByteArray> stopOnChange{"stop-on-change", "plain"};
    const SlowCase cases[] = {
        {"GTK answers the write, then reads slowly", TALVEX_GTK_TARGET, stallReads, QStringLiteral("ab"), 1,
         1, QStringLiteral("aspokenb")},
        {"GTK reads slowly, selection kept", TALVEX_GTK_TARGET, stallReads, QStringLiteral("Hello World"), 6,
         11, QStringLiteral("Hello Worldspoken")},
        {"Qt stops before answering the write", TALVEX_QT_TARGET, stopOnChange, QStringLiteral("ab"), 1, 1,
         QStringLiteral("aspokenb")},
    };
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.label);
        TargetProgram target{QString::fromUtf8(c.program)};
        ASSERT_TRUE(target.isReady());
        ASSERT_TRUE(target.activate());
        target.focus("plain");
        target.set("plain", c.before);
        target.command(
            {"select", "plain", QByteArray::number(c.selectStart), QByteArray::number(c.selectEnd)});
        ASSERT_EQ(target.command(c.slowness).value(0), "ok");
        settle(100);
        EXPECT_TRUE(service.insertText(QStringLiteral("spoken")));
        target.resume();
        // Long enough for a paste, had one been sent, to arrive while this process serves the clipboard.
        settle(1500);
        EXPECT_EQ(target.text("plain").toStdString(), c.after.toStdString());
    }
}

TEST_F(AccessibilityTest, FrozenTargetIsBoundedByTheTimeOut) {
    for (const Toolkit& toolkit : toolkits) {
        SCOPED_TRACE(toolkit.name);
        TargetProgram target{QString::fromUtf8(toolkit.program)};
        ASSERT_TRUE(target.isReady());
        ASSERT_TRUE(target.activate());
        target.focus("plain");
        settle(100);
        target.freeze();
        QElapsedTimer clock;
        clock.start();
        const bool written = service.insertWithAccessibility(QStringLiteral("x"), target.pid());
        const qint64 elapsed = clock.elapsed();
        target.resume();
        EXPECT_FALSE(written);
        // One call's time-out, within the write's budget: not the 15 s libatspi gives a new application.
        EXPECT_LT(elapsed, atspi::AtspiAccessibility::Limits{}.budgetMs + 500);
    }
}

TEST_F(AccessibilityTest, ApplicationThatDoesNotExposeItselfIsRefusedAtOnce) {
    QElapsedTimer clock;
    clock.start();
    // No process has this id, so no application on the bus can be it.
    EXPECT_FALSE(accessibility->focusedElement(0x7ffffff0));
    EXPECT_LT(clock.elapsed(), 250);
}

} // namespace
