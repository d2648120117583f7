/*
 * Gives the settings tests an application model wired to fakes, along with helpers for finding and
 * checking parts of the window. A test first prepares the store, the key and the fakes' answers,
 * then calls build(), and only then makes a SettingsView on the model. The fakes stay shared
 * between the rig and the model, so a test can steer or inspect them while the window is up. Key
 * checks pass through a gate that can hold them before they reach the fake validator.
 */
#pragma once

// A settings window over an application model built from in-memory services.

#include "support/AppModelRig.h"
#include "support/fakes/FakeAudioInput.h"

#include "app/AppModel.h"
#include "ui/settings/SettingsView.h"

#include <QWidget>

#include <condition_variable>
#include <mutex>
#include <ostream>

// Lives in the global namespace, where QString is, because GoogleTest finds PrintTo by
// argument-dependent lookup; failures then show the text itself.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace talvex::settingstest {

// Key checks that can be held open, so the window can be seen while one runs.
class GatedValidator : public KeyValidator {
public:
    explicit GatedValidator(std::shared_ptr<fakes::FakeKeyValidator> inner) : inner_(std::move(inner)) {}
    ~GatedValidator() override { open(); }

    // Holds checks that begin after this call; one that has already passed wait() runs on.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            // Changing the flag under the mutex keeps a waiter from missing the change between
            // testing open_ and going to sleep.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // A check held at the gate has not reached inner_ yet, so it is not counted.
    int groqChecks() const { return int(inner_->groqChecked.size()); }

    bool validateGroqKey(const QString& apiKey, const QString& ownApiBase = {}) override {
        wait();
        return inner_->validateGroqKey(apiKey, ownApiBase);
    }
    bool validateGeminiKey(const QString& apiKey) override {
        wait();
        return inner_->validateGeminiKey(apiKey);
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        // Returns at once when the gate is open. After ten seconds the check goes on even with the
        // gate closed, so a forgotten open() delays a test but does not hang it.
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

    std::shared_ptr<fakes::FakeKeyValidator> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

// A key source of a desktop that passes the fn key on.
class FnSeeingKeySource : public fakes::FakeKeySource {
public:
    using FakeKeySource::FakeKeySource;
    bool canObserveFnKey() const override { return true; }
};

struct WindowRig {
    // Declared first because the validator and the key source below are initialised from it.
    fakes::Rig rig;
    std::shared_ptr<GatedValidator> validator = std::make_shared<GatedValidator>(rig.validator);
    // build() and grant() use this member rather than the rig's own, so a test can put another key
    // source here before building.
    std::shared_ptr<fakes::FakeKeySource> keySource = rig.keySource;
    // What the microphone picker lists and measures.
    std::shared_ptr<fakes::FakeAudioInput> pickerMicrophone = [] {
        auto input = std::make_shared<fakes::FakeAudioInput>();
        input->setPresent({{QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"),
                            QStringLiteral("Built-in Audio Analog Stereo")},
                           {QStringLiteral("alsa_input.usb-046d_HD_Webcam_C615-02.mono-fallback"),
                            QStringLiteral("HD Webcam C615 Mono")}});
        return input;
    }();
    std::unique_ptr<AppModel> model;

    // Builds the model; the stored settings and the services' answers are set up before.
    AppModel& build() {
        AppModelDependencies d = rig.dependencies();
        d.keyValidator = validator;
        d.keyEventSource = keySource;
        // Hands out the same input on every call, so what a test sets or reads on pickerMicrophone
        // is what the model's side uses.
        d.makePickerMicrophone = [input = pickerMicrophone] { return input; };
        // A second call destroys the earlier model, so a view made on that one must be gone by
        // then.
        model = std::make_unique<AppModel>(d);
        return *model;
    }
    void grant(bool microphone, bool accessibility, bool inputMonitoring) {
        rig.microphone->available = microphone;
        rig.poster->access = accessibility;
        keySource->access = inputMonitoring;
        // Before build() only the answers are set; afterwards the model has to be told to ask
        // again.
        if (model) {
            model->refreshPermissions();
        }
    }
    UserSettings stored() {
        UserSettings fresh(rig.store, rig.credentials);
        fresh.load();
        return fresh;
    }
};

// Searches the whole tree below root by object name and type, and gives null when no child matches
// both.
template <typename T> T* part(const QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

// Null counts as not shown. isVisible() also needs every ancestor to be visible, so a widget on a
// hidden tab is not shown either.
inline bool shown(const QWidget* widget) {
    return widget && widget->isVisible();
}

} // namespace talvex::settingstest
