/*
 * Checks the tray side of the app in two layers. The drawing helpers are called directly with a
 * level, a tick and a badge, and their numbers or pixels are compared with worked values. The
 * delegate tests build an AppDelegate on a Rig of fakes, launch it, then drive it through the fake
 * hot key, the fake escape key and hand-sent icon clicks. Results are read from the rig's journal,
 * the model, the icon and the popover. Much of this happens through the event loop, so changes are
 * awaited with waitUntil, and stored values must be seeded before launch.
 */
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "ui/popover/MenuBarContentView.h"
#include "ui/popover/MenuBarPopover.h"
#include "ui/popover/PopoverWidgets.h"
#include "ui/tray/AppDelegate.h"
#include "ui/tray/TrayIcons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <cmath>
#include <limits>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::waitUntil;

namespace {

// --- Waveform geometry ----------------------------------------------------------------------------------

struct HeightCase {
    float level;
    qint64 tick;
    // Expected heights of the three bars from left to right, in the same units as the 18-unit
    // drawing square.
    std::array<double, 3> heights;
};

// The expected values follow one formula: the level held to 0.05..1, plus 0.08 times (tick + bar)
// mod 3, times 8, times the bar's weight (0.9, 1.2, 0.8), plus 4, cut off at 13. For level 1, tick
// 0, bar 1 that is 1.08 * 8 * 1.2 + 4 = 14.368, so 13. Tick 1000001 leaves remainder 2, the same
// phases as tick 2.
TEST(Waveform, BarHeightsFollowTheFormula) {
    const HeightCase cases[] = {
        {0.02f, 0, {4.36, 5.248, 5.344}},
        {1.0f, 0, {11.2, 13, 11.424}},
        // Silence cycles with the tick: the phases move one bar to the left each tick.
        {0.0f, 1, {(0.05 + 0.08) * 8 * 0.9 + 4, (0.05 + 0.16) * 8 * 1.2 + 4, 0.05 * 8 * 0.8 + 4}},
        {0.0f, 3, {4.36, 5.248, 5.344}},
        // Below the floor and above the ceiling.
        {-3.0f, 0, {4.36, 5.248, 5.344}},
        {std::numeric_limits<float>::quiet_NaN(), 0, {4.36, 5.248, 5.344}},
        {7.5f, 2, {(1 + 0.16) * 8 * 0.9 + 4, 13 /* 13.6 clamped */, (1 + 0.08) * 8 * 0.8 + 4}},
        {0.5f, 1000001, {(0.5 + 0.16) * 8 * 0.9 + 4, 0.5 * 8 * 1.2 + 4, (0.5 + 0.08) * 8 * 0.8 + 4}},
    };
    for (const HeightCase& c : cases) {
        for (int bar = 0; bar < 3; ++bar) {
            // The level is a float while the expected heights are doubles, so an exact comparison
            // would fail on rounding alone.
            EXPECT_NEAR(trayicons::barHeight(c.level, c.tick, bar), c.heights[bar], 1e-5)
                << "level " << c.level << " tick " << c.tick << " bar " << bar;
        }
    }
}

// Columns start at 2.5, 7.5 and 12.5 and are 3 wide, so the group spans 2.5 to 15.5 and is centred
// on 9, the middle of the 18 units.
TEST(Waveform, BarsAreThreeCentredRoundedColumns) {
    for (float level : {0.0f, 0.4f, 1.0f}) {
        const auto bars = trayicons::waveformBars(level, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(bars[i].x(), 2.5 + 5 * i);
            EXPECT_DOUBLE_EQ(bars[i].width(), 3);
            EXPECT_DOUBLE_EQ(bars[i].center().y(), 9);
            // The lower bound is loose: the smallest height the formula gives is 0.05 * 8 * 0.8 +
            // 4 = 4.32. The upper bound is reached, by the middle bar at level 1.
            EXPECT_GE(bars[i].height(), 3);
            EXPECT_LE(bars[i].height(), 13);
        }
    }
}

// The light glyph is where the bars are and nowhere else outside the rims.
TEST(Waveform, ImageShowsTheBars) {
    const int pixels = 36; // two pixels per unit
    const QImage image = trayicons::waveformImage(1.0f, 0, QString(), pixels);
    const auto isGlyph = [&](double x, double y) {
        // The factor 2 is the pixels per unit and belongs to the size of 36 above; change one and
        // the other has to follow.
        const QColor c = image.pixelColor(int(x * 2), int(y * 2));
        // Both limits are needed: the alpha rules out the faint rim of a shape, the lightness
        // rules out dark opaque pixels.
        return c.alpha() > 200 && c.lightness() > 200;
    };
    for (const QRectF& bar : trayicons::waveformBars(1.0f, 0)) {
        EXPECT_TRUE(isGlyph(bar.center().x(), bar.center().y()));
        // 1.5 units above the bar is 3 pixels, far enough to clear its antialiased edge.
        EXPECT_FALSE(isGlyph(bar.center().x(), bar.top() - 1.5));
    }
    EXPECT_FALSE(isGlyph(6.5, 9)); // between the first two bars
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

TEST(Waveform, BadgeIsTheUpperCasedCodeExceptEnglish) {
    EXPECT_EQ(trayicons::languageBadge(QStringLiteral("en")), QString());
    EXPECT_EQ(trayicons::languageBadge(QStringLiteral("de")), QStringLiteral("DE"));
    // A three-letter code is kept whole, so nothing may assume that a badge has two letters.
    EXPECT_EQ(trayicons::languageBadge(QStringLiteral("haw")), QStringLiteral("HAW"));
    // The badge really changes the image.
    EXPECT_NE(trayicons::waveformImage(0.5f, 0, QStringLiteral("DE"), 36),
              trayicons::waveformImage(0.5f, 0, QString(), 36));
}

TEST(AppIcon, IsABlueRoundedSquareWithAWhiteMicrophone) {
    const QImage image = trayicons::applicationIconImage();
    ASSERT_EQ(image.size(), QSize(256, 256));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0); // outside the rounded corner
    // Half-way down the left side, clear of both the rounded corners and the microphone, so the
    // plain background colour can be compared exactly.
    EXPECT_EQ(image.pixelColor(20, 128), QColor(0, 122, 255));
    EXPECT_EQ(image.pixelColor(128, 80), QColor(Qt::white)); // the capsule
}

// --- Delegate -------------------------------------------------------------------------------------------

class DelegateTest : public ::testing::Test {
protected:
    // Declared before the delegate on purpose: members are destroyed in reverse order, so the
    // fakes outlive the delegate that was given them.
    Rig rig;
    std::unique_ptr<AppDelegate> delegate;

