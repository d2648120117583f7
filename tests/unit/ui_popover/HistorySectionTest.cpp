/*
 * Runs dictations through a rig of fakes and checks what the popover's history list then shows and
 * does. The fixture builds an application model on the rig and a popover on that model; a helper
 * sets the application in front and the outcome of the insertion, then dictates, so entries reach
 * the list by way of the model. The tests read the rows back, click or tab to the copy buttons,
 * and compare the popover's height with its height before there was any history. The last test
 * needs no popover: it checks the static function that shortens a text to a few lines.
 */
#include "ui/popover/HistorySection.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeWorkspace.h"
#include "ui/popover/MenuBarContentView.h"
#include "ui/popover/MenuBarPopover.h"
#include "ui/popover/PopoverWidgets.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

const QRect icon(1000, 2, 24, 24);

// A text far longer than two lines of the popover, with line breaks of its own.
const QString longText = QStringLiteral(
    "Dear Ms Example,\n\nthank you for the letter of the fourteenth. The parcel left our warehouse on "
    "Monday and should reach you by Thursday; the tracking number follows in a separate message.\n"
    "Kind regards");

class PopoverHistory : public ::testing::Test {
protected:
    // Declared ahead of the model and the popover, so it is destroyed after them; the model is
    // built from its dependencies.
    Rig rig;
    // Shared with the pipeline, so a test can change the application in front after the model has
    // been built.
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MenuBarPopover> popover;

    void SetUp() override {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        // Has to be in the store before the model is built, because the model takes its settings
        // from there.
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        AppModelDependencies dependencies = rig.dependencies();
        dependencies.pipeline.workspace = workspace;
        model = std::make_unique<AppModel>(std::move(dependencies));
        popover = std::make_unique<MenuBarPopover>(*model);
    }
    void TearDown() override {
        // The popover was built on a reference to the model, so it has to go first.
        popover.reset();
        model.reset();
    }

    MenuBarContentView& view() { return *popover->content(); }
    HistorySection& section() { return *view().historySection(); }

    // The application and the inserter's answer are set before the dictation runs, since the
    // entry's caption shows both. A failed assertion in here leaves this helper alone; the calling
    // test goes on.
    void dictate(const QString& text, const QString& application, bool inserts = true) {
        workspace->app = FrontmostApplication{application, {}, false, 0};
        rig.inserter->accept = inserts;
        ASSERT_TRUE(rig.dictate(*model, text));
    }

    void saveHistorySwitch(bool on) {
        // Starts from the current settings, so the form that is saved differs in the history flag
        // alone.
        SettingsValues form = model->settings();
        form.historyEnabled = on;
        ASSERT_TRUE(Rig::save(*model, form).has_value());
    }
};

} // namespace

