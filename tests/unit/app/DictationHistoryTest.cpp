/*
 * Checks the list of recent dictated texts, first alone and then as the application model feeds
 * it. The first tests add entries directly and watch the order, the limit, the off switch and the
 * changed signal. The later ones build a real AppModel on fake ports and dictate through it, so a
 * text travels from the fake transcriber to the fake inserter and into the history, with the
 * target application and whether the insertion worked. There each test has to call build() before
 * it uses the model, and anything the model reads at its start has to be set earlier.
 */
#include "app/DictationHistory.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeWorkspace.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

QStringList textsOf(const DictationHistory& history) {
    QStringList texts;
    for (const DictationHistoryEntry& entry : history.entries()) {
        texts.append(entry.text);
    }
    return texts;
}

// Application and result are fixed, since the tests that add entries directly look only at the
// texts.
DictationHistoryEntry entry(const QString& text) {
    return {text, QDateTime::currentDateTime(), QStringLiteral("Mail"), true};
}

} // namespace

TEST(DictationHistory, KeepsTheNewestTwentyNewestFirst) {
    DictationHistory history;
    QSignalSpy changed(&history, &DictationHistory::changed);
    QStringList expected;
    // Five more than fit, so "1" to "5" fall out and the oldest left is 25 - 20 + 1 = "6". The
    // expected list is built newest first, and cutting it to the capacity drops the same five from
    // its end.
    for (int i = 1; i <= 25; ++i) {
        history.add(entry(QString::number(i)));
        expected.prepend(QString::number(i));
    }
    expected.resize(DictationHistory::capacity);
    EXPECT_EQ(textsOf(history), expected);
    EXPECT_EQ(history.entries().first().text, QStringLiteral("25"));
    EXPECT_EQ(history.entries().last().text, QStringLiteral("6"));
    // One signal for each add, also for those that push an old entry out.
    EXPECT_EQ(changed.size(), 25);

    // Nothing to keep from a run that produced no text.
    history.add(entry(QString()));
    EXPECT_EQ(changed.size(), 25);
    EXPECT_EQ(history.entries().size(), DictationHistory::capacity);
}

TEST(DictationHistory, OffKeepsNothingAndDropsWhatWasKeptAtOnce) {
    DictationHistory history;
    history.add(entry(QStringLiteral("one")));
    history.add(entry(QStringLiteral("two")));
    // Created after the two adds, so that it counts only what the switch causes.
    QSignalSpy changed(&history, &DictationHistory::changed);

    history.setEnabled(false);
    EXPECT_TRUE(history.isEmpty());
    // One signal for the whole clearing, not one for each dropped entry.
    EXPECT_EQ(changed.size(), 1);
    history.add(entry(QStringLiteral("three")));
    EXPECT_TRUE(history.isEmpty());
    history.setEnabled(false);
    // Covers two calls: the add while off and the second switch to off both stay silent.
    EXPECT_EQ(changed.size(), 1) << "nothing changed";

    // On again: it starts empty, nothing of the time it was off comes back.
    history.setEnabled(true);
    EXPECT_TRUE(history.isEmpty());
    history.add(entry(QStringLiteral("four")));
    EXPECT_EQ(textsOf(history), QStringList{QStringLiteral("four")});
}

// --- Fed by the model -----------------------------------------------------------------------------------

namespace {

const QByteArray someAudio(3200, '\x01');

class AppModelHistory : public ::testing::Test {
protected:
    // Declared before the model, so it is destroyed after it: the model is built on the rig's
    // dependencies.
    Rig rig;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    // Null until build(), which lets a test put settings into the store first.
    std::unique_ptr<AppModel> model;

