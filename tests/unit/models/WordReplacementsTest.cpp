/*
 * Checks how word replacements are applied to a text and how the list is stored. Each row's text
 * goes through replacements::apply and the whole result is compared, so words, spaces and
 * punctuation that should stay are checked too. A second test takes a list to JSON and back, and
 * covers empty and wrongly shaped input.
 */
#include "models/WordReplacements.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

TEST(WordReplacements, WholeWordsInAnyCaseLongestFirstWrittenAsEntered) {
    struct Row {
        const char* name;
        QList<WordReplacement> entries;
        QString text;
        QString expected;
    };
    const QList<WordReplacement> kube{{"kubernetes", "Kubernetes"}};
    // A hyphen or full stop ends a word, an apostrophe between letters does not: net changes in
    // net-work, don stays in don't. With a to b and b to c, "a b" gives "b c" and not "c c". List
    // order does not matter where entries overlap: talvex comes before talvex voice, yet the
    // longer one is taken.
    const Row rows[] = {
        {"no entries change nothing", {}, "Deploy it to kubernetes.", "Deploy it to kubernetes."},
        {"any case, written as entered", kube, "KUBERNETES and Kubernetes and kubernetes",
         "Kubernetes and Kubernetes and Kubernetes"},
        {"punctuation around the word", kube, "(kubernetes), \"kubernetes\"; kubernetes!",
         "(Kubernetes), \"Kubernetes\"; Kubernetes!"},
        {"a from inside another word is left",
         {{"net", "NET"}},
         "network .net net-work subnet net",
         "network .NET NET-work subnet NET"},
        {"several entries, several matches",
         {{"teh", "the"}, {"recieve", "receive"}},
         "teh mail I recieve, teh end",
         "the mail I receive, the end"},
        {"overlapping entries: the longest wins",
         {{"new york", "NYC"}, {"new", "New"}, {"york", "York"}},
         "new york is new; york",
         "NYC is New; York"},
        {"entries sharing a start: the longest that fits",
         {{"talvex", "Talvex"}, {"talvex voice", "TalvexVoice"}},
         "talvex voice by talvex",
         "TalvexVoice by Talvex"},
        {"a replacement is not looked at again", {{"a", "b"}, {"b", "c"}}, "a b", "b c"},
        {"a from that ends in a full stop",
         {{"e.g.", "for example"}},
         "use e.g. this, or E.G. that",
         "use for example this, or for example that"},
        {"an apostrophe inside a word keeps it whole", {{"don", "Don"}}, "don't call don", "don't call Don"},
        {"a from with an apostrophe",
         {{"gonna", "going to"}, {"y'all", "you all"}},
         "Y'all gonna go",
         "you all going to go"},
        {"Cyrillic, any case",
         {{"сергей", "Сергей"}},
         "СЕРГЕЙ и сергей, Сергеевич",
         "Сергей и Сергей, Сергеевич"},
        {"Greek", {{"αθηνα", "Αθήνα"}}, "Πάμε στην ΑΘΗΝΑ.", "Πάμε στην Αθήνα."},
        {"letters with marks count as letters", {{"jose", "José"}}, "josé and jose", "josé and José"},
        {"Chinese has no spaces: matched where it appears", {{"东京", "Tokyo"}}, "我去东京了", "我去Tokyo了"},
        {"Japanese beside Latin", {{"ok", "OK"}}, "それはokです", "それはOKです"},
        {"digits are part of words", {{"v2", "version 2"}}, "v2 and v20", "version 2 and v20"},
        {"an emoji beside the word", {{"talvex", "Talvex"}}, "😀talvex😀", "😀Talvex😀"},
        {"an empty replacement removes the word", {{"um", ""}}, "um, so um yes", ", so  yes"},
        {"rows without a from are ignored", {{"  ", "x"}, {"", "y"}}, "a b", "a b"},
        {"from and to are trimmed", {{" teh ", " the "}}, "teh end", "the end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(replacements::apply(row.text, row.entries), row.expected);
    }
}

TEST(WordReplacements, StoredAsACompactJsonArray) {
    // The second entry holds a quote and a backslash, which JSON must escape, and a Greek letter,
    // which is kept as it is. Its to is z, backslash, n: three characters, not a line break.
    const QList<WordReplacement> entries{{"kubernetes", "Kubernetes"}, {"Ζ\"q", "z\\n"}};
    const QString json = replacements::toJson(entries);
    EXPECT_EQ(json,
              QStringLiteral(R"([{"from":"kubernetes","to":"Kubernetes"},{"from":"Ζ\"q","to":"z\\n"}])"));
    EXPECT_EQ(replacements::fromJson(json), entries);
    // No entries are stored as an empty string, not as [].
    EXPECT_EQ(replacements::toJson({}), QString());
    EXPECT_TRUE(replacements::fromJson(QString()).isEmpty());
    // Well-formed JSON with an object at the top level gives no entries, even though the object
    // looks like one.
    EXPECT_TRUE(replacements::fromJson(QStringLiteral(R"({"from":"a","to":"b"})")).isEmpty());
}

} // namespace
