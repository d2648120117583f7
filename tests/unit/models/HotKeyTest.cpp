#include "models/HotKey.h"

#include <gtest/gtest.h>

using namespace talvex;

TEST(KeyCodeMapNames, TableAndFallback) {
    const std::pair<std::uint32_t, const char*> named[] = {
        {0, "A"},  {1, "S"},  {9, "V"},  {11, "B"}, {18, "1"}, {22, "6"}, {23, "5"}, {24, "="}, {27, "-"},
        {30, "]"}, {33, "["}, {39, "'"}, {41, ";"}, {43, ","}, {44, "/"}, {47, "."}, {50, "`"}, {46, "M"},
    };
    for (const auto& [code, name] : named) {
        EXPECT_EQ(KeyCodeMap::displayName(code), QString::fromLatin1(name)) << code;
    }
    for (std::uint32_t code : {10u, 36u, 48u, 49u, 51u, 53u, 63u, 4294967295u}) {
        EXPECT_EQ(KeyCodeMap::displayName(code), QStringLiteral("Key") + QString::number(code));
    }
    int named1Char = 0;
    for (std::uint32_t code = 0; code < 200; ++code) {
        named1Char += KeyCodeMap::displayName(code).size() == 1;
    }
    EXPECT_EQ(named1Char, 47);
}

TEST(KeyCodeMapModifiers, FlagsToCarbon) {
    using namespace eventflags;
    EXPECT_EQ(KeyCodeMap::carbonModifiers(command | capsLock | secondaryFn), 0x100u);
    EXPECT_EQ(KeyCodeMap::carbonModifiers(shift), 0x200u);
    EXPECT_EQ(KeyCodeMap::carbonModifiers(option), 0x800u);
    EXPECT_EQ(KeyCodeMap::carbonModifiers(control), 0x1000u);
    EXPECT_EQ(KeyCodeMap::carbonModifiers(command | shift | option | control | numericPad), 0x1B00u);
    EXPECT_EQ(KeyCodeMap::carbonModifiers(0), 0u);
}

TEST(HotKeyDisplay, KeyCapNames) {
    struct Case {
        HotKey key;
        const char* expected;
    };
    const Case cases[] = {
        {HotKey::fnKey(), "fn"},
        {HotKey::controlSuper(), "Ctrl+Super"},
        {{0, 0x1B00, false, true}, "Ctrl+Alt+Shift+Super"},
        {{49, 0x1800, false, false}, "Ctrl+Alt+Space"},
        {{53, 0x200, false, false}, "Shift+Escape"},
        {{40, 0x100, false, false}, "Super+K"},
        {{63, 0x1B00, true, false}, "fn"},
        {{0, 0x300, false, false}, "Shift+Super+A"},
        {{40, 0x1B00, false, false}, "Ctrl+Alt+Shift+Super+K"},
        {{0, 0x1800, false, true}, "Ctrl+Alt"},
        {{42, 0x100, false, false}, "Super+\\"},
        {{50, 0x1000, false, false}, "Ctrl+`"},
        {{10, 0x800, false, false}, "Alt+Key10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.key.keyCapNames(), QString::fromUtf8(c.expected)) << c.expected;
    }
}

TEST(HotKeyJson, RoundTripAndForms) {
    for (const HotKey& key :
         {HotKey{63, 0, true, false}, HotKey{0, 0x1800, false, true}, HotKey{49, 0x800, false, false},
          HotKey{4294967295u, 4294967295u, false, false}}) {
        const QByteArray json = key.toJson();
        EXPECT_FALSE(json.contains(' ')) << json.toStdString();
        EXPECT_EQ(HotKey::fromJson(json), key) << json.toStdString();
    }

    struct Case {
        const char* json;
        std::optional<HotKey> expected;
    };
    const Case cases[] = {
        {R"({"keyCode":49,"modifiers":256})", HotKey{49, 0x100, false, false}},
        {R"({"modifiers":256,"keyCode":49,"isFnKey":null,"isModifierOnly":null,"extra":[1]})",
         HotKey{49, 0x100, false, false}},
        {R"({"keyCode":0,"modifiers":6144,"isModifierOnly":true})", HotKey{0, 0x1800, false, true}},
        {R"({"keyCode":49.0,"modifiers":256})", HotKey{49, 0x100, false, false}},
        {R"({"keyCode":49})", std::nullopt},
        {R"({"keyCode":49.5,"modifiers":256})", std::nullopt},
        {R"({"keyCode":-1,"modifiers":256})", std::nullopt},
        {R"({"keyCode":4294967296,"modifiers":256})", std::nullopt},
        {R"({"keyCode":1e300,"modifiers":256})", std::nullopt},
        {R"({"keyCode":"49","modifiers":256})", std::nullopt},
        {R"({"keyCode":49,"modifiers":256,"isFnKey":"yes"})", std::nullopt},
        {R"([49,256])", std::nullopt},
        {R"(not json)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HotKey::fromJson(QByteArray(c.json)), c.expected) << c.json;
    }
}
