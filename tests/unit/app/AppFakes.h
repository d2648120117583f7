/*
 * Builds the surroundings of an AppModel for a test and records what the model asks of them. Rig
 * owns the fakes and a Journal; dependencies() hands the same fakes to the model, so the test can
 * steer them and read them through the rig while the model runs. Most of the desktop fakes hold a
 * reference to that one journal, which puts their entries in a single order but also means that
 * the rig must outlive everything using them. waitFor() and settle() turn the event loop so that
 * posted work gets done before a test checks the outcome.
 */
#pragma once

// In-memory stand-ins for everything the application model is built from.

#include "app/AppModel.h"
#include "fakes/FakeCredentialStore.h"
#include "fakes/FakePipeline.h"
#include "ports/AudioInput.h"
#include "ports/Desktop.h"
#include "ports/KeyEventSource.h"
#include "ports/KeystrokePoster.h"
#include "services/Pipeline.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>

namespace talvex::appfakes {

// The shared log of what the fakes were asked, in order, so tests can check sequences across services.
struct Journal {
    QStringList entries;
    void add(const QString& entry) { entries.append(entry); }
    // Matches whole entries: count("register") does not include "unregister".
    int count(const QString& entry) const { return int(entries.count(entry)); }
};

class FakeMicrophone : public AudioInput {
public:
    explicit FakeMicrophone(Journal& journal) : journal_(journal) {}
    bool available = true;
    QString start(BufferHandler, EndHandler) override { return {}; }
    void stop() override {}
    bool isAvailable() override {
        // Each check leaves an entry, so a test can see when and how often the microphone was
        // asked about.
        journal_.add(QStringLiteral("mic?"));
        return available;
    }

private:
    Journal& journal_;
};

class FakePoster : public KeystrokePoster {
public:
    explicit FakePoster(Journal& journal) : journal_(journal) {}
    bool access = true;
    // When set, access turns true at that many checks after the prompt (1 = the first check).
    int grantAtCheckAfterPrompt = 0;
    QList<qint64> checkTimesAfterPrompt; // ms since the prompt
    QElapsedTimer sincePrompt;

    bool postKey(std::uint32_t, std::uint64_t, bool) override { return true; }
    bool waitForModifiersReleased(int) override { return true; }
    bool hasPostAccess() override {
        journal_.add(QStringLiteral("accessibility?"));
        // The timer is invalid until requestPostAccess() starts it, so checks made before the
        // prompt are journalled but neither timed nor counted towards the grant.
        if (sincePrompt.isValid()) {
            checkTimesAfterPrompt.append(sincePrompt.elapsed());
            // Plays a user who grants access a while after the prompt. With access false and a
            // value of 3, the first two checks after the prompt return false and the third returns
            // true, as do later ones. Zero turns this off.
            if (grantAtCheckAfterPrompt > 0 && checkTimesAfterPrompt.size() >= grantAtCheckAfterPrompt) {
                access = true;
            }
        }
        return access;
    }
    void requestPostAccess() override {
        journal_.add(QStringLiteral("prompt accessibility"));
        // A second prompt restarts the clock but keeps the recorded checks, so the count towards
        // the grant goes on from where it was.
        sincePrompt.start();
    }

private:
    Journal& journal_;
};

class FakeKeySource : public KeyEventSource {
public:
    explicit FakeKeySource(Journal& journal) : journal_(journal) {}
    bool access = true;
    bool grantOnRequest = false;
    // No tap is ever made here; this fake serves the permission questions and delivers no key
    // events.
    std::unique_ptr<KeyEventTap> createTap(std::uint64_t, Callback) override { return nullptr; }
    bool hasListenAccess() override {
        journal_.add(QStringLiteral("input monitoring?"));
        return access;
    }
    void requestListenAccess() override {
        journal_.add(QStringLiteral("request input monitoring"));
        // Grants during the request itself, so the next hasListenAccess() is true. Without the
        // flag, the test changes access when it wants the user to have agreed.
        if (grantOnRequest) {
            access = true;
        }
    }
    bool canObserveFnKey() const override { return false; }

private:
    Journal& journal_;
};

class FakeHotKeyMonitor : public HotKeyMonitoring {
public:
    explicit FakeHotKeyMonitor(Journal& journal) : journal_(journal) {}
    std::function<void()> keyDown;
    std::function<void()> keyUp;
    bool registrationWorks = true;
    std::optional<HotKey> registered;

