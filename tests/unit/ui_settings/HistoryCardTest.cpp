// The General panel's switch for the popover's recent dictations: shown from the settings file, saved with
// the rest, and turned off it drops what the program kept at once.

#include "SettingsTestRig.h"
#include "support/WaitUntil.h"

#include "ui/settings/HistoryCard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>

using namespace talvex;
using namespace talvex::settingsui;
using namespace talvex::settingstest;
using testsupport::settle;
using testsupport::waitUntil;

namespace {

// Opening is left to each test instead of a SetUp, because the stored switch has to be in place
// before the model is built.
class HistoryCardTest : public ::testing::Test {
protected:
    WindowRig w;
    // Destroyed before the rig, whose model it refers to.
    std::unique_ptr<SettingsView> view;

    void open() {
        w.rig.seedApiKey(QStringLiteral("gsk_good"));
        w.rig.store->setValue(QString::fromLatin1(settingskeys::postProcessingEnabled), false);
        w.build();
        view = std::make_unique<SettingsView>(*w.model);
        view->show();
    }
    QCheckBox* check() { return part<QCheckBox>(*view, "historyCheck"); }
    // A failed ASSERT in this helper, or in dictate, returns from the helper alone; the calling
    // test goes on.
    void save() {
        part<QAbstractButton>(*view, "saveButton")->click();
        ASSERT_TRUE(waitUntil([&] { return !w.model->isValidatingKey(); }));
    }
    // Runs one whole dictation through the fakes: key down, a block of audio, key up, then the
    // wait for the text to be inserted and for the coordinator to be idle. When it returns, the
    // history can be checked.
    void dictate(const QString& text) {
        w.rig.transcriber->answer = [text](const fakes::TranscriptionCall&) { return Result<QString>(text); };
        // Taken before the key goes down, so the wait below needs an insertion made by this
        // dictation. In a second call the list is no longer empty, and a test for any insertion
        // would hold too early.
        const qsizetype insertions = w.rig.inserter->threads.size();
        w.rig.hotKeys->keyDown();
        ASSERT_TRUE(waitUntil([&] { return w.model->isDictating(); }));
        w.rig.capture->deliver(QByteArray(3200, '\x01'));
        w.rig.hotKeys->keyUp();
        // The worker waits for the insertion on the main thread: only then may the main thread wait for it.
        ASSERT_TRUE(waitUntil(
            [&] { return !w.model->isTranscribing() && w.rig.inserter->threads.size() > insertions; }));
        w.model->dictationCoordinator().waitForIdle();
        settle();
    }
};

TEST_F(HistoryCardTest, ShowsTheStoredSwitch) {
    struct Case {
        const char* name;
        QVariant stored;
        bool checked;
    };
    const Case cases[] = {
        {"NothingStored", {}, true},
        {"Off", false, false},
        {"On", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over in this order: the view goes before the model it refers to, and
        // the store is emptied before open() seeds it and builds a new model.
        view.reset();
        w.model.reset();
        w.rig.store->clear();
        // An invalid QVariant stands for a key that is absent from the store, where the switch is
        // expected to be on.
        if (c.stored.isValid()) {
            w.rig.store->setValue(QString::fromLatin1(settingskeys::historyEnabled), c.stored);
        }
        open();
        ASSERT_NE(check(), nullptr);
        EXPECT_EQ(check()->text(), HistoryCard::switchText());
        EXPECT_EQ(check()->isChecked(), c.checked);
    }
}

TEST_F(HistoryCardTest, TurnedOffAndSavedTheKeptTextsGoAtOnce) {
    open();
    dictate(QStringLiteral("kept for now"));
    ASSERT_EQ(w.model->history().entries().size(), 1);

    check()->click();
    EXPECT_EQ(w.model->history().entries().size(), 1) << "nothing applies before the save";
    save();
    EXPECT_FALSE(w.stored().historyEnabled);
    // Saving is enough to empty the history; no further dictation or restart is needed.
    EXPECT_TRUE(w.model->history().isEmpty());
    dictate(QStringLiteral("not kept"));
    EXPECT_TRUE(w.model->history().isEmpty());

    check()->click();
    save();
    EXPECT_TRUE(w.stored().historyEnabled);
    dictate(QStringLiteral("kept again"));
    // One entry, with the newest text: turning the switch on again brings back neither the text
    // dropped earlier nor the one dictated while it was off.
    ASSERT_EQ(w.model->history().entries().size(), 1);
    EXPECT_EQ(w.model->history().entries().first().text, QStringLiteral("kept again"));
}

// A user who never touches the switch finds nothing new in the settings file.
TEST_F(HistoryCardTest, AnUntouchedSwitchWritesNothing) {
    open();
    save();
    // Proves that the save did write to the store; without it, the missing history key below would
    // say nothing.
    ASSERT_TRUE(w.rig.store->contains(QString::fromLatin1(settingskeys::hotKey)));
    EXPECT_FALSE(w.rig.store->contains(QString::fromLatin1(settingskeys::historyEnabled)));
}

} // namespace
