/*
 * Drives TextInsertionService against fake ports and checks what reaches the application and what
 * is left on the user's clipboard. The fakes and the injected sleep write to one shared log, so a
 * test can compare the exact order of steps across ports. Text goes in through an accessibility
 * write, a paste with a borrowed clipboard, or typing when the clipboard cannot be borrowed.
 * Restores, late takes and delayed outcomes arrive through the event loop, which is why tests run
 * it with settle or waitUntil before looking. Ports and timing have to be arranged before make()
 * builds the service.
 */
#include "services/insertion/TextInsertionService.h"

#include "support/WaitUntil.h"
#include "support/fakes/FakeInsertionPorts.h"

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

using Selection = Clipboard::Selection;

// The fixture keeps its own shared pointers to the fakes, so they outlive the service and can be
// inspected after service.reset(). The log is declared first because the fakes built below it take
// it in their constructors.
class InsertionTest : public ::testing::Test {
protected:
    EventLog log = std::make_shared<QStringList>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>(log);
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(log);
    std::shared_ptr<FakeKeystrokePoster> keystrokes = std::make_shared<FakeKeystrokePoster>(log);
    InsertionTiming timing = fastTiming();
    std::unique_ptr<TextInsertionService> service;
    // Runs at each of the service's sleeps, after it is logged.
    std::function<void(int ms)> duringSleep;
    QList<bool> outcomes;
    QStringList lateDeliveries;

    // Also called in the middle of tests to undo freezeTarget, since it puts back the key handler
    // that a frozen target lacks. The fake application reads PRIMARY for the Insert key and the
    // clipboard for every other key, so a chord that fills the wrong selection is noticed.
    void SetUp() override {
        // The focused application runs, and takes each paste as its key goes down.
        keystrokes->onKeyDown = [this](std::uint32_t keyCode, std::uint64_t) {
            clipboard->applicationReads(keyCode == PasteChord::insertKey ? Selection::primary
                                                                         : Selection::clipboard);
        };
    }

    // Short waits whose order matters to the tests. An untaken paste is reported as failed after
    // 150 ms, so a test that waits 300 ms is past the outcome but still inside the 600 ms for
    // which the text is held. The 100 ms allowed for a clipboard read at the paste lies well below
    // the 400 ms that slow owners take here.
    static InsertionTiming fastTiming() {
        InsertionTiming t;
        t.restoreDelayMs = 30;
        t.takeWaitMs = 150;
        t.holdMs = 600;
        t.snapshots.pasteWaitMs = 100;
        return t;
    }

    // The ports are handed over here, so a test that wants one missing must reset the pointer
    // before this call. On a second call the new service is built before the old one is destroyed;
    // tests that need the old one gone first call service.reset() themselves.
    TextInsertionService& make() {
        service = std::make_unique<TextInsertionService>(
            TextInsertionService::Ports{workspace, accessibility, clipboard, keystrokes}, timing,
            [this](int ms) {
                // The injected sleep only writes to the log and returns at once, so the pauses
                // inside a paste cost no real time. The event loop's waits are real.
                log->append(QStringLiteral("sleep %1").arg(ms));
                if (duringSleep) {
                    duringSleep(ms);
                }
            });
        service->setLateDeliveryHandler([this](const QString& text) { lateDeliveries.append(text); });
        return *service;
    }

    TextInsertionService::Outcome recordOutcome() {
        return [this](bool inserted) { outcomes.append(inserted); };
    }

    // The focused application hangs: the keystrokes wait in its queue.
    void freezeTarget() { keystrokes->onKeyDown = nullptr; }

    // Leaves the application unset unless called. Tests that skip it get the route for nothing
    // frontmost: accessibility first, then Ctrl+V.
    void frontmost(const QString& name, const QStringList& identifiers, bool terminal = false) {
        FrontmostApplication app;
        app.localizedName = name;
        app.identifiers = identifiers;
        app.isTerminal = terminal;
        app.pid = 4242;
        workspace->app = app;
    }

    // Replaces any element focused earlier, so loops get a fresh one on each pass. Until it is
    // called there is no focused element, which some tests use to force the paste.
    std::shared_ptr<FakeElement> focus(const QString& name = QStringLiteral("focused")) {
        accessibility->focused = std::make_shared<FakeElement>(name, log);
        return accessibility->focused;
    }

    // Runs the event loop until the log holds `entry` or `timeoutMs` pass.
    bool waitForLog(const QString& entry, int timeoutMs = 2000) {
        return waitUntil([&] { return log->contains(entry); }, timeoutMs);
    }

