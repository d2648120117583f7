#include "models/Catalogues.h"
#include "models/DictationError.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace talvex;

TEST(Languages, CatalogueOrderAndCodes) {
    const auto& all = languages::all();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front(), LanguageOption::afrikaans);
    EXPECT_EQ(all.back(), LanguageOption::yoruba);
    EXPECT_EQ(all[20], LanguageOption::english);

    QSet<QString> codes;
    for (auto language : all) {
        const QString code = languages::code(language);
        EXPECT_TRUE(code.size() == 2 || code == QLatin1String("haw")) << code.toStdString();
        EXPECT_EQ(code, code.toLower());
        codes.insert(code);
        EXPECT_EQ(languages::fromCode(code), language);
    }
    EXPECT_EQ(codes.size(), 100);
}

TEST(Languages, LookupIsExact) {
    struct Case {
        const char* code;
        std::optional<LanguageOption> expected;
    };
    const Case cases[] = {
        {"haw", LanguageOption::hawaiian},
        {"jw", LanguageOption::javanese},
        {"jv", std::nullopt},
        {"no", LanguageOption::norwegian},
        {"nn", LanguageOption::nynorsk},
        {"bo", LanguageOption::tibetan},
        {"EN", std::nullopt},
        {"en-US", std::nullopt},
        {" en", std::nullopt},
        {"en ", std::nullopt},
        {"", std::nullopt},
        {"cy", LanguageOption::welsh},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languages::fromCode(QString::fromLatin1(c.code)), c.expected) << c.code;
    }
}

TEST(Languages, DisplayNamesCarryFlags) {
    // U+1F1FA U+1F1F8 is the US flag.
    EXPECT_EQ(languages::displayName(LanguageOption::english),
              QString::fromUtf8("\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 English"));
    EXPECT_EQ(languages::displayName(LanguageOption::afrikaans),
              QString::fromUtf8("\xF0\x9F\x87\xBF\xF0\x9F\x87\xA6 Afrikaans")); // ZA
    EXPECT_TRUE(languages::displayName(LanguageOption::tibetan)
                    .startsWith(QString::fromUtf8("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3")));
    EXPECT_TRUE(
        languages::displayName(LanguageOption::haitianCreole).endsWith(QLatin1String(" Haitian Creole")));

    const QString welsh = languages::displayName(LanguageOption::welsh);
    const QList<uint> codePoints = welsh.toUcs4();
    const QList<uint> expected{0x1F3F4, 0xE0067, 0xE0062, 0xE0077, 0xE006C, 0xE0073, 0xE007F};
    ASSERT_GE(codePoints.size(), 8);
    EXPECT_EQ(codePoints.mid(0, 7), expected);
    EXPECT_EQ(welsh.mid(welsh.size() - 6), QLatin1String(" Welsh"));
}

TEST(Models, IdentifiersAndLabels) {
    EXPECT_EQ(transcriptionModels::identifier(TranscriptionModel::whisperTurbo), "whisper-large-v3-turbo");
    EXPECT_EQ(transcriptionModels::identifier(TranscriptionModel::whisperV3), "whisper-large-v3");
    EXPECT_EQ(transcriptionModels::label(TranscriptionModel::whisperTurbo), "Prefer Speed");
    EXPECT_EQ(transcriptionModels::label(TranscriptionModel::whisperV3), "Prefer Accuracy");
    EXPECT_EQ(transcriptionModels::fromIdentifier("whisper-large-v3 "), std::nullopt);
    EXPECT_EQ(transcriptionModels::fromIdentifier("whisper-large-v3"), TranscriptionModel::whisperV3);

    EXPECT_EQ(postProcessingModels::all()[0], PostProcessingModel::gptOss120b);
    EXPECT_EQ(postProcessingModels::identifier(PostProcessingModel::gptOss20b), "openai/gpt-oss-20b");
    EXPECT_EQ(postProcessingModels::identifier(PostProcessingModel::llama33Versatile),
              "llama-3.3-70b-versatile");
    EXPECT_EQ(postProcessingModels::label(PostProcessingModel::gptOss120b), "Prefer Accuracy");
    EXPECT_EQ(postProcessingModels::label(PostProcessingModel::gptOss20b), "Prefer Speed");
    EXPECT_EQ(postProcessingModels::label(PostProcessingModel::llama33Versatile), "Alternative (Llama)");
    EXPECT_EQ(postProcessingModels::fromIdentifier("openai/gpt-oss-120b"), PostProcessingModel::gptOss120b);
    EXPECT_EQ(postProcessingModels::fromIdentifier("OPENAI/gpt-oss-120b"), std::nullopt);
}

TEST(DictationErrors, Messages) {
    EXPECT_EQ(DictationError::invalidURL().message(), "Invalid API URL.");
    EXPECT_EQ(DictationError::invalidResponse().message(), "Invalid network response.");
    EXPECT_EQ(DictationError::invalidAPIKey().message(), "Invalid API key. Check Settings.");
    EXPECT_EQ(DictationError::audioFormatCreationFailed().message(), "Could not configure audio capture.");
    EXPECT_EQ(DictationError::serverError("rate limited").message(), "rate limited");
    EXPECT_EQ(DictationError::serverError("").message(), "");
    EXPECT_EQ(Error::platform("The request timed out.").message(), "The request timed out.");
    EXPECT_TRUE(Error(DictationError::invalidAPIKey()).is(DictationError::Kind::invalidAPIKey));
}