    // No tray host exists under the offscreen platform: a zero grace period creates the icon at once.
    void launch() {
        delegate = std::make_unique<AppDelegate>(rig.dependencies(), std::chrono::milliseconds(0));
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return delegate->trayIcon() != nullptr; }));
    }
    // Sends the key press without a release, so the recording goes on until the test ends it or
    // the fixture goes away.
    void startRecording() {
        rig.hotKeys->keyDown();
        ASSERT_TRUE(waitUntil([&] { return delegate->model()->isDictating(); }));
    }
};

TEST_F(DelegateTest, LaunchWithoutAKeyOpensTheSettingsAndStartsThePoll) {
    // A stored key of nothing but white space has to count as no key at all.
    rig.seedApiKey(QStringLiteral("  \n"));
    launch();
    EXPECT_EQ(rig.journal.count(QStringLiteral("settings window")), 1);
    EXPECT_TRUE(delegate->model()->isPermissionPollRunning());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
}

// A new user saves the first key: with a shortcut that works the desktop's notification says how to
// dictate, in the names on the keys; without one the popover opens on why not and the way out.
TEST_F(DelegateTest, TheFirstSaveTellsHowToDictate) {
    struct Case {
        const char* name;
        bool registrationWorks;
        bool pressToToggle;
        // Title and body joined by ": ", as the notifier below records them; null where no
        // notification is expected, and then not read.
        const char* told;
    };
    const Case cases[] = {
        {"UsableShortcut", true, false,
         "TalvexVoice is ready: Hold Ctrl+Super to dictate, let go to insert the text."},
        {"UsableShortcutPressedToToggle", true, true,
         "TalvexVoice is ready: Press Ctrl+Super to dictate, press it again to insert the text."},
        {"UnusableShortcut", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own rig instead of the fixture's, because a first start can happen
        // just once per set of stored settings.
        Rig fresh;
        // Set before the delegate exists, so the shortcut's registration meets this answer
        // whenever it takes place.
        fresh.hotKeys->registrationWorks = c.registrationWorks;
        auto launched = std::make_unique<AppDelegate>(fresh.dependencies(), std::chrono::milliseconds(0));
        QStringList notifications;
        // Installed before launch so that no notification can go out unrecorded.
        launched->setNotifier([&](const QString& title, const QString& body) {
            notifications.append(title + QStringLiteral(": ") + body);
        });
        launched->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return launched->trayIcon() != nullptr; }));
        ASSERT_EQ(fresh.journal.count(QStringLiteral("settings window")), 1);

        SettingsValues form;
        form.apiKey = QStringLiteral("gsk_good");
        // The toggle setting arrives with the same save that triggers the message, so the wording
        // has to follow the form just saved and not the settings from launch.
        form.pressToToggle = c.pressToToggle;
        bool saved = false;
        // The callback hands over the outcome: a refused key leaves saved at false, and the wait
        // below then runs out and fails the test.
        launched->model()->validateAndSaveAPIKey(form, [&](bool ok) { saved = ok; });
        ASSERT_TRUE(waitUntil([&] { return saved; }));
        if (c.registrationWorks) {
            ASSERT_TRUE(waitUntil([&] { return !notifications.isEmpty(); }));
            EXPECT_EQ(notifications, QStringList{QString::fromUtf8(c.told)});
            EXPECT_FALSE(launched->popover()->isVisible());
        } else {
            ASSERT_TRUE(waitUntil([&] { return launched->popover()->isVisible(); }));
            // The two ways of telling the user exclude each other: a notification with the popover
            // closed, or the open popover with no notification.
            EXPECT_TRUE(notifications.isEmpty());
        }
        // A later save is no first start.
        notifications.clear();
        // In the unusable case the popover is still open from the first save; without closing it
        // the last check could not tell whether the second save opened it.
        launched->popover()->close();
        // Without this reset the wait below would pass at once on the first save's result.
        saved = false;
        launched->model()->validateAndSaveAPIKey(form, [&](bool ok) { saved = ok; });
        ASSERT_TRUE(waitUntil([&] { return saved; }));
        // That nothing happens cannot be waited for as a condition, so the test settles first and
        // then looks for late effects.
        testsupport::settle();
        EXPECT_TRUE(notifications.isEmpty());
        EXPECT_FALSE(launched->popover()->isVisible());
    }
}