    // Matches part of a line, whereas log->contains needs the whole line. That makes it the right
    // check for "no key event of any kind", by looking for "key ".
    bool logContains(const QString& fragment) const {
        for (const QString& line : *log) {
            if (line.contains(fragment)) {
                return true;
            }
        }
        return false;
    }
    std::string joined() const { return log->join(QStringLiteral(" | ")).toStdString(); }
};

// --- the choice between the two ways -------------------------------------------------------------------

TEST_F(InsertionTest, PasteTableApplicationNeverTouchesAccessibility) {
    // The focused element would accept the text, so only the route for Safari can keep the service
    // from asking for it. Key 9 with 0x40000 is the Ctrl+V chord as the poster receives it.
    frontmost(QStringLiteral("Safari"), {QStringLiteral("com.apple.Safari")});
    focus()->acceptsSelectedText = true;
    EXPECT_TRUE(make().insertText(QStringLiteral("hello")));
    EXPECT_FALSE(log->contains(QStringLiteral("focused element")));
    EXPECT_TRUE(log->contains(QStringLiteral("key down 9 0x40000")));
}

TEST_F(InsertionTest, AcceptedSelectedTextLeavesClipboardAlone) {
    frontmost(QStringLiteral("Kate"), {QStringLiteral("kate")});
    auto field = focus();
    field->acceptsSelectedText = true;
    EXPECT_TRUE(make().insertText(QStringLiteral("hello")));
    // Comparing the whole log proves more than the presence of the write: no clipboard read, no
    // key and no sleep may appear at all.
    EXPECT_EQ(joined(), "focused element | selected text focused");
    EXPECT_EQ(field->content, QStringLiteral("hello"));
    EXPECT_EQ(accessibility->askedPid, 4242);
}

TEST_F(InsertionTest, NoFocusedElementFallsBackToPaste) {
    frontmost(QStringLiteral("Kate"), {QStringLiteral("kate")});
    EXPECT_TRUE(make().insertText(QStringLiteral("hello")));
    EXPECT_TRUE(log->contains(QStringLiteral("write clipboard hello")));
}

TEST_F(InsertionTest, NoAccessibilityAtAllPastes) {
    // With nothing frontmost the route is accessibility first, so this covers the step over a null
    // port into the paste, not a direct paste route.
    accessibility.reset();
    EXPECT_TRUE(make().insertText(QStringLiteral("hello")));
    EXPECT_TRUE(log->contains(QStringLiteral("key up 9 0x40000")));
}

TEST_F(InsertionTest, TerminalsPasteWithTheirChord) {
    struct Case {
        QStringList identifiers;
        bool terminal;
        QString keyDown;
        bool primary;
    };
    // The mask 0x60000 is 0x40000 | 0x20000, Control with Shift, while xterm gets 0x20000 alone
    // with the Insert key. The last column works in both directions: PRIMARY must be read and
    // written for xterm, and left alone for the other terminal, which pastes from the clipboard.
    const Case cases[] = {
        {{QStringLiteral("xfce4-terminal")}, true, QStringLiteral("key down 9 0x60000"), false},
        {{QStringLiteral("xterm"), QStringLiteral("XTerm")},
         true,
         QStringLiteral("key down 114 0x20000"),
         true},
    };
    for (const Case& c : cases) {
        log->clear();
        clipboard->state.clear();
        frontmost(QStringLiteral("Terminal"), c.identifiers, c.terminal);
        focus()->acceptsSelectedText = true;
        EXPECT_TRUE(make().insertText(QStringLiteral("ls")));
        EXPECT_FALSE(log->contains(QStringLiteral("focused element")));
        EXPECT_TRUE(log->contains(c.keyDown)) << joined();
        EXPECT_EQ(log->contains(QStringLiteral("write primary ls")), c.primary);
        EXPECT_EQ(log->contains(QStringLiteral("read primary")), c.primary);
    }
}

// --- the search below the focused element ---------------------------------------------------------------

TEST_F(InsertionTest, FieldThreeLevelsDownReceivesTheText) {
    // Calls insertWithAccessibility directly, so a failed search cannot be hidden by the paste
    // that insertText would fall back to.
    auto container = focus(QStringLiteral("container"));
    auto deep = container->addChild(QStringLiteral("g1"))
                    ->addChild(QStringLiteral("g2"))
                    ->addChild(QStringLiteral("g3"));
    deep->acceptsSelectedText = true;
    EXPECT_TRUE(make().insertWithAccessibility(QStringLiteral("hi")));
    EXPECT_EQ(deep->content, QStringLiteral("hi"));
    // Each empty element on the way is offered the whole value too, and refuses it.
    EXPECT_EQ(joined(), "focused element | selected text container | selected text g1 | value g1 | "
                        "selected text g2 | value g2 | selected text g3");
}

