/*
 * Supplies an AppModel with fakes for its services and drives it as a user would. A test builds
 * its model from dependencies(), which hands over the same shared objects the rig keeps, so the
 * test can script a fake or inspect it while the model uses it. The dictate and save helpers start
 * an action on the model and wait for its outcome, reporting a missing one through their return
 * value instead of failing the test.
 */
#pragma once

#include "app/AppModel.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeAppPorts.h"
#include "support/fakes/FakeCredentialStore.h"
#include "support/fakes/FakePipeline.h"

#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace talvex::fakes {

// Everything a model needs, with a settings file of its own in a temporary folder.
struct Rig {
    // Stays above the fakes: members are initialised in declaration order, and many of them are
    // constructed with it.
    Journal journal;
    // Must come before store, whose file path is taken from it.
    QTemporaryDir folder;
    std::shared_ptr<QSettings> store =
        std::make_shared<QSettings>(folder.filePath(QStringLiteral("settings.conf")), QSettings::IniFormat);
    std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakePostProcessor> postProcessor = std::make_shared<FakePostProcessor>();
    std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>();
    std::shared_ptr<FakeKeyValidator> validator = std::make_shared<FakeKeyValidator>();
    std::shared_ptr<FakeMicrophone> microphone = std::make_shared<FakeMicrophone>(journal);
    std::shared_ptr<FakePoster> poster = std::make_shared<FakePoster>(journal);
    std::shared_ptr<FakeKeySource> keySource = std::make_shared<FakeKeySource>(journal);
    std::shared_ptr<FakeHotKeyMonitor> hotKeys = std::make_shared<FakeHotKeyMonitor>(journal);
    std::shared_ptr<FakeEscapeMonitor> escape = std::make_shared<FakeEscapeMonitor>(journal);
    std::shared_ptr<FakeIsland> island = std::make_shared<FakeIsland>(journal);
    std::shared_ptr<FakeSounds> sounds = std::make_shared<FakeSounds>(journal);
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>(journal);
    // Tenths of a second and less, to keep tests quick. dependencies() copies them, so a test that
    // wants other values changes them before calling it.
    AppModelTimings timings{std::chrono::milliseconds(300), std::chrono::milliseconds(60),
                            std::chrono::milliseconds(40), std::chrono::milliseconds(20)};

    AppModelDependencies dependencies() {
        AppModelDependencies d;
        d.settingsStore = store;
        d.credentialStore = credentials;
        d.pipeline = {capture, transcriber, postProcessor, inserter, nullptr, {}};
        d.keyValidator = validator;
        d.microphone = microphone;
        d.keystrokePoster = poster;
        d.keyEventSource = keySource;
        d.hotKeyMonitor = hotKeys;
        d.escapeKeyMonitor = escape;
        d.recordingIsland = island;
        d.soundPlayer = sounds;
        d.loginItem = loginItem;
        // The lambda holds the rig's address, so the rig must stay where it is for as long as the
        // model may ask for a window. Each call makes a new one.
        d.makeSettingsWindowPresenter = [this](AppModel&) {
            return std::make_unique<FakeSettingsWindow>(journal);
        };
        d.timings = timings;
        return d;
    }

    // Goes straight into the fake's items, without the validation that save() goes through.
    void seedApiKey(const QString& key) { credentials->items.insert(QStringLiteral("groq.apiKey"), key); }

    // One whole dictation by the held shortcut whose transcript is `text`; false when the model never
    // started recording or never finished.
    bool dictate(AppModel& model, const QString& text) {
        // The text is captured by value because the answer stays installed after this returns; a
        // later dictate(model) gets the same transcript unless the test replaces it.
        transcriber->answer = [text](const TranscriptionCall&) { return Result<QString>(text); };
        return dictate(model);
    }

    // The same, with whatever the transcriber answers.
    bool dictate(AppModel& model) {
        // The order matters: audio is delivered only once the model reports dictating, and the key
        // is released only after that audio.
        hotKeys->keyDown();
        if (!testsupport::waitUntil([&] { return model.isDictating(); })) {
            return false;
        }
        capture->deliver(QByteArray(3200, '\x01'));
        hotKeys->keyUp();
        // Both conditions are needed, as the island may still be showing when transcribing has
        // ended.
        if (!testsupport::waitUntil([&] { return !model.isTranscribing() && !island->visible; })) {
            return false;
        }
        // Lets the coordinator finish and remaining events run, so the caller looks at a model at
        // rest.
        model.dictationCoordinator().waitForIdle();
        testsupport::settle();
        return true;
    }

    // The settings commit of `form`: its answer, or nothing when none came.
    static std::optional<bool> save(AppModel& model, const SettingsValues& form) {
        // Empty until the callback runs, which keeps a refused save (false) apart from no answer
        // at all.
        std::optional<bool> saved;
        model.validateAndSaveAPIKey(form, [&](bool ok) { saved = ok; });
        testsupport::waitUntil([&] { return saved.has_value(); });
        return saved;
    }
};

} // namespace talvex::fakes