    void setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) override {
        // Kept in public fields so that the test can press and release the hot key by calling
        // them.
        keyDown = std::move(onKeyDown);
        keyUp = std::move(onKeyUp);
    }
    bool registerHotKey(const HotKey& hotKey) override {
        journal_.add(QStringLiteral("register"));
        // A refused registration leaves registered as it was; it does not clear an earlier hot
        // key. unregister() does that.
        if (registrationWorks) {
            registered = hotKey;
        }
        return registrationWorks;
    }
    void unregister() override {
        journal_.add(QStringLiteral("unregister"));
        registered.reset();
    }

private:
    Journal& journal_;
};

class FakeEscapeMonitor : public EscapeKeyMonitoring {
public:
    explicit FakeEscapeMonitor(Journal& journal) : journal_(journal) {}
    std::function<void()> escape;
    bool started = false;
    void setHandler(std::function<void()> handler) override { escape = std::move(handler); }
    void start() override {
        journal_.add(QStringLiteral("escape monitor started"));
        started = true;
    }

private:
    Journal& journal_;
};

class FakeIsland : public RecordingIsland {
public:
    explicit FakeIsland(Journal& journal) : journal_(journal) {}
    bool visible = false;
    bool transcribing = false;
    float level = 0;
    void show() override {
        journal_.add(QStringLiteral("island show"));
        visible = true;
        // Showing the island again puts it back to the recording look, so a transcribing state
        // from an earlier round does not linger. hide() leaves the flag and the level alone.
        transcribing = false;
    }
    void hide() override {
        journal_.add(QStringLiteral("island hide"));
        visible = false;
    }
    // Not journalled, so level updates do not get between the entries that a test compares in
    // order.
    void setAudioLevel(float value) override { level = value; }
    void setTranscribing(bool value) override {
        // The entry is the same for true and false; read the transcribing field to tell which it
        // was.
        journal_.add(QStringLiteral("island transcribing"));
        transcribing = value;
    }

private:
    Journal& journal_;
};

class FakeSounds : public SoundPlayer {
public:
    explicit FakeSounds(Journal& journal) : journal_(journal) {}
    void play(const QString& name) override { journal_.add(QStringLiteral("sound ") + name); }

private:
    Journal& journal_;
};

class FakeLoginItem : public LoginItem {
public:
    explicit FakeLoginItem(Journal& journal) : journal_(journal) {}
    void ensureRegistered() override { journal_.add(QStringLiteral("login item")); }

private:
    Journal& journal_;
};

// Answers the key checks from a list of accepted keys, on whatever thread calls it.
class FakeKeyValidator : public KeyValidator {
public:
    QStringList acceptedGroqKeys{QStringLiteral("gsk_good")};
    QStringList acceptedGeminiKeys{QStringLiteral("gem_good")};
    QStringList groqChecked;
    QStringList geminiChecked;
    // Set once and not reset, so a single check on the main thread is enough to show. It is atomic
    // because the checks may run on a worker while the test reads it.
    std::atomic<bool> ranOnMainThread{false};
    // Taken when the validator is built, so the rig has to be created on the test's main thread
    // for the comparison in note() to mean anything.
    QThread* mainThread = QThread::currentThread();

    bool validateGroqKey(const QString& apiKey) override {
        note();
        groqChecked.append(apiKey);
        // The key must match an accepted one exactly, including case and spaces; it has been
        // recorded by then, so rejected keys are listed as well.
        return acceptedGroqKeys.contains(apiKey);
    }
    bool validateGeminiKey(const QString& apiKey) override {
        note();
        geminiChecked.append(apiKey);
        return acceptedGeminiKeys.contains(apiKey);
    }

private:
    void note() {
        if (QThread::currentThread() == mainThread) {
            ranOnMainThread = true;
        }
    }
};

class FakeSettingsWindow : public SettingsWindowPresenter {
public:
    explicit FakeSettingsWindow(Journal& journal) : journal_(journal) {}
    void show() override { journal_.add(QStringLiteral("settings window")); }

private:
    Journal& journal_;
};