TEST_F(InsertionTest, SearchReachesFiveGenerationsAndNoFurther) {
    // The focused element counts as generation 0 and only the deepest one accepts text. With five
    // generations the search reaches g5 and succeeds; with six it stops one short and must return
    // false. The limit bounds the work in a large element tree.
    for (int generations = 1; generations <= 7; ++generations) {
        log->clear();
        auto element = focus(QStringLiteral("root"));
        for (int g = 1; g <= generations; ++g) {
            element = element->addChild(QStringLiteral("g%1").arg(g));
        }
        element->acceptsSelectedText = true;
        EXPECT_EQ(make().insertWithAccessibility(QStringLiteral("x")), generations <= 5)
            << generations << " generations down";
    }
}

TEST_F(InsertionTest, SearchIsDepthFirstInChildOrder) {
    auto root = focus(QStringLiteral("root"));
    auto first = root->addChild(QStringLiteral("first"));
    auto grandchild = first->addChild(QStringLiteral("grandchild"));
    auto second = root->addChild(QStringLiteral("second"));
    // Both candidates accept, and the shallower one is second. A breadth-first search would fill
    // it before the grandchild, so the result tells the two orders apart.
    grandchild->acceptsSelectedText = true;
    second->acceptsSelectedText = true;
    EXPECT_TRUE(make().insertWithAccessibility(QStringLiteral("x")));
    EXPECT_EQ(grandchild->content, QStringLiteral("x"));
    EXPECT_EQ(second->content, QString());
}

TEST_F(InsertionTest, UnreadableChildrenEndTheSearchOfThatBranch) {
    auto root = focus(QStringLiteral("root"));
    auto blind = root->addChild(QStringLiteral("blind"));
    // The hidden element would accept the text and comes before "next" in the search order. That
    // "next" receives it shows both that the unreadable branch was left and that the failure did
    // not end the whole search.
    blind->childrenReadable = false;
    blind->addChild(QStringLiteral("hidden"))->acceptsSelectedText = true;
    auto next = root->addChild(QStringLiteral("next"));
    next->acceptsSelectedText = true;
    EXPECT_TRUE(make().insertWithAccessibility(QStringLiteral("x")));
    EXPECT_EQ(next->content, QStringLiteral("x"));
}

// --- whole-value writes only where nothing is lost -------------------------------------------------------

TEST_F(InsertionTest, WholeValueWriteOnlyIntoAnEmptyElement) {
    struct Case {
        const char* label;
        std::optional<QString> before;
        bool written;
    };
    // A whole-value write replaces everything in the element, so it is allowed only where the
    // content is known to be empty. A missing text interface yields nullopt, which must not be
    // taken for empty: there may be text that cannot be read. In the two refused cases insertText
    // still succeeds, through the paste.
    const Case cases[] = {
        {"empty field", QString(), true},
        {"field with the user's text", QStringLiteral("typed by the user"), false},
        {"no text interface", std::nullopt, false},
    };
    for (const Case& c : cases) {
        log->clear();
        clipboard->state.clear();
        frontmost(QStringLiteral("Kate"), {QStringLiteral("kate")});
        auto field = focus();
        field->content = c.before;
        field->acceptsValue = true;
        EXPECT_TRUE(make().insertText(QStringLiteral("new")));
        EXPECT_EQ(log->contains(QStringLiteral("value focused")), c.written) << c.label;
        EXPECT_EQ(log->contains(QStringLiteral("write clipboard new")), !c.written) << c.label;
        EXPECT_EQ(field->content, c.written ? std::optional<QString>(QStringLiteral("new")) : c.before)
            << c.label;
    }
}

TEST_F(InsertionTest, NonEmptyChildIsSkippedAndTheSearchGoesOn) {
    auto root = focus(QStringLiteral("root"));
    // This child would take the write and comes first, so only its content can stop the service.
    // Refusing it must not end the search either, or the empty sibling would never be tried.
    auto filled = root->addChild(QStringLiteral("filled"));
    filled->content = QStringLiteral("keep me");
    filled->acceptsValue = true;
    auto empty = root->addChild(QStringLiteral("empty"));
    empty->acceptsValue = true;
    EXPECT_TRUE(make().insertWithAccessibility(QStringLiteral("x")));
    EXPECT_EQ(filled->content, QStringLiteral("keep me"));
    EXPECT_EQ(empty->content, QStringLiteral("x"));
}

// --- the paste
// ----------------------------------------------------------------------------------------------

