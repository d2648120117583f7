#pragma once

// In-memory stand-ins for the ports the application model reaches the desktop and the user through. They
// share one journal, so a test can check the order of what the model asked across services.

#include "app/AppPorts.h"
#include "ports/AudioInput.h"
#include "ports/Desktop.h"
#include "ports/KeyEventSource.h"
#include "ports/KeystrokePoster.h"
#include "services/Pipeline.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

namespace talvex::fakes {

// The shared log of what the fakes were asked, in order, so tests can check sequences across services.
struct Journal {
    QStringList entries;
    void add(const QString& entry) { entries.append(entry); }
    int count(const QString& entry) const { return int(entries.count(entry)); }
};

class FakeMicrophone : public AudioInput {
public:
    explicit FakeMicrophone(Journal& journal) : journal_(journal) {}
    bool available = true;
    Result<void> start(BufferHandler, EndHandler) override { return {}; }
    void stop() override {}
    bool isAvailable() override {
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

    Result<void> postKey(std::uint32_t, std::uint64_t, bool) override { return {}; }
    bool waitForModifiersReleased(int) override { return true; }
    bool hasPostAccess() override {
        journal_.add(QStringLiteral("accessibility?"));
        if (sincePrompt.isValid()) {
            checkTimesAfterPrompt.append(sincePrompt.elapsed());
            if (grantAtCheckAfterPrompt > 0 && checkTimesAfterPrompt.size() >= grantAtCheckAfterPrompt) {
                access = true;
            }
        }
        return access;
    }
    void requestPostAccess() override {
        journal_.add(QStringLiteral("prompt accessibility"));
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
    // X11 never sees fn; evdev does on keyboards that report it.
    bool fnVisible = false;
    std::unique_ptr<KeyEventTap> createTap(std::uint64_t, Callback) override { return nullptr; }
    bool hasListenAccess() override {
        journal_.add(QStringLiteral("input monitoring?"));
        return access;
    }
    void requestListenAccess() override {
        journal_.add(QStringLiteral("request input monitoring"));
        if (grantOnRequest) {
            access = true;
        }
    }
    bool canObserveFnKey() const override { return fnVisible; }

private:
    Journal& journal_;
};

class FakeHotKeyMonitor : public HotKeyMonitoring {
public:
    explicit FakeHotKeyMonitor(Journal& journal) : journal_(journal) {}
    std::function<void()> keyDown;
    std::function<void()> keyUp;
    bool registrationWorks = true;
    // Said while registering, as a source with a reason of its own does (a portal naming the choices).
    QString failureMessage;
    std::optional<HotKey> registered;
    std::function<void(const QString&)> failed;
    // What a user who never chose a shortcut gets (a desktop's portal binds no modifiers alone).
    HotKey defaultKeys = HotKey::controlSuper();
    HotKey defaultHotKey() const override { return defaultKeys; }

    void setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) override {
        keyDown = std::move(onKeyDown);
        keyUp = std::move(onKeyUp);
    }
    bool registerHotKey(const HotKey& hotKey) override {
        journal_.add(QStringLiteral("register"));
        if (registrationWorks) {
            registered = hotKey;
        } else if (!failureMessage.isEmpty() && failed) {
            failed(failureMessage);
        }
        return registrationWorks;
    }
    void setFailureHandler(std::function<void(const QString&)> handler) override {
        failed = std::move(handler);
    }
    void unregister() override {
        journal_.add(QStringLiteral("unregister"));
        registered.reset();
    }
    // Whether only presses count (the model's toggle mode), as last told.
    bool toggleMode = false;
    void setToggleMode(bool on) override { toggleMode = on; }

private:
    Journal& journal_;
};

class FakeEscapeMonitor : public EscapeKeyMonitoring {
public:
    explicit FakeEscapeMonitor(Journal& journal) : journal_(journal) {}
    std::function<void()> escape;
    bool started = false;
    QString hint;
    void setHandler(std::function<void()> handler) override { escape = std::move(handler); }
    QString cancelHint() const override { return hint; }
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
    bool elapsedTime = false;
    float level = 0;
    void show() override {
        journal_.add(QStringLiteral("island show"));
        visible = true;
        transcribing = false;
        elapsedTime = false;
    }
    void showWithElapsedTime() override {
        journal_.add(QStringLiteral("island show with time"));
        visible = true;
        transcribing = false;
        elapsedTime = true;
    }
    void hide() override {
        journal_.add(QStringLiteral("island hide"));
        visible = false;
    }
    void setAudioLevel(float value) override { level = value; }
    void setTranscribing(bool value) override {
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
    // The own server of each Groq check (empty: the built-in host).
    QStringList groqCheckedAt;
    QStringList geminiChecked;
    std::atomic<bool> ranOnMainThread{false};
    QThread* mainThread = QThread::currentThread();

    bool validateGroqKey(const QString& apiKey, const QString& ownApiBase = {}) override {
        note();
        groqChecked.append(apiKey);
        groqCheckedAt.append(ownApiBase);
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
    void showShortcut() override { journal_.add(QStringLiteral("settings window at the shortcut")); }

private:
    Journal& journal_;
};

} // namespace talvex::fakes