// Everything a model needs, with a settings file of its own in a temporary folder.
struct Rig {
    // Members are built in the order they are declared. The journal has to come before the fakes
    // that take a reference to it, and the folder before the store whose path lies in it.
    // Destruction runs the other way round, so the folder outlasts the rig's own hold on the
    // settings.
    Journal journal;
    QTemporaryDir folder;
    std::shared_ptr<QSettings> store =
        std::make_shared<QSettings>(folder.filePath(QStringLiteral("settings.conf")), QSettings::IniFormat);
    std::shared_ptr<fakes::FakeCredentialStore> credentials = std::make_shared<fakes::FakeCredentialStore>();
    std::shared_ptr<fakes::FakeAudioCapture> capture = std::make_shared<fakes::FakeAudioCapture>();
    std::shared_ptr<fakes::FakeTranscriber> transcriber = std::make_shared<fakes::FakeTranscriber>();
    std::shared_ptr<fakes::FakePostProcessor> postProcessor = std::make_shared<fakes::FakePostProcessor>();
    std::shared_ptr<fakes::FakeInserter> inserter = std::make_shared<fakes::FakeInserter>();
    std::shared_ptr<FakeKeyValidator> validator = std::make_shared<FakeKeyValidator>();
    std::shared_ptr<FakeMicrophone> microphone = std::make_shared<FakeMicrophone>(journal);
    std::shared_ptr<FakePoster> poster = std::make_shared<FakePoster>(journal);
    std::shared_ptr<FakeKeySource> keySource = std::make_shared<FakeKeySource>(journal);
    std::shared_ptr<FakeHotKeyMonitor> hotKeys = std::make_shared<FakeHotKeyMonitor>(journal);
    std::shared_ptr<FakeEscapeMonitor> escape = std::make_shared<FakeEscapeMonitor>(journal);
    std::shared_ptr<FakeIsland> island = std::make_shared<FakeIsland>(journal);
    std::shared_ptr<FakeSounds> sounds = std::make_shared<FakeSounds>(journal);
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>(journal);
    // The values are positional, so they must stay in the order that AppModelTimings expects. They
    // are short to keep tests quick.
    AppModelTimings timings{std::chrono::milliseconds(300), std::chrono::milliseconds(60),
                            std::chrono::milliseconds(40), std::chrono::milliseconds(20)};

    // Each call hands out the same shared objects, so a second model built from one rig finds the
    // settings and secrets that the first one left.
    AppModelDependencies dependencies() {
        AppModelDependencies d;
        d.settingsStore = store;
        d.credentialStore = credentials;
        d.pipeline = {capture, transcriber, postProcessor, inserter, nullptr};
        d.keyValidator = validator;
        d.microphone = microphone;
        d.keystrokePoster = poster;
        d.keyEventSource = keySource;
        d.hotKeyMonitor = hotKeys;
        d.escapeKeyMonitor = escape;
        d.recordingIsland = island;
        d.soundPlayer = sounds;
        d.loginItem = loginItem;
        // Captures the rig by address, so the rig must still exist when the model asks for its
        // window. Each presenter is a new object, but they write to the same journal.
        d.makeSettingsWindowPresenter = [this](AppModel&) {
            return std::make_unique<FakeSettingsWindow>(journal);
        };
        d.timings = timings;
        return d;
    }

    // Goes straight into the map, so it does not raise the writes counter and works even while the
    // store is set to fail.
    void seedApiKey(const QString& key) { credentials->items.insert(QStringLiteral("groq.apiKey"), key); }
};

// Runs the event loop until `done` holds or `limitMs` passed; true when it holds.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 3000) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock. If it already holds, no event is processed; if the
    // last round of events makes it true, that counts even when the limit has just passed.
    while (!done()) {
        if (clock.elapsed() > limitMs) {
            return false;
        }
        // Handles what is pending, for up to about 10 ms, and returns early when the queue is
        // empty. The short sleep that follows gives worker threads time to post results and keeps
        // the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop for a while, so every posted work item that is due runs.
inline void settle(int ms = 30) {
    // The condition never holds, so this runs for the full time, and the false that comes back is
    // expected and ignored.
    waitFor([] { return false; }, ms);
}

} // namespace talvex::appfakes