TEST_F(InsertionTest, PasteStepsInOrder) {
    // The order carries the guarantees. The clipboard is read before it is overwritten, or there
    // would be nothing to give back. The keystroke waits for the modifiers, as keys still held by
    // the user would change the chord. The application reads between key down and key up, and the
    // restore comes later from the event loop, so it is not yet in the log here.
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("mine"))});
    EXPECT_TRUE(make().pasteWithClipboardFallback(QStringLiteral("dictated")));
    EXPECT_EQ(joined(), "read clipboard | write clipboard dictated | sleep 50 | wait modifiers 1000 | "
                        "key down 9 0x40000 | application reads clipboard | sleep 20 | key up 9 0x40000");
    EXPECT_EQ(clipboard->lastAnswerTimeoutMs, 250);
    EXPECT_TRUE(waitForLog(QStringLiteral("restore clipboard")));
    EXPECT_EQ(clipboard->items(), QList<ClipboardItem>({FakeClipboard::textItem(QStringLiteral("mine"))}));
}

TEST_F(InsertionTest, RestoreWaitsHalfASecond) {
    // Uses the default timing in place of the fast one, and has to be set before make(). The clock
    // starts before the paste, but the logged sleeps take no time, so nearly all of the 500 ms is
    // the restore delay itself.
    timing = InsertionTiming{};
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("mine"))});
    QElapsedTimer clock;
    clock.start();
    make().pasteWithClipboardFallback(QStringLiteral("dictated"));
    EXPECT_FALSE(log->contains(QStringLiteral("restore clipboard")));
    ASSERT_TRUE(waitForLog(QStringLiteral("restore clipboard")));
    EXPECT_GE(clock.elapsed(), 500);
}

TEST_F(InsertionTest, EmptyClipboardIsEmptyAgainAfterRestore) {
    // Nothing was copied beforehand, so the snapshot is empty. Restoring it must still clear the
    // dictated text rather than count as nothing to do.
    make().pasteWithClipboardFallback(QStringLiteral("dictated"));
    ASSERT_TRUE(waitForLog(QStringLiteral("restore clipboard")));
    EXPECT_TRUE(clipboard->items().isEmpty());
}

TEST_F(InsertionTest, UsersNewCopyIsKept) {
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        log->clear();
        clipboard->state.clear();
        clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("old"))}, selection);
        // Shift+Insert borrows both selections, so one chord can test a new copy in either. The
        // selection the user has changed since must be left out of the restore, or the old content
        // would overwrite the fresh copy.
        make().pasteWithClipboardFallback(QStringLiteral("dictated"), PasteChord::shiftInsert());
        const QList<ClipboardItem> fresh{FakeClipboard::textItem(QStringLiteral("copied meanwhile"))};
        clipboard->userCopies(fresh, selection);
        settle(timing.restoreDelayMs + 100);
        EXPECT_EQ(clipboard->items(selection), fresh) << selectionName(selection).toStdString();
        EXPECT_FALSE(log->contains(QStringLiteral("restore %1").arg(selectionName(selection))));
    }
}

TEST_F(InsertionTest, ShiftInsertBorrowsAndReturnsBothSelections) {
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("clip"))}, Selection::clipboard);
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("prim"))}, Selection::primary);
    EXPECT_TRUE(make().pasteWithClipboardFallback(QStringLiteral("ls"), PasteChord::shiftInsert()));
    EXPECT_EQ(clipboard->ownText(Selection::primary), QStringLiteral("ls"));
    ASSERT_TRUE(waitForLog(QStringLiteral("restore primary")));
    EXPECT_EQ(clipboard->items(Selection::clipboard),
              QList<ClipboardItem>({FakeClipboard::textItem(QStringLiteral("clip"))}));
    EXPECT_EQ(clipboard->items(Selection::primary),
              QList<ClipboardItem>({FakeClipboard::textItem(QStringLiteral("prim"))}));
}

TEST_F(InsertionTest, FailedKeystrokeReturnsClipboardAtOnce) {
    // When no key went down, nothing can still read the text, so the delay has no purpose and the
    // clipboard comes back before the call returns. The second half checks that no delayed restore
    // is left over to run again.
    keystrokes->failKeyDown = true;
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("mine"))});
    EXPECT_FALSE(make().pasteWithClipboardFallback(QStringLiteral("dictated")));
    EXPECT_EQ(log->last(), QStringLiteral("restore clipboard"));
    EXPECT_EQ(clipboard->items(), QList<ClipboardItem>({FakeClipboard::textItem(QStringLiteral("mine"))}));
    log->clear();
    settle(timing.restoreDelayMs + 100);
    EXPECT_TRUE(log->isEmpty());
}

