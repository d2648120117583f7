#pragma once

// What a dictation coordinator is built from in the unit tests: a settings store of its own in a temporary
// folder and a fake for every service.

#include "models/UserSettings.h"
#include "services/dictation/DictationCoordinator.h"
#include "support/fakes/FakeCredentialStore.h"
#include "support/fakes/FakePipeline.h"

#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace talvex::fakes {

struct CoordinatorParts {
    QTemporaryDir dir;
    UserSettings settings{std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<FakeCredentialStore>()};
    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakePostProcessor> postProcessor = std::make_shared<FakePostProcessor>();
    std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();

    DictationCoordinator::Services services() const {
        return {capture, transcriber, postProcessor, inserter, workspace, {}};
    }
};

} // namespace talvex::fakes
