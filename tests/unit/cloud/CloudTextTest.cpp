#include "CloudTestSupport.h"

#include "services/cloud/CloudText.h"

namespace talvex {
namespace {

const QString key = QStringLiteral("gsk_Se+cret/42");
const QString mask = QStringLiteral("•••");
const QString ellipsis = QStringLiteral("…");

QString repeated(const char* piece, qsizetype times) {
    return QString::fromUtf8(piece).repeated(times);
}

TEST(ReadableServerText, IsShortOneLineAndNeverShowsTheKey) {
    struct Row {
        const char* name;
        QString body;
        QString expected;
    };
    const Row rows[] = {
        {"short text unchanged", QStringLiteral(R"({"error":"bad file"})"),
         QStringLiteral(R"({"error":"bad file"})")},
        {"markup stays characters", QStringLiteral(R"(<a href="x">link</a>)"),
         QStringLiteral(R"(<a href="x">link</a>)")},
        {"white space collapsed and trimmed",
         QStringLiteral("\n  <h1>502</h1>\r\n\t<p>Bad   gateway</p>\n\n"),
         QStringLiteral("<h1>502</h1> <p>Bad gateway</p>")},
        {"control characters are gaps", QStringLiteral("a\x01\x7f b\u0085c"), QStringLiteral("a b c")},
        {"nothing but white space", QStringLiteral(" \n\t "), QString()},
        {"exactly the limit", repeated("x", cloudtext::readableLength),
         repeated("x", cloudtext::readableLength)},
        {"one past the limit", repeated("x", cloudtext::readableLength + 1),
         repeated("x", cloudtext::readableLength) + ellipsis},
        {"a space at the cut is dropped",
         repeated("x", cloudtext::readableLength - 1) + QStringLiteral(" yy"),
         repeated("x", cloudtext::readableLength - 1) + ellipsis},
        {"characters, not UTF-16 units, are counted; a pair is never split",
         repeated("x", cloudtext::readableLength - 1) + QStringLiteral("😀😀"),
         repeated("x", cloudtext::readableLength - 1) + QStringLiteral("😀") + ellipsis},
        {"megabytes of page", QStringLiteral("<html>\n") + repeated("<p>filler</p>\n", 500000),
         QStringLiteral("<html> ") + repeated("<p>filler</p> ", 20) + QStringLiteral("<p>filler</p>") +
             ellipsis},
        {"echoed key masked", QStringLiteral("Invalid key gsk_Se+cret/42, not gsk_Se+cret/42!"),
         QStringLiteral("Invalid key •••, not •••!")},
        {"echoed key percent-encoded masked", QStringLiteral("GET /models?key=gsk_Se%2Bcret%2F42 failed"),
         QStringLiteral("GET /models?key=••• failed")},
        // A server echoes the URL as it re-encoded it: hex digits of either case, "/" often left as it is.
        {"lower-case hex masked", QStringLiteral("GET /models?key=gsk_Se%2bcret%2f42 failed"),
         QStringLiteral("GET /models?key=••• failed")},
        {"partly encoded masked", QStringLiteral("GET /models?key=gsk_Se%2Bcret/42 failed"),
         QStringLiteral("GET /models?key=••• failed")},
        {"every byte encoded masked", QStringLiteral("key=%67%73%6B%5F%53%65%2B%63%72%65%74%2F%34%32."),
         QStringLiteral("key=•••.")},
        {"an escape of another byte is no part of the key", QStringLiteral("%67sk_Se+cret/4%33 %zz%"),
         QStringLiteral("%67sk_Se+cret/4%33 %zz%")},
        // A JSON text may carry half a pair as an escape ("\ud83d"): shown as a display would show it.
        {"half a surrogate pair is the replacement character",
         QString(QChar(0xDC00)) + QStringLiteral("a") + QChar(0xD83D) + QStringLiteral(" b") + QChar(0xD83D),
         QStringLiteral("\uFFFDa\uFFFD b\uFFFD")},
        {"key across the cut masked, not half shown", repeated("x", cloudtext::readableLength - 5) + key,
         repeated("x", cloudtext::readableLength - 5) + mask},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cloudtext::readableServerText(row.body, key), row.expected);
    }
}

TEST(ReadableServerText, KeyIsMatchedTrimmedAndAnEmptyKeyMasksNothing) {
    EXPECT_EQ(cloudtext::readableServerText(QStringLiteral("key gsk_1 refused"), QStringLiteral(" gsk_1\n")),
              QStringLiteral("key ••• refused"));
    EXPECT_EQ(cloudtext::readableServerText(QStringLiteral("no key given"), QStringLiteral("  ")),
              QStringLiteral("no key given"));
}

TEST(ServerError, UsesTheFallbackWhenTheBodyHasNothingReadable) {
    struct Row {
        const char* name;
        QByteArray body;
        QString expected;
    };
    const Row rows[] = {
        {"readable body", "  rate\n limited ", QStringLiteral("rate limited")},
        {"empty", "", QStringLiteral("Failed.")},
        {"only white space", " \r\n ", QStringLiteral("Failed.")},
        {"not UTF-8", "caf\xe9", QStringLiteral("Failed.")},
        {"only the key", " gsk_Se+cret/42 ", mask},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cloudtext::serverError(row.body, key, QStringLiteral("Failed.")),
                  DictationError::serverError(row.expected));
    }
}

} // namespace
} // namespace talvex