TEST_F(InsertionTest, ClipboardThatCannotBeTakenMeansNoKeystroke) {
    // If the write fails, the clipboard still holds the user's content. A keystroke would paste
    // "mine" into the application instead of the dictation, so no key may be sent.
    clipboard->refuseWrites = true;
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("mine"))});
    EXPECT_FALSE(make().pasteWithClipboardFallback(QStringLiteral("dictated")));
    EXPECT_FALSE(logContains(QStringLiteral("key ")));
    EXPECT_EQ(clipboard->items(), QList<ClipboardItem>({FakeClipboard::textItem(QStringLiteral("mine"))}));
}

TEST_F(InsertionTest, WithoutAClipboardTheTextIsTypedExceptLineBreaksIntoATerminal) {
    // Typing needs no clipboard, but a line break typed into a terminal would run "rm -rf x"
    // before the user has seen it. The chord tells the service that the target is a terminal:
    // Shift+Insert refuses the text, while the default chord types. The test depends on no key
    // going down, since the handler from SetUp goes through the clipboard pointer that is reset
    // here.
    clipboard.reset();
    EXPECT_TRUE(make().pasteWithClipboardFallback(QStringLiteral("dictated")));
    EXPECT_TRUE(logContains(QStringLiteral("type dictated")));
    log->clear();
    EXPECT_FALSE(
        service->pasteWithClipboardFallback(QStringLiteral("rm -rf x\nls"), PasteChord::shiftInsert()));
    EXPECT_FALSE(logContains(QStringLiteral("type")));
    keystrokes->failTyping = true;
    EXPECT_FALSE(service->pasteWithClipboardFallback(QStringLiteral("dictated")));
}

TEST_F(InsertionTest, QuickSecondPasteStillRestoresTheUsersClipboard) {
    const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
    clipboard->userCopies(mine);
    // The second paste comes before the first restore is due, when the clipboard holds "first".
    // Reading it then would make the dictation look like the user's content. One read and one
    // restore show that a single snapshot serves both pastes.
    make().pasteWithClipboardFallback(QStringLiteral("first"));
    service->pasteWithClipboardFallback(QStringLiteral("second"));
    // The second paste takes over the first one's snapshot instead of reading the first dictation.
    EXPECT_EQ(log->count(QStringLiteral("read clipboard")), 1);
    settle(timing.restoreDelayMs + 100);
    EXPECT_EQ(clipboard->items(), mine);
    EXPECT_EQ(log->count(QStringLiteral("restore clipboard")), 1);
}

TEST_F(InsertionTest, SecondPasteAfterUsersCopyReadsTheClipboardAgain) {
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("mine"))});
    make().pasteWithClipboardFallback(QStringLiteral("first"));
    const QList<ClipboardItem> newer{FakeClipboard::textItem(QStringLiteral("newer"))};
    // The user's copy makes the first snapshot out of date. Reusing it would bring back "mine" and
    // lose "newer", so two reads are expected here, against one when nothing was copied in
    // between.
    clipboard->userCopies(newer);
    service->pasteWithClipboardFallback(QStringLiteral("second"));
    EXPECT_EQ(log->count(QStringLiteral("read clipboard")), 2);
    settle(timing.restoreDelayMs + 100);
    EXPECT_EQ(clipboard->items(), newer);
}

TEST_F(InsertionTest, QuittingBeforeTheRestoreStillRestores) {
    const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
    clipboard->userCopies(mine);
    make().pasteWithClipboardFallback(QStringLiteral("dictated"));
    // Destroying the service has to restore at once, because its delayed restore can no longer
    // run. The empty log afterwards shows that no timer outlives it.
    service.reset();
    EXPECT_EQ(clipboard->items(), mine);
    log->clear();
    settle(timing.restoreDelayMs + 100);
    EXPECT_TRUE(log->isEmpty());
}

// --- an application that does not take the paste at once ---------------------------------------------------

