#include "models/CloudOptions.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

const QString refusedScheme =
    QStringLiteral("The server address must start with https:// (or http:// for a server on this computer).");
const QString refusedHttp = QStringLiteral(
    "Use https:// for a server on another computer: over http:// the API key and the recordings would "
    "cross the network unencrypted (http:// is fine for localhost).");
const QString refusedCredentials =
    QStringLiteral("The server address cannot hold a user name or password: the API key is sent instead.");
const QString refusedQuery = QStringLiteral("The server address cannot have a query (?) or a fragment (#).");
const QString refusedInvalid =
    QStringLiteral("The server address is not a valid URL, e.g. https://example.com/v1.");
const QString refusedNoHost = QStringLiteral("The server address has no host name.");

TEST(OwnServerBaseUrl, AcceptsOrSaysWhyNot) {
    struct Row {
        const char* typed;
        const char* used; // the base the requests go to; null when refused
        QString refusal;  // the message when refused
    };
    const Row rows[] = {
        {"", "", {}},     // the built-in hosts
        {"  \t", "", {}}, // white space alone is nothing typed
        {"https://api.example.com/openai/v1", "https://api.example.com/openai/v1", {}},
        {" https://api.example.com/v1/ ", "https://api.example.com/v1", {}},
        {"https://api.example.com/v1///", "https://api.example.com/v1", {}},
        {"https://api.example.com", "https://api.example.com", {}},
        {"https://api.example.com/", "https://api.example.com", {}},
        {"HTTPS://API.Example.COM:8443/v1", "https://api.example.com:8443/v1", {}},
        {"https://bücher.example/v1", "https://xn--bcher-kva.example/v1", {}},
        // Loopback over plain http, in every spelling of it.
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", {}},
        {"http://127.1:8080/v1/", "http://127.0.0.1:8080/v1", {}},
        {"http://127.255.3.4/v1", "http://127.255.3.4/v1", {}},
        {"http://2130706433/v1", "http://127.0.0.1/v1", {}},
        {"http://localhost:11434/v1", "http://localhost:11434/v1", {}},
        {"http://LOCALHOST/v1", "http://localhost/v1", {}},
        {"http://[::1]:8000/v1", "http://[::1]:8000/v1", {}},
        {"http://[0:0:0:0:0:0:0:1]/v1", "http://[::1]/v1", {}},
        // Plain http anywhere else carries the key and the recording in clear.
        {"http://api.example.com/v1", nullptr, refusedHttp},
        {"http://192.168.1.20:8080/v1", nullptr, refusedHttp},
        {"http://128.0.0.1/v1", nullptr, refusedHttp},
        {"http://127.0.0.1.example.com/v1", nullptr, refusedHttp},
        {"http://localhost.example.com/v1", nullptr, refusedHttp},
        {"http://[::ffff:127.0.0.1]/v1", nullptr, refusedHttp},
        {"http://[::2]/v1", nullptr, refusedHttp},
        {"ftp://example.com/v1", nullptr, refusedScheme},
        {"file:///tmp/v1", nullptr, refusedScheme},
        {"api.example.com/v1", nullptr, refusedScheme},
        {"https://user:secret@api.example.com/v1", nullptr, refusedCredentials},
        {"https://token@api.example.com/v1", nullptr, refusedCredentials},
        {"https://@api.example.com/v1", nullptr, refusedCredentials},
        {"https://api.example.com/v1?key=1", nullptr, refusedQuery},
        {"https://api.example.com/v1?", nullptr, refusedQuery},
        {"https://api.example.com/v1#models", nullptr, refusedQuery},
        {"https://api example.com/v1", nullptr, refusedInvalid},
        {"https://api.example.com:99999/v1", nullptr, refusedInvalid},
        {"https:///v1", nullptr, refusedNoHost},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        const Result<QString> checked = ownserver::checkedBaseUrl(QString::fromUtf8(row.typed));
        if (row.used) {
            ASSERT_TRUE(checked.ok()) << checked.error().message().toStdString();
            EXPECT_EQ(checked.value().toStdString(), row.used);
        } else {
            ASSERT_FALSE(checked.ok()) << checked.value().toStdString();
            EXPECT_EQ(checked.error().message().toStdString(), row.refusal.toStdString());
        }
    }
}

TEST(Vocabulary, IsTrimmedAndCutOnlyBetweenWholeCharacters) {
    const qsizetype max = vocabulary::maximumLength;
    const QString a(max - 1, QLatin1Char('a'));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    const QString accented = QStringLiteral("e") + QChar(0x0301); // é as a letter and its accent
    struct Row {
        const char* name;
        QString typed;
        QString stored;
    };
    const Row rows[] = {
        {"empty", QString(), QString()},
        {"white space only", QStringLiteral(" \n\t "), QString()},
        {"trimmed at both ends", QStringLiteral("  Talvex, Groq,\nKubernetes \n"),
         QStringLiteral("Talvex, Groq,\nKubernetes")},
        {"exactly the bound", a + QLatin1Char('b'), a + QLatin1Char('b')},
        {"over the bound", a + QStringLiteral("bc"), a + QLatin1Char('b')},
        {"surrogate pair across the bound", a + emoji, a},
        {"surrogate pair inside the bound", QString(max - 2, QLatin1Char('a')) + emoji + QLatin1Char('z'),
         QString(max - 2, QLatin1Char('a')) + emoji},
        {"accent across the bound", a + accented, a},
        {"white space before the cut", QString(max - 3, QLatin1Char('a')) + QStringLiteral("   xyz"),
         QString(max - 3, QLatin1Char('a'))},
        {"white space around a long text", QStringLiteral("   ") + a + QStringLiteral("b   "),
         a + QLatin1Char('b')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString stored = vocabulary::normalised(row.typed);
        EXPECT_EQ(stored, row.stored);
        EXPECT_LE(stored.size(), max);
        // Nothing half of a character: the text survives UTF-8 unchanged.
        EXPECT_EQ(QString::fromUtf8(stored.toUtf8()), stored);
    }
    // While typing, only the bound applies: spaces stay.
    EXPECT_EQ(vocabulary::bounded(QStringLiteral("Talvex ")), QStringLiteral("Talvex "));
    EXPECT_EQ(vocabulary::bounded(a + emoji), a);
}

} // namespace