TEST_F(DelegateTest, LaunchWithAKeyOpensNothingAndReopenDoes) {
    rig.seedApiKey(QStringLiteral("gsk_good"));
    launch();
    EXPECT_EQ(rig.journal.count(QStringLiteral("settings window")), 0);
    EXPECT_FALSE(delegate->model()->isPermissionPollRunning());
    EXPECT_EQ(delegate->trayIcon()->toolTip(), QStringLiteral("TalvexVoice"));
    // Reopening shows the settings window and starts the poll even though a key is stored; at
    // launch the key had held both back.
    delegate->reopen();
    EXPECT_EQ(rig.journal.count(QStringLiteral("settings window")), 1);
    EXPECT_TRUE(delegate->model()->isPermissionPollRunning());
}

TEST_F(DelegateTest, RecordingAnimatesFromTickZeroAndStopsWithTheRecording) {
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.store->setValue(QStringLiteral("dictation.language"), QStringLiteral("de"));
    launch();
    EXPECT_FALSE(delegate->isAnimating());
    startRecording();
    EXPECT_TRUE(delegate->isAnimating());
    // Read before any further wait, because from here on the tick moves by itself.
    EXPECT_EQ(delegate->tick(), 0);
    EXPECT_EQ(delegate->title(), QStringLiteral("DE"));
    EXPECT_TRUE(delegate->trayIcon()->toolTip().endsWith(QStringLiteral("DE")));
    ASSERT_TRUE(waitUntil([&] { return delegate->tick() >= 3; }, 2000));
    // Ending the recording has to undo everything it started: the animation, the title and the
    // language at the end of the tooltip.
    rig.escape->escape();
    ASSERT_TRUE(waitUntil([&] { return !delegate->model()->isDictating(); }));
    EXPECT_FALSE(delegate->isAnimating());
    EXPECT_EQ(delegate->title(), QString());
    EXPECT_EQ(delegate->trayIcon()->toolTip(), QStringLiteral("TalvexVoice"));
    // A new recording starts over at tick 0.
    startRecording();
    EXPECT_EQ(delegate->tick(), 0);
}

