/*
 * Drives the saving of settings through an AppModel with a faked keyring, key validator and
 * shortcut registration. A full save first looks for blank keys, then has the validator check them
 * away from the main thread, and after that stores the values, registers the shortcut and calls
 * back with the outcome. Language switches, the post-processing toggle and saveSettings() store
 * without such a check. Stored values are read back through a second UserSettings on the same
 * store and credentials, which tells them apart from the model's copy. The last tests build the
 * model while the keyring cannot be read.
 */
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

QString msg(const char* text) {
    return QString::fromUtf8(text);
}

const HotKey controlOption{0, carbon::control | carbon::option, false, true};

// What the settings window hands over when the user saves.
struct SaveForm : SettingsValues {
    // A form left as it is passes the key check. German is not the default language, which lets
    // RejectionTest see that a refused form left the settings alone.
    SaveForm() {
        apiKey = QStringLiteral("gsk_good");
        hotKey = controlOption;
        language = LanguageOption::german;
        transcriptionModel = TranscriptionModel::whisperV3;
        postProcessingModel = PostProcessingModel::llama33Versatile;
        postProcessingSystemPrompt = QStringLiteral("Clean it.");
    }
};

class SettingsCommitTest : public ::testing::Test {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;
    std::optional<bool> completion;
    // Counts the callbacks, because completion alone would look the same after one call or two.
    int completions = 0;

    void SetUp() override {
        model = std::make_unique<AppModel>(rig.dependencies());
        // Building the model can leave entries of its own; the tests that compare or count journal
        // entries need to start from an empty list.
        rig.journal.entries.clear();
    }

    void save(const SaveForm& form) {
        model->validateAndSaveAPIKey(form, [this](bool ok) {
            completion = ok;
            ++completions;
        });
    }
    // True means that the callback came, not that the save was accepted: a rejected key gives true
    // here and false in completion. Before a second save completion has to be reset, or the wait
    // ends at once on the old value.
    bool saveAndWait(const SaveForm& form) {
        save(form);
        return waitUntil([&] { return completion.has_value(); });
    }
    // What a fresh start would read.
    UserSettings reloaded() {
        UserSettings fresh(rig.store, rig.credentials);
        fresh.load();
        return fresh;
    }
};

TEST_F(SettingsCommitTest, AcceptedKeysStoreEveryValueAndReregister) {
    model->showError(QStringLiteral("old"), true);
    SaveForm form;
    // The white space around the key has to be gone both in what the validator receives and in
    // what is stored.
    form.apiKey = QStringLiteral("  gsk_good\n");
    QSignalSpy validating(model.get(), &AppModel::isValidatingKeyChanged);
    save(form);
    // The check is still under way when save() returns, so the flag is already set here and falls
    // before the callback is seen.
    EXPECT_TRUE(model->isValidatingKey());
    ASSERT_TRUE(waitUntil([&] { return completion.has_value(); }));
    EXPECT_TRUE(*completion);
    EXPECT_FALSE(model->isValidatingKey());
    // One signal for the flag going up and one for it going down.
    EXPECT_EQ(validating.size(), 2);
    EXPECT_FALSE(model->hasErrorMessage());
    EXPECT_EQ(rig.validator->groqChecked, QStringList{QStringLiteral("gsk_good")});
    EXPECT_FALSE(rig.validator->ranOnMainThread.load());
    EXPECT_EQ(rig.hotKeys->registered, controlOption);

    const UserSettings stored = reloaded();
    EXPECT_EQ(stored.apiKey, QStringLiteral("gsk_good"));
    EXPECT_EQ(stored.hotKey, controlOption);
    EXPECT_EQ(stored.language, LanguageOption::german);
    EXPECT_EQ(stored.transcriptionModel, TranscriptionModel::whisperV3);
    EXPECT_EQ(stored.postProcessingModel, PostProcessingModel::llama33Versatile);
    EXPECT_EQ(stored.postProcessingSystemPrompt, QStringLiteral("Clean it."));
}

// The first key stored ends the first start: the views then tell how to dictate, once. A rejected key and
// a later save are no such moment.
TEST_F(SettingsCommitTest, TheFirstStoredKeyCompletesTheSetupOnce) {
    QSignalSpy setup(model.get(), &AppModel::setupCompleted);
    SaveForm form;
    form.apiKey = QStringLiteral("gsk_bad");
    ASSERT_TRUE(saveAndWait(form));
    // The wait above also succeeds for a refused key, so the rejection has been fully handled when
    // the spy is read.
    EXPECT_EQ(setup.size(), 0);

    completion.reset();
    form.apiKey = QStringLiteral("gsk_good");
    ASSERT_TRUE(saveAndWait(form));
    ASSERT_TRUE(*completion);
    EXPECT_EQ(setup.size(), 1);

    completion.reset();
    form.language = LanguageOption::french;
    ASSERT_TRUE(saveAndWait(form));
    // The spy counts over the whole test, so 1 means that the third save added nothing.
    EXPECT_EQ(setup.size(), 1);
}

