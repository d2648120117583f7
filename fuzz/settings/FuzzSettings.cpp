// Feeds settings files (the INI file a user may edit by hand) to the settings' reader. It must never
// crash; a clear-text key left in the file by an older version moves into the keyring and out of the
// file; and whatever values it reads, saved to a new file and read from there again, are the same values.
#include "common/FuzzSupport.h"
#include "common/ScratchDir.h"

#include "models/UserSettings.h"
#include "ports/CredentialStore.h"

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QSettings>

#include <memory>

using talvex::Result;
using talvex::SettingsValues;
using talvex::UserSettings;

namespace {

// A keyring that always answers.
class MemoryKeyring : public talvex::CredentialStore {
public:
    Result<std::optional<QString>> read(const QString& account) override {
        const auto found = items.constFind(account);
        return found == items.cend() ? std::optional<QString>() : std::optional<QString>(*found);
    }
    Result<void> write(const QString& account, const QString& secret) override {
        items.insert(account, secret);
        return {};
    }
    Result<void> remove(const QString& account) override {
        items.remove(account);
        return {};
    }
    QMap<QString, QString> items;
};

QString describe(const SettingsValues& v) {
    QStringList recent;
    for (const auto language : v.recentLanguages) {
        recent.append(talvex::languages::code(language));
    }
    return QStringLiteral("key=%1 hotKey=%2 language=%3 recent=%4 model=%5 post=%6 postModel=%7 prompt=[%8] "
                          "gemini=%9 geminiKey=%10 evdev=%11 uinput=%12")
        .arg(v.apiKey, QString::fromUtf8(v.hotKey.toJson()), talvex::languages::code(v.language),
             recent.join(u','), talvex::transcriptionModels::identifier(v.transcriptionModel))
        .arg(v.postProcessingEnabled)
        .arg(talvex::postProcessingModels::identifier(v.postProcessingModel), v.postProcessingSystemPrompt)
        .arg(v.useGemini)
        .arg(v.geminiApiKey)
        .arg(v.readKeyboardsDirectly)
        .arg(v.postKeysThroughUinput);
}

bool sameValues(const SettingsValues& a, const SettingsValues& b) {
    return a.apiKey == b.apiKey && a.hotKey == b.hotKey && a.language == b.language &&
           a.recentLanguages == b.recentLanguages && a.transcriptionModel == b.transcriptionModel &&
           a.postProcessingEnabled == b.postProcessingEnabled &&
           a.postProcessingModel == b.postProcessingModel &&
           a.postProcessingSystemPrompt == b.postProcessingSystemPrompt && a.useGemini == b.useGemini &&
           a.geminiApiKey == b.geminiApiKey && a.readKeyboardsDirectly == b.readKeyboardsDirectly &&
           a.postKeysThroughUinput == b.postKeysThroughUinput;
}

// The same two files for every input, each input's with a time of its own: QSettings keeps the files it
// read in a cache of its own and reads one again only when its size or time changed. (A new name for every
// input would grow that cache, and the leak check that follows every input whose allocations outlive it
// would make each input cost a hundred times more.)
QString inputFile(const QByteArray& content) {
    static qint64 count = 0;
    const QString path = fuzzsupport::scratchDir() + QStringLiteral("/input.conf");
    fuzzsupport::writeFile(path, content);
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) ||
        !file.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000 + ++count),
                          QFileDevice::FileModificationTime)) {
        std::abort();
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray content(reinterpret_cast<const char*>(data), qsizetype(size));
    // Qt's reader hands a "@Variant(" value to QDataStream, which allocates whatever length the bytes
    // claim (gigabytes) before it finds the data short. The program never writes such a value; the
    // fault is Qt's and is left out here so that the fuzzer looks at what the program reads.
    if (content.contains("@Variant(")) {
        return 0;
    }
    const QString path = inputFile(content);

    const auto keyring = std::make_shared<MemoryKeyring>();
    const auto store = std::make_shared<QSettings>(path, QSettings::IniFormat);
    const auto legacyKey = store->value(QLatin1String(talvex::settingskeys::groqApiKey));
    UserSettings settings(store, keyring);
    settings.load();
    (void)settings.keyBackendOverride();
    if (legacyKey.typeId() == QMetaType::QString) {
        FUZZ_CHECK(keyring->items.value(QLatin1String(talvex::settingskeys::groqApiKey)) ==
                       legacyKey.toString(),
                   QStringLiteral("the clear-text key did not move into the keyring"));
        FUZZ_CHECK(
            !QSettings(path, QSettings::IniFormat).contains(QLatin1String(talvex::settingskeys::groqApiKey)),
            QStringLiteral("the clear-text key stayed in the file"));
    }

    const QString copyPath = fuzzsupport::scratchDir() + QStringLiteral("/saved.conf");
    QFile::remove(copyPath);
    {
        UserSettings copy(std::make_shared<QSettings>(copyPath, QSettings::IniFormat), keyring);
        static_cast<SettingsValues&>(copy) = settings;
        copy.save();
        FUZZ_CHECK(!copy.lastSaveFailed(), QStringLiteral("saving failed"));
    }
    UserSettings again(std::make_shared<QSettings>(copyPath, QSettings::IniFormat), keyring);
    again.load();
    FUZZ_CHECK(
        sameValues(settings, again),
        QStringLiteral("read: %1\nsaved and read again: %2\nsaved file:\n%3")
            .arg(describe(settings), describe(again), QString::fromUtf8(fuzzsupport::readFile(copyPath))));

    return 0;
}