    void build() {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        // Without post-processing the transcript itself is the final text, so the tests can
        // compare with what they dictated.
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        workspace->app = FrontmostApplication{QStringLiteral("Mail"), {QStringLiteral("mail")}, false, 0};
        AppModelDependencies dependencies = rig.dependencies();
        // Replaced before the dependencies are moved into the model. The fixture keeps its own
        // pointer to the same fake, so a test can change the frontmost application between two
        // dictations.
        dependencies.pipeline.workspace = workspace;
        model = std::make_unique<AppModel>(std::move(dependencies));
    }

    // One whole dictation whose transcript is `text`; waits until it is over.
    void dictate(const QString& text) { ASSERT_TRUE(rig.dictate(*model, text)); }
    // Waits out a run that was not started through dictate(), such as a failed upload or a retry.
    // It looks for the visible end first and then for the coordinator's remaining work, so that
    // the history is read only when both are over. A failed assertion in here leaves only this
    // helper, and the test itself goes on.
    void finish() {
        ASSERT_TRUE(waitUntil([&] { return !model->isTranscribing() && !rig.island->visible; }));
        model->dictationCoordinator().waitForIdle();
        settle();
    }
    void saveHistorySwitch(bool on) {
        // Starts from the current settings, so that saving changes nothing but the switch.
        SettingsValues form = model->settings();
        form.historyEnabled = on;
        const std::optional<bool> saved = Rig::save(*model, form);
        ASSERT_TRUE(saved.has_value());
        ASSERT_TRUE(*saved);
    }
};

} // namespace

// The text that must not be lost most of all is the one that went nowhere, and the one a retry brought.
TEST_F(AppModelHistory, EveryFinalTextIsKeptWithItsTargetAndWhetherItLanded) {
    build();
    const QDateTime before = QDateTime::currentDateTime();
    // The blanks and the newline around the text are expected to be gone in the history, which
    // holds "inserted text".
    dictate(QStringLiteral("  inserted text \n"));

    rig.inserter->accept = false;
    workspace->app = FrontmostApplication{QStringLiteral("Terminal"), {}, true, 0};
    dictate(QStringLiteral("went nowhere"));
    EXPECT_EQ(model->undeliveredText(), QStringLiteral("went nowhere"));

    rig.inserter->accept = true;
    // With no frontmost application the entry is expected to say "Unknown App".
    workspace->app.reset();
    rig.transcriber->answer = [](const TranscriptionCall&) {
        return Result<QString>(Error::platform(QStringLiteral("The request timed out.")));
    };
    // Done step by step because this run ends without a transcript. The audio is delivered only
    // after the model reports that it is dictating, and releasing the key ends the recording,
    // which then fails to upload.
    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return model->isDictating(); }));
    rig.capture->deliver(someAudio);
    rig.hotKeys->keyUp();
    finish();
    ASSERT_TRUE(model->canRetry());
    EXPECT_EQ(model->history().entries().size(), 2) << "a failed upload has no text yet";
    // The answer has to change before the retry, which sends the recording again without another
    // key press and so brings the third entry.
    rig.transcriber->answer = [](const TranscriptionCall&) {
        return Result<QString>(QStringLiteral("sent again"));
    };
    model->retryDictation();
    finish();
    const QDateTime after = QDateTime::currentDateTime();

    const QList<DictationHistoryEntry>& entries = model->history().entries();
    ASSERT_EQ(entries.size(), 3);
    struct Expected {
        const char* text;
        const char* application;
        bool inserted;
    };
    // Newest first, as the history lists them, so the retried text leads.
    const Expected expected[] = {
        {"sent again", "Unknown App", true},
        {"went nowhere", "Terminal", false},
        {"inserted text", "Mail", true},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(entries[i].text, QString::fromUtf8(expected[i].text));
        EXPECT_EQ(entries[i].application, QString::fromUtf8(expected[i].application));
        EXPECT_EQ(entries[i].inserted, expected[i].inserted);
        EXPECT_GE(entries[i].time, before);
        EXPECT_LE(entries[i].time, after);
    }
    // Not strictly later, since two entries can carry the same clock reading.
    EXPECT_GE(entries[0].time, entries[1].time);
    EXPECT_GE(entries[1].time, entries[2].time);

    // Memory only: no text reaches the settings file, the keyring or any other file of the program.
    rig.store->sync();
    // The store is synced first so that its pending values are in the file when it is read. Hidden
    // files and subfolders are included, as a leak could sit in either.
    QDirIterator files(rig.folder.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        for (const Expected& e : expected) {
            EXPECT_FALSE(content.contains(e.text)) << file.fileName().toStdString();
        }
    }
    for (const QString& secret : rig.credentials->items) {
        EXPECT_FALSE(secret.contains(QStringLiteral("went nowhere")));
    }
}

