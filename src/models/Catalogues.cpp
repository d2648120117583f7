/*
 * Turns the language and model enums into the strings the program works with, and turns codes and
 * identifiers back into enum values. Languages come from one constant table whose row number
 * equals the enum value, so a lookup by language indexes straight into it, while a lookup by code
 * uses a hash built from the same rows on first use. The two model enums have no table: a switch
 * gives each identifier, and the reverse lookup tries the listed models until one yields the same
 * string. Text that matches nothing comes back as an empty optional, not as a default choice.
 */
#include "models/Catalogues.h"

#include <QHash>

namespace talvex {

namespace {

// The strings are plain ASCII literals, which is why the readers below can use fromLatin1. A
// two-letter region must be upper-case A to Z, because flagOf does arithmetic on its letters.
struct LanguageRow {
    LanguageOption language;
    const char* code;
    const char* region; // two letters, or "WALES" for the subdivision flag
    const char* englishName;
};

// Rows must stand in the order of the LanguageOption enumerators, since rowOf uses the enum value
// as the index. Regions may repeat (Hindi and Tamil are both "IN"), but each code must be unique
// for fromCode to find its language.
constexpr LanguageRow languageRows[] = {
    {LanguageOption::afrikaans, "af", "ZA", "Afrikaans"},
    {LanguageOption::albanian, "sq", "AL", "Albanian"},
    {LanguageOption::amharic, "am", "ET", "Amharic"},
    {LanguageOption::arabic, "ar", "SA", "Arabic"},
    {LanguageOption::armenian, "hy", "AM", "Armenian"},
    {LanguageOption::assamese, "as", "IN", "Assamese"},
    {LanguageOption::azerbaijani, "az", "AZ", "Azerbaijani"},
    {LanguageOption::bashkir, "ba", "RU", "Bashkir"},
    {LanguageOption::basque, "eu", "ES", "Basque"},
    {LanguageOption::belarusian, "be", "BY", "Belarusian"},
    {LanguageOption::bengali, "bn", "BD", "Bengali"},
    {LanguageOption::bosnian, "bs", "BA", "Bosnian"},
    {LanguageOption::breton, "br", "FR", "Breton"},
    {LanguageOption::bulgarian, "bg", "BG", "Bulgarian"},
    {LanguageOption::catalan, "ca", "ES", "Catalan"},
    {LanguageOption::chinese, "zh", "CN", "Chinese"},
    {LanguageOption::croatian, "hr", "HR", "Croatian"},
    {LanguageOption::czech, "cs", "CZ", "Czech"},
    {LanguageOption::danish, "da", "DK", "Danish"},
    {LanguageOption::dutch, "nl", "NL", "Dutch"},
    {LanguageOption::english, "en", "US", "English"},
    {LanguageOption::estonian, "et", "EE", "Estonian"},
    {LanguageOption::faroese, "fo", "FO", "Faroese"},
    {LanguageOption::finnish, "fi", "FI", "Finnish"},
    {LanguageOption::french, "fr", "FR", "French"},
    {LanguageOption::galician, "gl", "ES", "Galician"},
    {LanguageOption::georgian, "ka", "GE", "Georgian"},
    {LanguageOption::german, "de", "DE", "German"},
    {LanguageOption::greek, "el", "GR", "Greek"},
    {LanguageOption::gujarati, "gu", "IN", "Gujarati"},
    {LanguageOption::haitianCreole, "ht", "HT", "Haitian Creole"},
    {LanguageOption::hausa, "ha", "NG", "Hausa"},
    {LanguageOption::hawaiian, "haw", "US", "Hawaiian"},
    {LanguageOption::hebrew, "he", "IL", "Hebrew"},
    {LanguageOption::hindi, "hi", "IN", "Hindi"},
    {LanguageOption::hungarian, "hu", "HU", "Hungarian"},
    {LanguageOption::icelandic, "is", "IS", "Icelandic"},
    {LanguageOption::indonesian, "id", "ID", "Indonesian"},
    {LanguageOption::italian, "it", "IT", "Italian"},
    {LanguageOption::japanese, "ja", "JP", "Japanese"},
    {LanguageOption::javanese, "jw", "ID", "Javanese"},
    {LanguageOption::kannada, "kn", "IN", "Kannada"},
    {LanguageOption::kazakh, "kk", "KZ", "Kazakh"},
    {LanguageOption::khmer, "km", "KH", "Khmer"},
    {LanguageOption::korean, "ko", "KR", "Korean"},
    {LanguageOption::lao, "lo", "LA", "Lao"},
    {LanguageOption::latin, "la", "VA", "Latin"},
    {LanguageOption::latvian, "lv", "LV", "Latvian"},
    {LanguageOption::lingala, "ln", "CD", "Lingala"},
    {LanguageOption::lithuanian, "lt", "LT", "Lithuanian"},
    {LanguageOption::luxembourgish, "lb", "LU", "Luxembourgish"},
    {LanguageOption::macedonian, "mk", "MK", "Macedonian"},
    {LanguageOption::malagasy, "mg", "MG", "Malagasy"},
    {LanguageOption::malay, "ms", "MY", "Malay"},
    {LanguageOption::malayalam, "ml", "IN", "Malayalam"},
    {LanguageOption::maltese, "mt", "MT", "Maltese"},
    {LanguageOption::maori, "mi", "NZ", "Maori"},
    {LanguageOption::marathi, "mr", "IN", "Marathi"},
    {LanguageOption::mongolian, "mn", "MN", "Mongolian"},
    {LanguageOption::myanmar, "my", "MM", "Myanmar"},
    {LanguageOption::nepali, "ne", "NP", "Nepali"},
    {LanguageOption::norwegian, "no", "NO", "Norwegian"},
    {LanguageOption::nynorsk, "nn", "NO", "Nynorsk"},
    {LanguageOption::occitan, "oc", "FR", "Occitan"},
    {LanguageOption::pashto, "ps", "AF", "Pashto"},
    {LanguageOption::persian, "fa", "IR", "Persian"},
    {LanguageOption::polish, "pl", "PL", "Polish"},
    {LanguageOption::portuguese, "pt", "PT", "Portuguese"},
    {LanguageOption::punjabi, "pa", "IN", "Punjabi"},
    {LanguageOption::romanian, "ro", "RO", "Romanian"},
    {LanguageOption::russian, "ru", "RU", "Russian"},
    {LanguageOption::sanskrit, "sa", "IN", "Sanskrit"},
    {LanguageOption::serbian, "sr", "RS", "Serbian"},
    {LanguageOption::shona, "sn", "ZW", "Shona"},
    {LanguageOption::sindhi, "sd", "PK", "Sindhi"},
    {LanguageOption::sinhala, "si", "LK", "Sinhala"},
    {LanguageOption::slovak, "sk", "SK", "Slovak"},
    {LanguageOption::slovenian, "sl", "SI", "Slovenian"},
    {LanguageOption::somali, "so", "SO", "Somali"},
    {LanguageOption::spanish, "es", "ES", "Spanish"},
    {LanguageOption::sundanese, "su", "ID", "Sundanese"},
    {LanguageOption::swahili, "sw", "KE", "Swahili"},
    {LanguageOption::swedish, "sv", "SE", "Swedish"},
    {LanguageOption::tagalog, "tl", "PH", "Tagalog"},
    {LanguageOption::tajik, "tg", "TJ", "Tajik"},
    {LanguageOption::tamil, "ta", "IN", "Tamil"},
    {LanguageOption::tatar, "tt", "RU", "Tatar"},
    {LanguageOption::telugu, "te", "IN", "Telugu"},
    {LanguageOption::thai, "th", "TH", "Thai"},
    {LanguageOption::tibetan, "bo", "CN", "Tibetan"},
    {LanguageOption::turkish, "tr", "TR", "Turkish"},
    {LanguageOption::turkmen, "tk", "TM", "Turkmen"},
    {LanguageOption::ukrainian, "uk", "UA", "Ukrainian"},
    {LanguageOption::urdu, "ur", "PK", "Urdu"},
    {LanguageOption::uzbek, "uz", "UZ", "Uzbek"},
    {LanguageOption::vietnamese, "vi", "VN", "Vietnamese"},
    {LanguageOption::welsh, "cy", "WALES", "Welsh"},
    {LanguageOption::wolof, "wo", "SN", "Wolof"},
    {LanguageOption::yiddish, "yi", "IL", "Yiddish"},
    {LanguageOption::yoruba, "yo", "NG", "Yoruba"},
};
// Stops the build when a row is added or dropped without changing the count. It compares the
// number of rows only, so two swapped rows still compile and would give each other's code, flag
// and name.
static_assert(std::size(languageRows) == languages::count);

// For example, albanian has the value 1 and gets the second row. There is no range check, so the
// argument must be a real enumerator; a larger number cast to the enum would read past the table.
const LanguageRow& rowOf(LanguageOption language) {
    return languageRows[static_cast<int>(language)];
}

QString flagOf(const char* region) {
    if (QLatin1String(region) == QLatin1String("WALES")) {
        // Black flag, the tag letters "gbwls", cancel tag.
        const char32_t wales[] = {0x1F3F4, 0xE0067, 0xE0062, 0xE0077, 0xE006C, 0xE0073, 0xE007F};
        // The length is passed because the array has no terminating zero for fromUcs4 to stop at.
        return QString::fromUcs4(wales, 7);
    }
    // 0x1F1E6 is the regional indicator for A, and the other letters follow in order. "FR" gives
    // 0x1F1E6 + 5 = 0x1F1EB and 0x1F1E6 + 17 = 0x1F1F7, a pair that fonts draw as one flag.
    const char32_t indicators[] = {char32_t(0x1F1E6 + (region[0] - 'A')),
                                   char32_t(0x1F1E6 + (region[1] - 'A'))};
    return QString::fromUcs4(indicators, 2);
}

} // namespace

namespace languages {

// The list is filled on the first call and lives until the program ends, so callers may keep the
// reference. Copying the values out of the table keeps both in one order.
const std::array<LanguageOption, count>& all() {
    static const std::array<LanguageOption, count> list = [] {
        std::array<LanguageOption, count> result{};
        for (int i = 0; i < count; ++i) {
            result[i] = languageRows[i].language;
        }
        return result;
    }();
    return list;
}

QString code(LanguageOption language) {
    return QString::fromLatin1(rowOf(language).code);
}

// The hash is built once, on the first call, and only read afterwards.
std::optional<LanguageOption> fromCode(const QString& code) {
    static const QHash<QString, LanguageOption> byCode = [] {
        QHash<QString, LanguageOption> map;
        for (const auto& row : languageRows) {
            // insert replaces an existing entry, so if two rows shared a code only the later
            // language could be found.
            map.insert(QString::fromLatin1(row.code), row.language);
        }
        return map;
    }();
    const auto it = byCode.constFind(code);
    // A missing code has to be told apart here: the hash's value() would return a default
    // LanguageOption, which is afrikaans, the enumerator with value 0.
    if (it == byCode.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

QString englishName(LanguageOption language) {
    return QString::fromLatin1(rowOf(language).englishName);
}

// The flag comes first, so French is four UTF-16 units of flag, the space and six letters, eleven
// units in all. Sorting or searching by name needs englishName instead.
QString displayName(LanguageOption language) {
    const auto& row = rowOf(language);
    return flagOf(row.region) + QLatin1Char(' ') + QString::fromLatin1(row.englishName);
}

} // namespace languages

namespace transcriptionModels {

// fromIdentifier searches this list, so a new model must be added here as well as to the switch in
// identifier, or its stored identifier will not be recognised.
const std::array<TranscriptionModel, 2>& all() {
    static const std::array<TranscriptionModel, 2> list{TranscriptionModel::whisperTurbo,
                                                        TranscriptionModel::whisperV3};
    return list;
}

QString identifier(TranscriptionModel model) {
    switch (model) {
    case TranscriptionModel::whisperTurbo:
        return QStringLiteral("whisper-large-v3-turbo");
    case TranscriptionModel::whisperV3:
        return QStringLiteral("whisper-large-v3");
    }
    // Reached only by a value outside the enum, which gets an empty string.
    return {};
}

std::optional<TranscriptionModel> fromIdentifier(const QString& identifier) {
    for (auto model : all()) {
        // The namespace is spelled out because the parameter named identifier hides the function.
        // The comparison is exact and case-sensitive.
        if (transcriptionModels::identifier(model) == identifier) {
            return model;
        }
    }
    return std::nullopt;
}

// Anything but whisperTurbo counts as the accurate choice, so a third model would need its own
// case here.
QString label(TranscriptionModel model) {
    return model == TranscriptionModel::whisperTurbo ? QStringLiteral("Prefer Speed")
                                                     : QStringLiteral("Prefer Accuracy");
}

} // namespace transcriptionModels

namespace postProcessingModels {

// The accurate model leads this list, whereas the transcription list starts with the fast one;
// code that takes the first entry gets a different kind of default from each.
const std::array<PostProcessingModel, 3>& all() {
    static const std::array<PostProcessingModel, 3> list{PostProcessingModel::gptOss120b,
                                                         PostProcessingModel::gptOss20b,
                                                         PostProcessingModel::llama33Versatile};
    return list;
}

// The "openai/" prefix is part of the first two identifiers, and fromIdentifier compares the whole
// string, so "gpt-oss-20b" alone matches nothing.
QString identifier(PostProcessingModel model) {
    switch (model) {
    case PostProcessingModel::gptOss120b:
        return QStringLiteral("openai/gpt-oss-120b");
    case PostProcessingModel::gptOss20b:
        return QStringLiteral("openai/gpt-oss-20b");
    case PostProcessingModel::llama33Versatile:
        return QStringLiteral("llama-3.3-70b-versatile");
    }
    return {};
}

std::optional<PostProcessingModel> fromIdentifier(const QString& identifier) {
    for (auto model : all()) {
        if (postProcessingModels::identifier(model) == identifier) {
            return model;
        }
    }
    return std::nullopt;
}

// Two of these labels also appear among the transcription models, so a label alone does not
// identify a model.
QString label(PostProcessingModel model) {
    switch (model) {
    case PostProcessingModel::gptOss120b:
        return QStringLiteral("Prefer Accuracy");
    case PostProcessingModel::gptOss20b:
        return QStringLiteral("Prefer Speed");
    case PostProcessingModel::llama33Versatile:
        return QStringLiteral("Alternative (Llama)");
    }
    return {};
}

} // namespace postProcessingModels

} // namespace talvex