TEST_F(InsertionTest, TextStaysOnTheClipboardUntilTheApplicationTakesIt) {
    const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
    const QList<ClipboardItem> newer{FakeClipboard::textItem(QStringLiteral("copied meanwhile"))};
    struct Case {
        const char* label;
        bool frozen;
        // Happens once the paste has been reported as failed, while the text is still held.
        std::function<void()> meanwhile;
        QList<bool> outcomes;
        bool deliveredLate;
        QList<ClipboardItem> after; // the clipboard once the paste is over
        bool restored;
        bool managerCopies = false; // a clipboard manager asks for each new selection at once
    };
    // Each row follows one paste to its end. The outcome is told once and stays false even if the
    // text is taken later; that is reported through the late delivery handler instead. When the
    // user copies meanwhile, the queued keystroke pastes the user's copy, so it is no late
    // delivery and nothing is restored.
    const Case cases[] = {
        {"taken in time", false, nullptr, {true}, false, mine, true},
        {"taken once the application runs again",
         true,
         [&] { clipboard->applicationReads(); },
         {false},
         true,
         mine,
         true},
        {"never taken", true, nullptr, {false}, false, mine, true},
        {"the user copies meanwhile",
         true,
         [&] {
             clipboard->userCopies(newer);
             clipboard->applicationReads(); // the queued keystroke now pastes the user's copy
         },
         {false},
         false,
         newer,
         false},
        // Its copy comes before the keystroke: it is not the application taking the paste.
        {"a clipboard manager copies at once", true, nullptr, {false}, false, mine, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log->clear();
        clipboard->state.clear();
        outcomes.clear();
        lateDeliveries.clear();
        clipboard->userCopies(mine);
        if (c.frozen) {
            freezeTarget();
        }
        // The settle pause lies between the clipboard write and the keystroke. A read there stands
        // for a clipboard manager, and the paste must still be reported as not taken. The handler
        // refers to the current case, so each pass sets it anew.
        duringSleep = [&](int ms) {
            if (ms == timing.settleMs && c.managerCopies) {
                clipboard->applicationReads();
            }
        };
        make().insertTextThen(QStringLiteral("dictated"), recordOutcome());
        // For a frozen target the outcome comes only after takeWaitMs, from the event loop. The
        // wait is fatal on failure because the steps below make sense only once the outcome is
        // known.
        ASSERT_TRUE(waitUntil([&] { return !outcomes.isEmpty(); }, 2000));
        if (c.frozen) {
            // The keystroke in the application's queue still pastes the dictated text.
            settle(50);
            EXPECT_EQ(clipboard->ownText(Selection::clipboard), QStringLiteral("dictated"));
            EXPECT_FALSE(log->contains(QStringLiteral("restore clipboard")));
        }
        if (c.meanwhile) {
            c.meanwhile();
        }
        // Longer than the 600 ms hold, so even a text that is never taken has been given up and
        // the clipboard restored before the checks.
        settle(timing.holdMs + 100);
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(lateDeliveries, c.deliveredLate ? QStringList{QStringLiteral("dictated")} : QStringList{});
        EXPECT_EQ(clipboard->items(), c.after) << joined();
        EXPECT_EQ(log->count(QStringLiteral("restore clipboard")), c.restored ? 1 : 0) << joined();
        // The service goes first, while its fakes are still as this case left them; then the key
        // handler is put back for a following case that may not be frozen.
        service.reset();
        SetUp();
    }
}

TEST_F(InsertionTest, RestoreFollowsALateTakeByTheUsualDelay) {
    // Raised from 30 to 200 ms so that the check after 100 ms falls clearly inside the delay. The
    // delay has to count from the late read, not from the keystroke, which was already more than
    // 150 ms ago.
    timing.restoreDelayMs = 200;
    const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
    clipboard->userCopies(mine);
    freezeTarget();
    make().insertTextThen(QStringLiteral("dictated"), recordOutcome());
    ASSERT_TRUE(waitUntil([&] { return !outcomes.isEmpty(); }, 2000));
    clipboard->applicationReads();
    settle(100);
    // The application may still ask for the text in another form.
    EXPECT_EQ(clipboard->ownText(Selection::clipboard), QStringLiteral("dictated"));
    ASSERT_TRUE(waitForLog(QStringLiteral("restore clipboard")));
    EXPECT_EQ(clipboard->items(), mine);
}

TEST_F(InsertionTest, NewDictationWhileTheTextIsHeldKeepsTheUsersClipboard) {
    struct Case {
        const char* label;
        int before; // ms from the first paste to the second
        QList<bool> firstOutcome;
    };
    // The second paste ends the first one's wait: its text is no longer there to be taken.
    for (const Case& c :
         {Case{"after the first failed", 300, {false}}, Case{"before it was told", 0, {false}}}) {
        // With 300 ms between the pastes the first has already failed at 150 ms; with 0 it is
        // still waiting, and the second paste has to end that wait and report false. Either way
        // the first outcome is known as soon as the second call returns.
        SCOPED_TRACE(c.label);
        log->clear();
        clipboard->state.clear();
        lateDeliveries.clear();
        const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
        clipboard->userCopies(mine);
        freezeTarget();
        QList<bool> first;
        QList<bool> second;
        make().insertTextThen(QStringLiteral("first"), [&](bool inserted) { first.append(inserted); });
        settle(c.before);
        SetUp(); // another application, which runs
        service->insertTextThen(QStringLiteral("second"), [&](bool inserted) { second.append(inserted); });
        // The second paste puts back what the first one borrowed, not the first dictation.
        EXPECT_EQ(log->count(QStringLiteral("read clipboard")), 1) << joined();
        EXPECT_EQ(first, c.firstOutcome);
        EXPECT_EQ(second, QList<bool>{true});
        clipboard->applicationReads(); // the first application, running again, pastes the second text
        settle(timing.holdMs + 100);
        EXPECT_EQ(clipboard->items(), mine) << joined();
        EXPECT_EQ(log->count(QStringLiteral("restore clipboard")), 1) << joined();
        EXPECT_TRUE(lateDeliveries.isEmpty());
        // The first paste must not be told a second outcome once its hold would have ended.
        EXPECT_EQ(first.size(), 1);
        // The callbacks refer to the local lists of this pass, so the service has to go before
        // they do.
        service.reset();
    }
}

TEST_F(InsertionTest, QuittingWhileTheTextIsHeldRestores) {
    const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
    struct Case {
        const char* label;
        int waitMs;
        QList<bool> outcomes;
    };
    // Quitting at 0 ms finds the outcome still open, and the destructor has to report false. At
    // 300 ms it has been told already, and the same single false shows that it is not repeated.
    for (const Case& c : {Case{"before the outcome", 0, {false}}, Case{"after it", 300, {false}}}) {
        SCOPED_TRACE(c.label);
        clipboard->userCopies(mine);
        freezeTarget();
        outcomes.clear();
        make().insertTextThen(QStringLiteral("dictated"), recordOutcome());
        settle(c.waitMs);
        service.reset();
        EXPECT_EQ(clipboard->items(), mine);
        EXPECT_EQ(outcomes, c.outcomes);
        // The fake clipboard outlives the service, as a real one may. A handler left behind would
        // run on a destroyed object at the next read.
        EXPECT_FALSE(clipboard->readHandler) << "the clipboard would call into a service that is gone";
    }
}

TEST_F(InsertionTest, OutcomeOfEveryWayIsTold) {
    struct Case {
        const char* label;
        bool accessibilityAccepts;
        bool keyDownFails;
        QList<bool> outcomes;
    };
    const Case cases[] = {
        {"accessibility write", true, false, {true}},
        {"paste taken", false, false, {true}},
        {"keystroke refused", false, true, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        outcomes.clear();
        frontmost(QStringLiteral("Kate"), {QStringLiteral("kate")});
        focus()->acceptsSelectedText = c.accessibilityAccepts;
        keystrokes->failKeyDown = c.keyDownFails;
        // In these three cases the outcome is told before the call returns, without the event
        // loop. The same check after 50 ms, past the 30 ms restore delay, shows that the restore
        // does not report again.
        make().insertTextThen(QStringLiteral("hello"), recordOutcome());
        EXPECT_EQ(outcomes, c.outcomes);
        settle(50);
        EXPECT_EQ(outcomes, c.outcomes);
    }
}

TEST_F(InsertionTest, SnapshotKeepsEveryRealFormatAndDropsPseudoTargets) {
    // Three of the eight formats carry content; the others are requests of the selection protocol
    // or names internal to Qt, and offering them again as data would be wrong. The explicit length
    // of 5 keeps the zero byte at the end of the image data, which shows that binary content is
    // not cut at a zero.
    ClipboardItem rich{{QStringLiteral("text/plain"), "a"},
                       {QStringLiteral("text/html"), "<b>a</b>"},
                       {QStringLiteral("image/png"), QByteArray("\x89PNG\0", 5)},
                       {QStringLiteral("TARGETS"), "x"},
                       {QStringLiteral("TIMESTAMP"), "x"},
                       {QStringLiteral("SAVE_TARGETS"), "x"},
                       {QStringLiteral("MULTIPLE"), "x"},
                       {QStringLiteral("application/x-qt-image"), "x"}};
    clipboard->userCopies({rich, ClipboardItem{}});
    const ClipboardSnapshot snapshot = ClipboardSnapshot::capture(*clipboard);
    ASSERT_EQ(snapshot.items().size(), 2);
    EXPECT_EQ(snapshot.items()[0].keys(), QStringList({"image/png", "text/html", "text/plain"}));
    EXPECT_EQ(snapshot.items()[0].value(QStringLiteral("image/png")), QByteArray("\x89PNG\0", 5));
    // The empty second item stays in the list, so the number and positions of the items survive
    // the restore.
    EXPECT_TRUE(snapshot.items()[1].isEmpty());
    clipboard->userCopies({});
    snapshot.restore(*clipboard);
    EXPECT_EQ(clipboard->items(), snapshot.items());
}

// --- an owner slow to hand over the clipboard --------------------------------------------------------------

TEST_F(InsertionTest, SlowOwnerHasTheRecordingToAnswer) {
    // Each answer takes longer than a paste may wait for one.
    struct Case {
        const char* label;
        bool prepared;
        const char* expected; // what goes into the application
    };
    // An answer takes 400 ms and a paste may wait only 100. Started at the recording, the read is
    // done within the 600 ms of speaking and the paste goes ahead. Started at the paste, it comes
    // too late, so the text is typed and the clipboard is never written, as its content could not
    // be given back.
    for (const Case& c : {Case{"read while recording", true, "key down 9 0x40000"},
                          Case{"read only at the paste", false, "type dictated"}}) {
        SCOPED_TRACE(c.label);
        log->clear();
        const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
        clipboard->userCopies(mine);
        clipboard->answerDelayMs = 400;
        make();
        if (c.prepared) {
            service->prepareForInsertion();
            settle(600); // the speaking time
        }
        EXPECT_TRUE(service->pasteWithClipboardFallback(QStringLiteral("dictated")));
        EXPECT_TRUE(log->contains(QString::fromLatin1(c.expected))) << joined();
        // Never a clipboard with less than the user had.
        EXPECT_EQ(log->contains(QStringLiteral("write clipboard dictated")), c.prepared) << joined();
        settle(timing.restoreDelayMs + 100);
        EXPECT_EQ(clipboard->items(), mine);
    }
}

TEST_F(InsertionTest, CopyDuringTheRecordingIsReadAgain) {
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("before"))});
    make().prepareForInsertion();
    // Lets the first read finish with "before", so the service holds a complete but soon outdated
    // snapshot.
    settle(50);
    const QList<ClipboardItem> newer{FakeClipboard::textItem(QStringLiteral("copied while speaking"))};
    // Set ahead of the copy so that any read the copy sets off is already slow. The 600 ms that
    // follow are enough for a 400 ms answer, while a read begun at the paste would time out and
    // lead to typing. Finding "newer" restored therefore proves that the change was noticed during
    // the recording.
    clipboard->answerDelayMs = 400; // too slow for a read at the paste
    clipboard->userCopies(newer);
    settle(600);
    EXPECT_TRUE(service->pasteWithClipboardFallback(QStringLiteral("dictated")));
    EXPECT_TRUE(log->contains(QStringLiteral("write clipboard dictated"))) << joined();
    ASSERT_TRUE(waitForLog(QStringLiteral("restore clipboard")));
    EXPECT_EQ(clipboard->items(), newer);
}