// Only a truly empty prompt is replaced. Three spaces count as a prompt and are kept, unlike the
// API keys, which are trimmed.
TEST_F(SettingsCommitTest, EmptyPromptBecomesTheBuiltInOneButWhiteSpaceIsKept) {
    SaveForm form;
    form.postProcessingSystemPrompt = QString();
    ASSERT_TRUE(saveAndWait(form));
    EXPECT_EQ(model->settings().postProcessingSystemPrompt, defaultSystemPrompt);
    completion.reset();
    form.postProcessingSystemPrompt = QStringLiteral("   ");
    ASSERT_TRUE(saveAndWait(form));
    EXPECT_EQ(model->settings().postProcessingSystemPrompt, QStringLiteral("   "));
}

// The stops before any check: the message stays, nothing is stored, no completion.
struct EarlyStopCase {
    const char* name;
    QString apiKey;
    // The Gemini key is needed only when this and useGemini are both true; the blankGeminiKey row
    // sets both for that reason.
    bool postProcessing;
    bool useGemini;
    QString geminiKey;
    const char* message;
};

class EarlyStopTest : public SettingsCommitTest, public ::testing::WithParamInterface<EarlyStopCase> {};

TEST_P(EarlyStopTest, ShowsAStayingMessageAndStoresNothing) {
    const EarlyStopCase& c = GetParam();
    model->showError(QStringLiteral("pending"), true); // its dismissal must be cancelled
    SaveForm form;
    form.apiKey = c.apiKey;
    form.postProcessingEnabled = c.postProcessing;
    form.useGemini = c.useGemini;
    form.geminiApiKey = c.geminiKey;
    save(form);
    // The stop happens within the call, with no check started, so the flag can be read without
    // waiting.
    EXPECT_FALSE(model->isValidatingKey());
    // Twice the dismissal time is enough for the timer of the pending message to fire; had it
    // survived, it would have cleared the new message by now.
    settle(rig.timings.errorDismissal.count() * 2);
    EXPECT_EQ(model->errorMessage(), msg(c.message));
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(rig.validator->groqChecked.isEmpty());
    EXPECT_EQ(rig.credentials->writes, 0);
}

// A key of nothing but white space counts as empty. In the last row the first key is good, yet it
// is not checked either, because the blank Gemini key stops the save before the validator is
// asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyStopTest,
    ::testing::Values(EarlyStopCase{"emptyKey", QString(), true, false, QString(), messages::apiKeyEmpty},
                      EarlyStopCase{"blankKey", QStringLiteral(" \n\t"), true, false, QString(),
                                    messages::apiKeyEmpty},
                      EarlyStopCase{"blankGeminiKey", QStringLiteral("gsk_good"), true, true,
                                    QStringLiteral("  "), messages::geminiKeyEmpty}),
    [](const auto& info) { return std::string(info.param.name); });

// Rejections after the checks: the message stays, nothing at all is stored, the completion says false.
struct RejectionCase {
    const char* name;
    QString apiKey;
    QString geminiKey;
    const char* message;
    // The keys are checked one after the other: a rejected first key ends the save with 0 Gemini
    // checks, while a good one lets the Gemini check run, which makes 1.
    int geminiChecks;
};