TEST_F(PopoverHistory, EntriesShowNewestFirstAndCopyPutsTheWholeTextOnTheClipboard) {
    popover->toggle(icon);
    EXPECT_TRUE(section().isHidden()) << "nothing to show yet";
    // Kept for comparison once there are entries. The popover is then closed, so both dictations
    // arrive while it is off screen and the next toggle has to show them at the right height.
    const int heightWithout = popover->height();
    popover->close();

    dictate(QStringLiteral("Short note"), QStringLiteral("Mail"));
    dictate(longText, QStringLiteral("Terminal"), false);

    popover->toggle(icon);
    ASSERT_TRUE(popover->isVisible());
    EXPECT_FALSE(section().isHidden());
    EXPECT_EQ(section().title()->text(), QStringLiteral("History"));
    EXPECT_GT(popover->height(), heightWithout);
    EXPECT_EQ(popover->width(), MenuBarContentView::fixedWidth);

    const QStringList captions = section().captions();
    ASSERT_EQ(captions.size(), 2);
    EXPECT_TRUE(captions[0].endsWith(QStringLiteral(" · Terminal · Not inserted")))
        << captions[0].toStdString();
    EXPECT_TRUE(captions[1].endsWith(QStringLiteral(" · Mail"))) << captions[1].toStdString();
    // Index 1 is the older dictation in the model's list as well as in the captions. Formatting
    // its time here with the default locale keeps the expected caption right wherever the test
    // runs.
    const QString time = QLocale().toString(model->history().entries()[1].time.time(), QLocale::ShortFormat);
    EXPECT_EQ(captions[1], time + QStringLiteral(" · Mail"));

    const QStringList previews = section().previews();
    EXPECT_EQ(previews[1], QStringLiteral("Short note"));
    // The long text: its beginning on two lines at most, cut with an ellipsis, line breaks flattened.
    EXPECT_EQ(previews[0].count(QLatin1Char('\n')), 1) << previews[0].toStdString();
    // The text has two line feeds after the comma; in the preview they have become a single space.
    // The one line feed counted above is therefore the preview's own, between its two lines.
    EXPECT_TRUE(previews[0].startsWith(QStringLiteral("Dear Ms Example, thank you")))
        << previews[0].toStdString();
    EXPECT_TRUE(previews[0].endsWith(QChar(0x2026)));

    const QList<QPushButton*> buttons = section().copyButtons();
    ASSERT_EQ(buttons.size(), 2);
    for (QPushButton* button : buttons) {
        EXPECT_EQ(button->text(), QStringLiteral("Copy"));
        EXPECT_FALSE(button->isHidden());
    }
    // Each button says by ear which dictation it copies.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(buttons[1])->text(QAccessible::Name),
              QStringLiteral("Copy dictation of ") + time + QStringLiteral(", Mail"));
    EXPECT_TRUE(buttons[0]->accessibleName().endsWith(QStringLiteral(", Terminal, not inserted")))
        << buttons[0]->accessibleName().toStdString();
    EXPECT_NE(buttons[0]->accessibleName(), buttons[1]->accessibleName());

    // Replaces whatever the clipboard held, so a click that copies nothing cannot pass by
    // accident.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), longText) << "the whole text, exactly as dictated";
    EXPECT_FALSE(popover->isVisible()) << "the user pastes it elsewhere: the popup lets the keyboard go";

    popover->toggle(icon);
    // The first copy closed the popover, so it was opened again, and the buttons are asked for
    // anew instead of being taken from the earlier list.
    QTest::mouseClick(section().copyButtons()[1], Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Short note"));
    EXPECT_EQ(model->history().entries().size(), 2) << "copying keeps the entry";
}

TEST_F(PopoverHistory, TurnedOffTheSectionGoesAndThePopoverShrinksBack) {
    popover->toggle(icon);
    const int heightWithout = popover->height();
    // This dictation arrives while the popover is open, so the section has to appear and the
    // window has to grow without another toggle.
    dictate(QStringLiteral("one"), QStringLiteral("Mail"));
    ASSERT_FALSE(section().isHidden());
    EXPECT_GT(popover->height(), heightWithout);

    saveHistorySwitch(false);
    settle();
    EXPECT_TRUE(section().isHidden());
    EXPECT_TRUE(section().copyButtons().isEmpty());
    EXPECT_EQ(popover->height(), heightWithout);

    // With history off, a further dictation must not bring the section back.
    dictate(QStringLiteral("two"), QStringLiteral("Mail"));
    EXPECT_TRUE(section().isHidden());
}

