#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace talvex {

// The dictation languages. The order is the order every language list shows.
enum class LanguageOption : std::uint8_t {
    afrikaans,
    albanian,
    amharic,
    arabic,
    armenian,
    assamese,
    azerbaijani,
    bashkir,
    basque,
    belarusian,
    bengali,
    bosnian,
    breton,
    bulgarian,
    catalan,
    chinese,
    croatian,
    czech,
    danish,
    dutch,
    english,
    estonian,
    faroese,
    finnish,
    french,
    galician,
    georgian,
    german,
    greek,
    gujarati,
    haitianCreole,
    hausa,
    hawaiian,
    hebrew,
    hindi,
    hungarian,
    icelandic,
    indonesian,
    italian,
    japanese,
    javanese,
    kannada,
    kazakh,
    khmer,
    korean,
    lao,
    latin,
    latvian,
    lingala,
    lithuanian,
    luxembourgish,
    macedonian,
    malagasy,
    malay,
    malayalam,
    maltese,
    maori,
    marathi,
    mongolian,
    myanmar,
    nepali,
    norwegian,
    nynorsk,
    occitan,
    pashto,
    persian,
    polish,
    portuguese,
    punjabi,
    romanian,
    russian,
    sanskrit,
    serbian,
    shona,
    sindhi,
    sinhala,
    slovak,
    slovenian,
    somali,
    spanish,
    sundanese,
    swahili,
    swedish,
    tagalog,
    tajik,
    tamil,
    tatar,
    telugu,
    thai,
    tibetan,
    turkish,
    turkmen,
    ukrainian,
    urdu,
    uzbek,
    vietnamese,
    welsh,
    wolof,
    yiddish,
    yoruba
};

namespace languages {
inline constexpr int count = 100;
// Every language, in catalogue order.
const std::array<LanguageOption, count>& all();
// The code sent to the transcription service and stored in the settings ("en", "haw").
QString code(LanguageOption language);
// Exact, case-sensitive match of a code; nothing for anything else.
std::optional<LanguageOption> fromCode(const QString& code);
// The flag, one space and the English name.
QString displayName(LanguageOption language);
QString englishName(LanguageOption language);
} // namespace languages

enum class TranscriptionModel : std::uint8_t { whisperTurbo, whisperV3 };

namespace transcriptionModels {
const std::array<TranscriptionModel, 2>& all();
QString identifier(TranscriptionModel model);
std::optional<TranscriptionModel> fromIdentifier(const QString& identifier);
QString label(TranscriptionModel model);
} // namespace transcriptionModels

enum class PostProcessingModel : std::uint8_t { gptOss120b, gptOss20b, llama33Versatile };

namespace postProcessingModels {
const std::array<PostProcessingModel, 3>& all();
QString identifier(PostProcessingModel model);
std::optional<PostProcessingModel> fromIdentifier(const QString& identifier);
QString label(PostProcessingModel model);
} // namespace postProcessingModels

} // namespace talvex