// A paste into an application that hung is reported as failed, and its text kept to copy; when the
// application takes it after all, nothing is left to copy and the entry says it landed.
TEST_F(AppModelHistory, ATextThatLandsLateIsNoLongerOfferedToCopy) {
    build();
    rig.inserter->accept = false;
    dictate(QStringLiteral("went in late"));
    ASSERT_EQ(model->undeliveredText(), QStringLiteral("went in late"));
    ASSERT_EQ(model->errorMessage(), QStringLiteral("Unable to insert text in current app."));
    ASSERT_FALSE(model->history().entries().front().inserted);

    // The callback has to be set before the test can call it to play the late arrival.
    ASSERT_TRUE(rig.inserter->lateDelivery);
    rig.inserter->lateDelivery(QStringLiteral("went in late"));
    // Waited for, as the text need not be withdrawn within the call itself. The error message goes
    // with it, and the existing entry is changed to inserted.
    ASSERT_TRUE(waitUntil([&] { return model->undeliveredText().isEmpty(); }));
    EXPECT_FALSE(model->hasErrorMessage());
    EXPECT_TRUE(model->history().entries().front().inserted);

    // Another text's late arrival leaves the kept one alone.
    dictate(QStringLiteral("still nowhere"));
    // The reported text differs from the one kept, so nothing may be withdrawn. There is no change
    // to wait for here, so settle() gives a wrong one the time to show.
    rig.inserter->lateDelivery(QStringLiteral("went in late"));
    settle();
    EXPECT_EQ(model->undeliveredText(), QStringLiteral("still nowhere"));
    EXPECT_TRUE(model->hasErrorMessage());
}

TEST_F(AppModelHistory, TurnedOffItDropsEverythingAtOnceAndKeepsNothingMore) {
    build();
    ASSERT_TRUE(model->history().isEnabled()) << "on by default";
    dictate(QStringLiteral("first"));
    dictate(QStringLiteral("second"));
    ASSERT_EQ(textsOf(model->history()), (QStringList{QStringLiteral("second"), QStringLiteral("first")}));

    QSignalSpy changed(&model->history(), &DictationHistory::changed);
    saveHistorySwitch(false);
    EXPECT_TRUE(model->history().isEmpty());
    EXPECT_GE(changed.size(), 1) << "the popover hears of it";
    dictate(QStringLiteral("third"));
    EXPECT_TRUE(model->history().isEmpty());
    // Counts "third" too, which reached the application although the history was off.
    EXPECT_EQ(rig.inserter->inserted.size(), 3) << "the dictation itself is untouched";

    saveHistorySwitch(true);
    dictate(QStringLiteral("fourth"));
    EXPECT_EQ(textsOf(model->history()), QStringList{QStringLiteral("fourth")});
}

TEST_F(AppModelHistory, AStoredOffKeepsNothingFromTheStart) {
    // Has to be stored before build(), because the model takes the switch from the store when it
    // is made.
    rig.store->setValue(QStringLiteral("app.historyEnabled"), false);
    build();
    EXPECT_FALSE(model->history().isEnabled());
    dictate(QStringLiteral("private"));
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("private")});
    EXPECT_TRUE(model->history().isEmpty());
}