// Twenty entries would make the popover taller than a screen: the list scrolls, and the keyboard reaches
// every "Copy" in order, between the rows above and "Settings", the list following the focus.
TEST_F(PopoverHistory, AFullHistoryScrollsInsideABoundedListAndTabReachesEveryEntry) {
    popover->toggle(icon);
    const int heightWithout = popover->height();
    popover->close();
    // Three more than the history holds, so the oldest three drop out. With a capacity of 20,
    // numbers 1 to 23 are dictated and 23 - 20 + 1 = 4 is the oldest one left.
    for (int i = 1; i <= DictationHistory::capacity + 3; ++i) {
        dictate(QStringLiteral("Dictation number %1").arg(i), QStringLiteral("Mail"));
    }
    popover->toggle(icon);
    ASSERT_TRUE(popover->isVisible());
    ASSERT_EQ(section().copyButtons().size(), DictationHistory::capacity);
    EXPECT_EQ(section().previews().first(), QStringLiteral("Dictation number 23"));
    EXPECT_EQ(section().previews().last(), QStringLiteral("Dictation number 4"));
    EXPECT_LE(section().list()->height(), HistorySection::maximumListHeight);
    // The popover may grow by the list's maximum height plus 60 pixels for what the section puts
    // around the list, however many entries there are.
    EXPECT_LE(popover->height(), heightWithout + HistorySection::maximumListHeight + 60);
    EXPECT_EQ(popover->width(), MenuBarContentView::fixedWidth);

    // The focus chain: the controls above, every "Copy" newest first, then "Settings".
    QList<QWidget*> order;
    QWidget* start = view().postProcessingSwitch();
    // The focus chain is a ring, so the walk ends when it is back at its start, which is itself
    // not collected. Widgets that Tab does not stop at are left out.
    for (QWidget* next = start->nextInFocusChain(); next != start; next = next->nextInFocusChain()) {
        if (next->focusPolicy() & Qt::TabFocus) {
            order.append(next);
        }
    }
    const QList<QPushButton*> buttons = section().copyButtons();
    const qsizetype first = order.indexOf(buttons.first());
    // indexOf() gives -1 for a missing button, and the position is used as an offset below.
    ASSERT_GE(first, 0);
    for (int i = 0; i < buttons.size(); ++i) {
        // value() gives a null pointer past the end, so a chain that is too short fails the
        // comparison instead of reading out of range.
        ASSERT_EQ(order.value(first + i), buttons[i]) << i;
    }
    EXPECT_EQ(order.value(first + buttons.size()), view().settingsButton());
    EXPECT_LT(order.indexOf(view().copyTextButton()), first);

    buttons.first()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return buttons.first()->hasFocus(); }));
    for (int i = 1; i < buttons.size(); ++i) {
        // The key goes to whichever widget has the focus by then, as it would for a user. With 20
        // buttons, 19 presses lead from the first to the last.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_TRUE(buttons.last()->hasFocus());
    const QWidget* viewport = section().list()->viewport();
    // The button's rectangle in the viewport's coordinates, which already include the scrolling.
    // It must lie wholly inside, so a half-visible button counts as a failure.
    const QRect shown(buttons.last()->mapTo(viewport, QPoint(0, 0)), buttons.last()->size());
    EXPECT_TRUE(viewport->rect().contains(shown)) << "the list did not follow the focus";
    EXPECT_GT(section().list()->verticalScrollBar()->value(), 0);
}

TEST(HistoryPreview, FitsTwoLinesAndCutsOnlyWhatDoesNotFit) {
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    const int width = 200;
    struct Case {
        const char* what;
        QString text;
        QString expected; // empty: checked by shape only
    };
    // Runs of white space become one space and the ends are trimmed. Where the long texts break
    // depends on the font, so they are checked for line count, width and ellipsis instead. The
    // unbroken word offers no space to break at and must be cut inside the word.
    const Case cases[] = {
        {"short", QStringLiteral("Hello"), QStringLiteral("Hello")},
        {"white space flattened", QStringLiteral("  two\n\nlines\t here "), QStringLiteral("two lines here")},
        {"long", longText, QString()},
        {"one unbroken word", QString(400, QLatin1Char('x')), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString shown = HistorySection::preview(c.text, font, width, 2);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(shown, c.expected);
            continue;
        }
        const QStringList lines = shown.split(QLatin1Char('\n'));
        EXPECT_LE(lines.size(), 2);
        for (const QString& line : lines) {
            // The ellipsis is part of the last line, so it has to fit into the width too.
            EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
        }
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    }
}