TEST_F(InsertionTest, HungOwnerAtThePasteMeansTypingOrAMessage) {
    struct Case {
        const char* label;
        PasteChord chord;
        QString text;
        bool typingWorks;
        bool inserted;
        bool typed;
    };
    // The typed column means that typing was attempted, so it is true even where the poster
    // refuses and the call returns false. Only a line break together with a terminal chord
    // prevents the attempt; the same break is typed under Ctrl+V.
    const Case cases[] = {
        {"typed", PasteChord::controlV(), QStringLiteral("one\ntwo"), true, true, true},
        {"typing refused", PasteChord::controlV(), QStringLiteral("text"), false, false, true},
        // A line break would run the command line so far.
        {"line break in a terminal", PasteChord::controlShiftV(), QStringLiteral("ls\nrm"), true, false,
         false},
        {"terminal without a line break", PasteChord::shiftInsert(), QStringLiteral("ls"), true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log->clear();
        clipboard->state.clear();
        const QList<ClipboardItem> mine{FakeClipboard::textItem(QStringLiteral("mine"))};
        clipboard->userCopies(mine);
        // Far longer than any wait in this test, so even the read started by prepareForInsertion
        // has no answer by the time of the paste.
        clipboard->answerDelayMs = 5000;
        keystrokes->failTyping = !c.typingWorks;
        make().prepareForInsertion();
        EXPECT_EQ(service->pasteWithClipboardFallback(c.text, c.chord), c.inserted);
        EXPECT_EQ(logContains(QStringLiteral("type")), c.typed) << joined();
        // No write and no key event may occur in any case: without a finished snapshot the
        // clipboard is not borrowed, and a chord would paste the user's own content.
        EXPECT_FALSE(logContains(QStringLiteral("write "))) << joined();
        EXPECT_FALSE(logContains(QStringLiteral("key "))) << joined();
        EXPECT_EQ(clipboard->items(), mine);
        service.reset(); // calls off the hung read
    }
}

TEST_F(InsertionTest, NoClipboardOrPosterMeansNoPaste) {
    // There is no focused element either, so accessibility fails first. Without a poster neither
    // the chord nor typing is possible, and the call has to return false instead of using the null
    // port.
    keystrokes.reset();
    EXPECT_FALSE(make().insertText(QStringLiteral("x")));
}

} // namespace