class RejectionTest : public SettingsCommitTest, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(RejectionTest, StoresNothingAndReportsFalse) {
    const RejectionCase& c = GetParam();
    SaveForm form;
    form.apiKey = c.apiKey;
    form.useGemini = true;
    form.geminiApiKey = c.geminiKey;
    ASSERT_TRUE(saveAndWait(form));
    EXPECT_FALSE(*completion);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(model->isValidatingKey());
    EXPECT_EQ(rig.validator->geminiChecked.size(), c.geminiChecks);
    settle(rig.timings.errorDismissal.count() * 2);
    EXPECT_EQ(model->errorMessage(), msg(c.message));
    // In the geminiRejected row the first key did pass, and still it must not be written: the keys
    // are stored together or not at all.
    EXPECT_EQ(rig.credentials->writes, 0);
    EXPECT_TRUE(model->settings().apiKey.isEmpty());
    EXPECT_NE(model->settings().language, LanguageOption::german);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectionTest,
    ::testing::Values(RejectionCase{"groqRejected", QStringLiteral("gsk_bad"), QStringLiteral("gem_good"),
                                    messages::invalidGroqKey, 0},
                      RejectionCase{"geminiRejected", QStringLiteral("gsk_good"), QStringLiteral("gem_bad"),
                                    messages::invalidGeminiKey, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The blank Gemini key that stops a save in EarlyStopTest is let through here, since nothing would
// use it. The useGemini choice is stored all the same, and the key is trimmed to an empty one.
TEST_F(SettingsCommitTest, GeminiIsNotCheckedWhenPostProcessingIsOff) {
    SaveForm form;
    form.postProcessingEnabled = false;
    form.useGemini = true;
    form.geminiApiKey = QStringLiteral("  ");
    ASSERT_TRUE(saveAndWait(form));
    EXPECT_TRUE(*completion);
    EXPECT_TRUE(rig.validator->geminiChecked.isEmpty());
    EXPECT_TRUE(model->settings().useGemini);
    EXPECT_EQ(model->settings().geminiApiKey, QString());
}

// The shortcut is registered after the values are stored, so its failure does not turn the result
// into false, and no message is left once the save is over.
TEST_F(SettingsCommitTest, RegistrationFailureAfterACommittedSaveIsCleared) {
    rig.hotKeys->registrationWorks = false;
    ASSERT_TRUE(saveAndWait(SaveForm{}));
    EXPECT_TRUE(*completion);
    EXPECT_FALSE(model->hasErrorMessage());
}

TEST_F(SettingsCommitTest, KeyringFailureOnSaveSaysSoAndTheMessageStays) {
    rig.credentials->failing = true;
    ASSERT_TRUE(saveAndWait(SaveForm{}));
    // Unlike a rejected key, which also gives false, this failure comes after the checks and
    // leaves the new values in place.
    EXPECT_FALSE(*completion);
    settle(rig.timings.errorDismissal.count() * 2);
    EXPECT_EQ(model->errorMessage(), msg(messages::keyringSaveFailed));
    // The key keeps working from memory, and everything else was stored.
    EXPECT_EQ(model->settings().apiKey, QStringLiteral("gsk_good"));
    // The keyring is still failing at this point; the language can be read back because it lives
    // in the plain store.
    EXPECT_EQ(reloaded().language, LanguageOption::german);
}

TEST_F(SettingsCommitTest, KeyringFailureOnAPlainSaveIsShownToo) {
    // A key that never reached the keyring is written by the next save of any kind.
    model->settings().apiKey = QStringLiteral("gsk_not_yet_stored");
    rig.credentials->failing = true;
    // The switch saves the settings, and that save tries to write the waiting key and fails. The
    // message is there as soon as the call returns.
    model->switchLanguage(LanguageOption::german);
    EXPECT_EQ(model->errorMessage(), msg(messages::keyringSaveFailed));
    rig.credentials->failing = false;
    // Cleared by hand, so that the check below shows the next save raising no message of its own.
    model->clearErrorMessage();
    model->saveSettings();
    EXPECT_FALSE(model->hasErrorMessage());
}

TEST_F(SettingsCommitTest, SaveSettingsNotifiesStoresAndReregisters) {
    QSignalSpy changed(model.get(), &AppModel::changed);
    model->settings().hotKey = controlOption;
    model->saveSettings();
    EXPECT_EQ(changed.size(), 1);
    // The whole journal is compared, so the order counts: the old shortcut is released first, then
    // the access is asked for, and only then is the new one registered.
    EXPECT_EQ(rig.journal.entries,
              (QStringList{QStringLiteral("unregister"), QStringLiteral("input monitoring?"),
                           QStringLiteral("register")}));
    EXPECT_EQ(reloaded().hotKey, controlOption);
}

TEST_F(SettingsCommitTest, TogglePostProcessingInvertsTheStoredFlag) {
    QSignalSpy changed(model.get(), &AppModel::changed);
    const bool before = model->settings().postProcessingEnabled;
    model->togglePostProcessing();
    EXPECT_EQ(model->settings().postProcessingEnabled, !before);
    EXPECT_EQ(reloaded().postProcessingEnabled, !before);
    EXPECT_EQ(changed.size(), 2); // the switch's own notification, then the save's
}

// --- Language switching ---------------------------------------------------------------------------------

using L = LanguageOption;

struct SwitchCase {
    const char* name;
    L current;
    // Newest first, here and in expectedRecent, and without the current language.
    QList<L> recent;
    QList<L> switches;
    QList<L> expectedRecent;
};

class SwitchLanguageTest : public SettingsCommitTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchLanguageTest, KeepsTheLastThreeOthers) {
    const SwitchCase& c = GetParam();
    model->settings().language = c.current;
    // Set directly and not saved; the save made by the first switch is what brings the list into
    // the store.
    model->settings().recentLanguages = c.recent;
    for (L language : c.switches) {
        model->switchLanguage(language);
    }
    EXPECT_EQ(model->settings().language, c.switches.last());
    EXPECT_EQ(model->settings().recentLanguages, c.expectedRecent);
    EXPECT_EQ(reloaded().recentLanguages, c.expectedRecent);
    EXPECT_EQ(reloaded().language, c.switches.last());
}

// A switch puts the language just left in front, takes the new one out and keeps three. In
// dropsTheOldest, going from French to Spanish gives French, English, German; going on to Italian
// puts Spanish in front and German falls off the end. Switching to the current language leaves the
// list as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchLanguageTest,
    ::testing::Values(
        SwitchCase{"firstSwitch", L::english, {}, {L::german}, {L::english}},
        SwitchCase{"toARecentOne", L::english, {L::german, L::french}, {L::french}, {L::english, L::german}},
        SwitchCase{"dropsTheOldest",
                   L::french,
                   {L::english, L::german},
                   {L::spanish, L::italian},
                   {L::spanish, L::french, L::english}},
        SwitchCase{"sameLanguage", L::english, {L::german}, {L::english}, {L::german}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsCommitTest, SwitchingToTheSameLanguageStillSavesAndReregisters) {
    QSignalSpy changed(model.get(), &AppModel::changed);
    model->switchLanguage(model->settings().language);
    // As with the toggle, one notification comes from the switch and one from the save, even
    // though the language stays the same.
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(rig.journal.count(QStringLiteral("register")), 1);
}

} // namespace

namespace {

// The keyring holds both keys but is locked when the program starts.
class LockedAtStartTest : public ::testing::Test {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        rig.credentials->items.insert(QStringLiteral("groq.apiKey"), QStringLiteral("gsk_stored"));
        rig.credentials->items.insert(QStringLiteral("gemini.apiKey"), QStringLiteral("gem_stored"));
        // Has to be set before the model is built, because the model reads the keys while it is
        // being constructed.
        rig.credentials->failing = true;
        model = std::make_unique<AppModel>(rig.dependencies());
    }

    // Looks into the keyring itself, since the model cannot tell what the keys are while reading
    // fails.
    void expectKeysIntact() {
        EXPECT_EQ(rig.credentials->items.value(QStringLiteral("groq.apiKey")), QStringLiteral("gsk_stored"));
        EXPECT_EQ(rig.credentials->items.value(QStringLiteral("gemini.apiKey")),
                  QStringLiteral("gem_stored"));
    }
};

} // namespace

TEST_F(LockedAtStartTest, PopoverSwitchesNeverWriteKeysAndTheUnlockClearsTheMessage) {
    EXPECT_EQ(model->errorMessage(), msg(messages::keyringReadFailed));
    // Both calls save the settings while the model's keys are unknown. Writing those out would
    // replace the stored keys with empty ones, so unknown keys must be left out of a save.
    model->switchLanguage(LanguageOption::german);
    model->togglePostProcessing();
    expectKeysIntact();

    // The user unlocks the keyring, as the message asks: the store says so, the keys are read again.
    rig.credentials->failing = false;
    // Taken after the unlock, so the comparison below covers the saves made with known keys: keys
    // that have not changed are not written again.
    const int writes = rig.credentials->writes;
    // Lifting the failure tells the model nothing; this announcement is what makes it read the
    // keys again.
    rig.credentials->announceChange();
    EXPECT_EQ(model->settings().apiKey, QStringLiteral("gsk_stored"));
    EXPECT_FALSE(model->hasErrorMessage());
    model->switchLanguage(LanguageOption::french);
    model->togglePostProcessing();
    EXPECT_EQ(rig.credentials->writes, writes);
    expectKeysIntact();
}

// The settings window saved with the key fields untouched: the other values are stored, the keys kept.
TEST_F(LockedAtStartTest, SaveWithUntouchedUnknownKeysKeepsThem) {
    SaveForm form;
    // In EarlyStopTest an empty key stops the save. Here the model knows that the keys could not
    // be read, so empty fields mean unchanged: no check is run and the callback gets true.
    form.apiKey.clear();
    form.useGemini = true;
    std::optional<bool> saved;
    model->validateAndSaveAPIKey(form, [&](bool ok) { saved = ok; });
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }));
    EXPECT_TRUE(*saved);
    EXPECT_TRUE(rig.validator->groqChecked.isEmpty());
    EXPECT_TRUE(rig.validator->geminiChecked.isEmpty());
    EXPECT_EQ(model->settings().language, LanguageOption::german);
    // The save succeeded, but the keys are still unread, so the message about them has to stay.
    EXPECT_EQ(model->errorMessage(), msg(messages::keyringReadFailed));
    expectKeysIntact();

    rig.credentials->failing = false;
    // No change is announced this time: opening the settings is in itself a reason to read the
    // keys again, and it takes the message away once that works.
    model->openSettings();
    EXPECT_EQ(model->settings().geminiApiKey, QStringLiteral("gem_stored"));
    EXPECT_FALSE(model->hasErrorMessage());
}
