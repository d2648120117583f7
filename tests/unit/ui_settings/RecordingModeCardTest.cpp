// The General panel's choice between holding the shortcut and pressing it to start and stop, with the limit
// of a recording left running: shown from the settings file, saved with the rest, applied at once.

#include "SettingsTestRig.h"
#include "support/WaitUntil.h"

#include "ui/settings/RecordingModeCard.h"
#include "ui/settings/SettingsWidgets.h"

#include <gtest/gtest.h>

#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

using namespace talvex;
using namespace talvex::settingsui;
using namespace talvex::settingstest;
using testsupport::waitUntil;

namespace {

class RecordingModeCardTest : public ::testing::Test {
protected:
    WindowRig w;
    std::unique_ptr<SettingsView> view;

    // Shows a window over whatever the store holds at the time, so a test writes its stored values
    // before calling this.
    void open() {
        w.rig.seedApiKey(QStringLiteral("gsk_good"));
        w.build();
        view = std::make_unique<SettingsView>(*w.model);
        view->show();
    }
    QRadioButton* holdButton() { return part<QRadioButton>(*view, "holdToTalkButton"); }
    QRadioButton* toggleButton() { return part<QRadioButton>(*view, "pressToToggleButton"); }
    QSpinBox* limitBox() { return part<QSpinBox>(*view, "toggleLimitBox"); }
    // Returns from the first pass of the loop, so it gives the subtitle of the first header found
    // in the shortcut card. Without a header the result is empty and matches none of the expected
    // texts.
    QString shortcutSubtitle() {
        for (auto* header : part<QWidget>(*view, "shortcutCard")->findChildren<SettingsCardHeader*>()) {
            return header->subtitle();
        }
        return {};
    }
    // Returns only once the key check has ended, so callers can compare the stored settings
    // straight away.
    void save() {
        part<QAbstractButton>(*view, "saveButton")->click();
        ASSERT_TRUE(waitUntil([&] { return !w.model->isValidatingKey(); }));
    }
};

TEST_F(RecordingModeCardTest, ShowsTheStoredChoiceAndTheShortcutCardSaysHowItIsUsed) {
    struct Case {
        const char* name;
        // An invalid QVariant means that the key is left out of the store, which is how the first
        // case reaches the defaults: holding, with a limit of 15.
        QVariant pressToToggle;
        QVariant minutes;
        bool toggles;
        int shownMinutes;
        const char* subtitle;
    };
    // The third case keeps a limit of 7 while holding is chosen: the box is disabled but still has
    // to show 7, not fall back to 15.
    const Case cases[] = {
        {"NothingStored", {}, {}, false, 15, "Hold to dictate, release to insert text"},
        {"PressToToggleWithALimit", true, 40, true, 40, "Press to dictate, press again to insert text"},
        {"HoldWithALimitKept", false, 7, false, 7, "Hold to dictate, release to insert text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so it is emptied first; otherwise a value written by an
        // earlier case could stand in for one that this case leaves out.
        w.rig.store->clear();
        if (c.pressToToggle.isValid()) {
            w.rig.store->setValue(QString::fromLatin1(settingskeys::pressToToggle), c.pressToToggle);
        }
        if (c.minutes.isValid()) {
            w.rig.store->setValue(QString::fromLatin1(settingskeys::toggleLimitMinutes), c.minutes);
        }
        // The view goes before the model it was built on, and open() then makes both again from
        // the new store contents.
        view.reset();
        w.model.reset();
        open();
        EXPECT_EQ(RecordingModeCard::toggleText(), QStringLiteral("Press once to start, again to stop"));
        EXPECT_EQ(toggleButton()->text(), RecordingModeCard::toggleText());
        EXPECT_EQ(toggleButton()->isChecked(), c.toggles);
        EXPECT_EQ(holdButton()->isChecked(), !c.toggles);
        EXPECT_EQ(limitBox()->value(), c.shownMinutes);
        // The range holds in both modes, also while the box is disabled.
        EXPECT_EQ(limitBox()->minimum(), 1);
        EXPECT_EQ(limitBox()->maximum(), 120);
        EXPECT_EQ(limitBox()->isEnabled(), c.toggles) << "the limit is only for a recording left running";
        EXPECT_EQ(shortcutSubtitle(), QString::fromLatin1(c.subtitle));
    }
}

TEST_F(RecordingModeCardTest, TheChoiceAndLimitAreSavedAndTheShortcutWorksThatWayAtOnce) {
    open();
    // The starting state matters: the later check for toggleMode proves a change only if it was
    // off here.
    ASSERT_FALSE(w.rig.hotKeys->toggleMode);
    toggleButton()->click();
    EXPECT_TRUE(limitBox()->isEnabled());
    EXPECT_EQ(shortcutSubtitle(), QStringLiteral("Press to dictate, press again to insert text"));
    // Selecting the text makes the typed digits replace the 15 shown. Without it they would be
    // added to the 15, and the result would not be 30.
    limitBox()->selectAll();
    QTest::keyClicks(limitBox(), QStringLiteral("30"));
    EXPECT_FALSE(w.model->settings().pressToToggle) << "nothing applies before the save";
    save();
    // A copy read from the store at this point; it does not follow later saves, so the second half
    // of the test calls stored() again.
    const UserSettings stored = w.stored();
    EXPECT_TRUE(stored.pressToToggle);
    EXPECT_EQ(stored.toggleLimitMinutes, 30);
    EXPECT_TRUE(w.model->settings().pressToToggle);
    EXPECT_TRUE(w.rig.hotKeys->toggleMode) << "the shortcut was not told without a restart";

    holdButton()->click();
    EXPECT_FALSE(limitBox()->isEnabled());
    // The way back is saved too, so the shortcut has to leave toggle mode as readily as it entered
    // it.
    save();
    EXPECT_FALSE(w.stored().pressToToggle);
    EXPECT_EQ(w.stored().toggleLimitMinutes, 30) << "the limit is kept for the next time";
    EXPECT_FALSE(w.rig.hotKeys->toggleMode);
}

// A user who never touches the card finds nothing new in the settings file.
TEST_F(RecordingModeCardTest, AnUntouchedCardWritesNothing) {
    open();
    save();
    // This key shows that the save really wrote something. Without it, the two absences below
    // would also pass after a save that did nothing.
    ASSERT_TRUE(w.rig.store->contains(QString::fromLatin1(settingskeys::hotKey)));
    EXPECT_FALSE(w.rig.store->contains(QString::fromLatin1(settingskeys::pressToToggle)));
    EXPECT_FALSE(w.rig.store->contains(QString::fromLatin1(settingskeys::toggleLimitMinutes)));
}

// Closing the window drops the edits: the next window shows what is stored.
TEST_F(RecordingModeCardTest, AnAbandonedChoiceIsNotKept) {
    open();
    toggleButton()->click();
    // The view is destroyed without a save while the model stays. The new view is built on that
    // same model, so an edit that had leaked into it would show up here.
    view.reset();
    view = std::make_unique<SettingsView>(*w.model);
    view->show();
    EXPECT_TRUE(holdButton()->isChecked());
    EXPECT_FALSE(w.model->settings().pressToToggle);
}

} // namespace