TEST_F(DelegateTest, ClickingTheIconOpensAndClosesThePopover) {
    rig.seedApiKey(QStringLiteral("gsk_good"));
    launch();
    ASSERT_NE(delegate->popover(), nullptr);
    EXPECT_FALSE(delegate->popover()->isVisible());
    // The icon's own signal is sent by hand, since no tray is there to click on; Trigger is Qt's
    // reason for a plain click.
    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(waitUntil([&] { return delegate->popover()->isVisible(); }));
    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(waitUntil([&] { return !delegate->popover()->isVisible(); }));
    // The context menu keeps a way out that needs no popover.
    ASSERT_NE(delegate->trayIcon()->contextMenu(), nullptr);
    EXPECT_EQ(delegate->trayIcon()->contextMenu()->actions().value(0)->text(), QStringLiteral("Quit"));
}

// A popup holds the keyboard: left open during a recording, the text would be pasted into it instead of
// the application the user is writing in.
TEST_F(DelegateTest, ARecordingClosesAnOpenPopover) {
    rig.seedApiKey(QStringLiteral("gsk_good"));
    launch();
    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitUntil([&] { return delegate->popover()->isVisible(); }));
    startRecording();
    EXPECT_TRUE(waitUntil([&] { return !delegate->popover()->isVisible(); }));
    // Opened again during the recording, it stays: the user asked for it.
    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    // The popover is closed by the start of a recording, not by its being in progress; a rule that
    // kept it shut throughout would fail here.
    EXPECT_TRUE(waitUntil([&] { return delegate->popover()->isVisible(); }));
}

// The popover is built by the first click, not at launch; built then, it shows the stored settings and
// whatever changed since launch, as one built at launch would have.
TEST_F(DelegateTest, ThePopoverBuiltAtTheFirstClickShowsTheCurrentSettings) {
    // Counts through the application's widgets rather than asking the delegate, because popover()
    // is expected to be non-null even before a click, so calling it could create the very popover
    // being counted.
    const auto popoversAlive = [] {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            count += qobject_cast<MenuBarPopover*>(widget) ? 1 : 0;
        }
        return count;
    };
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.store->setValue(QLatin1String(settingskeys::language), QStringLiteral("de"));
    rig.store->setValue(QLatin1String(settingskeys::postProcessingEnabled), false);
    launch();
    EXPECT_EQ(popoversAlive(), 0);
    // Switched while no popover exists, so none can be listening: the popover built later has to
    // read the current state from the model.
    delegate->model()->switchLanguage(LanguageOption::french);

    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitUntil([&] { return delegate->popover()->isVisible(); }));
    EXPECT_EQ(popoversAlive(), 1);
    MenuBarContentView* content = delegate->popover()->content();
    EXPECT_EQ(content->languagePicker()->currentData().toString(), QStringLiteral("fr"));
    // The one recent entry is German, the stored language that the switch to French has just left.
    ASSERT_EQ(content->recentButtons().size(), 1);
    EXPECT_TRUE(content->recentButtons().first()->text().endsWith(QStringLiteral("German")));
    EXPECT_FALSE(content->postProcessingSwitch()->isChecked());
    EXPECT_EQ(content->status(), MenuBarContentView::Status::idle);

    // Closed and opened again, it is the same popover.
    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitUntil([&] { return !delegate->popover()->isVisible(); }));
    emit delegate->trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitUntil([&] { return delegate->popover()->isVisible(); }));
    // Still one after closing and reopening: a popover rebuilt on each click, with the old one
    // kept alive, would make two.
    EXPECT_EQ(popoversAlive(), 1);
}

TEST_F(DelegateTest, EnglishHasNoBadge) {
    rig.seedApiKey(QStringLiteral("gsk_good"));
    launch();
    startRecording();
    // An empty title does not mean an idle icon: in English the animation runs just the same.
    EXPECT_TRUE(delegate->isAnimating());
    EXPECT_EQ(delegate->title(), QString());
}

} // namespace
