/*
 * Replaces listed phrases in a text and converts the list to and from JSON. The scan tries entries
 * longest first at each position and accepts one only when the case-folded characters match and
 * neither edge cuts through a word. The edge tests read the original text, never the output built
 * so far, so one replacement cannot affect whether the next one matches. Entries are trimmed both
 * when read from JSON and again before scanning, so callers may pass a raw list.
 */
#include "models/WordReplacements.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace talvex::replacements {

namespace {

// Neighbours in these scripts never count as a continuing word, so "cat" matches directly after a
// Han character. Scripts not listed, Hangul among them, need a word boundary.
bool isUnspacedScript(QChar::Script script) {
    switch (script) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
    case QChar::Script_Tibetan:
        return true;
    default:
        return false;
    }
}

// The code point at `i` (a surrogate pair read whole), and where the one before it starts.
char32_t codePointAt(const QString& text, qsizetype i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    return c.unicode();
}

// Needs i >= 1, since it reads the unit at i - 1. An unpaired surrogate comes back as its own
// value.
char32_t codePointBefore(const QString& text, qsizetype i) {
    const QChar c = text.at(i - 1);
    if (c.isLowSurrogate() && i >= 2 && text.at(i - 2).isHighSurrogate()) {
        return QChar::surrogateToUcs4(text.at(i - 2), c);
    }
    return c.unicode();
}

// Marks count so that a combining accent stays part of the word its letter belongs to.
bool isWordCharacter(char32_t c) {
    return QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == U'_';
}

bool isApostrophe(char32_t c) {
    return c == U'\'' || c == U'\u2019';
}

// Whether the text has a word character just before `at` (an apostrophe with a letter on either side
// counts as one).
bool wordContinuesBefore(const QString& text, qsizetype at) {
    if (at == 0) {
        return false;
    }
    const char32_t before = codePointBefore(text, at);
    if (isApostrophe(before)) {
        // With "t" tried at 4 in "don't", the apostrophe at 3 has n before it and t after it, so
        // the word continues and the match is refused.
        return at >= 2 && QChar::isLetter(codePointBefore(text, at - 1)) && at < text.size() &&
               QChar::isLetter(codePointAt(text, at));
    }
    return isWordCharacter(before) && !isUnspacedScript(QChar::script(before));
}

bool wordContinuesAfter(const QString& text, qsizetype at) {
    if (at >= text.size()) {
        return false;
    }
    const char32_t after = codePointAt(text, at);
    if (isApostrophe(after)) {
        return at + 1 < text.size() && QChar::isLetter(codePointAt(text, at + 1)) && at > 0 &&
               QChar::isLetter(codePointBefore(text, at));
    }
    return isWordCharacter(after) && !isUnspacedScript(QChar::script(after));
}

bool edgeIsWord(char32_t c) {
    return isWordCharacter(c) && !isUnspacedScript(QChar::script(c));
}

} // namespace

QList<WordReplacement> normalised(const QList<WordReplacement>& entries) {
    QList<WordReplacement> kept;
    for (const WordReplacement& entry : entries) {
        const QString from = entry.from.trimmed();
        if (!from.isEmpty()) {
            kept.append({from, entry.to.trimmed()});
        }
    }
    return kept;
}

QString apply(const QString& text, const QList<WordReplacement>& entries) {
    // Dropping empty entries is essential here: a "from" of length 0 would match everywhere and
    // never advance the scan.
    QList<WordReplacement> byLength = normalised(entries);
    if (byLength.isEmpty() || text.isEmpty()) {
        return text;
    }
    // Being stable, the sort lets the earlier of two entries with equally long "from" win.
    std::stable_sort(
        byLength.begin(), byLength.end(),
        [](const WordReplacement& a, const WordReplacement& b) { return a.from.size() > b.from.size(); });
    // Folded once: each character's case folding, so "Straße" and "STRASSE" compare as their letters do.
    QString folded = text.toCaseFolded();
    if (folded.size() != text.size()) {
        // A folding that changes the length (rare: "ß" folds to itself in Qt, some ligatures do not) would
        // shift the positions; fall back to comparing character by character.
        folded.clear();
    }
    QList<QString> foldedFrom;
    for (const WordReplacement& entry : byLength) {
        foldedFrom.append(entry.from.toCaseFolded());
    }

    QString out;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < text.size();) {
        bool matched = false;
        for (qsizetype e = 0; e < byLength.size(); ++e) {
            const QString& from = byLength[e].from;
            const qsizetype n = from.size();
            if (i + n > text.size()) {
                // A shorter entry later in the list may still fit in what is left.
                continue;
            }
            const bool equal = folded.isEmpty()
                                   ? QStringView(text).mid(i, n).compare(from, Qt::CaseInsensitive) == 0
                                   : QStringView(folded).mid(i, n) == foldedFrom[e];
            if (!equal) {
                continue;
            }
            // An edge is tested only if the entry itself has a word character there: "cat" is
            // refused inside "concat", while "c++" matches in "c++11" because it ends in a plus
            // sign.
            if (edgeIsWord(codePointAt(from, 0)) && wordContinuesBefore(text, i)) {
                continue;
            }
            if (edgeIsWord(codePointBefore(from, n)) && wordContinuesAfter(text, i + n)) {
                continue;
            }
            // For "a cat sat" with cat to dog, this adds "a " and then "dog", and copied moves
            // from 0 to 5; the tail " sat" is added after the loop.
            out += QStringView(text).mid(copied, i - copied);
            out += byLength[e].to;
            i += n;
            copied = i;
            matched = true;
            break;
        }
        if (!matched) {
            i += text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        }
    }
    // A match moves copied to at least 1, so 0 means nothing was replaced.
    if (copied == 0) {
        return text;
    }
    out += QStringView(text).mid(copied);
    return out;
}

QString toJson(const QList<WordReplacement>& entries) {
    if (entries.isEmpty()) {
        return {};
    }
    QJsonArray array;
    for (const WordReplacement& entry : entries) {
        array.append(QJsonObject{{QStringLiteral("from"), entry.from}, {QStringLiteral("to"), entry.to}});
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<WordReplacement> fromJson(const QString& text) {
    QList<WordReplacement> entries;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    for (const QJsonValue& value : document.array()) {
        const QJsonObject object = value.toObject();
        const QJsonValue from = object.value(QLatin1StringView("from"));
        const QJsonValue to = object.value(QLatin1StringView("to"));
        // A missing "to" is accepted and becomes empty, which deletes the phrase; a "to" of
        // another type, such as a number or null, drops the entry.
        if (from.isString() && !from.toString().trimmed().isEmpty() && (to.isString() || to.isUndefined())) {
            entries.append({from.toString().trimmed(), to.toString().trimmed()});
        }
    }
    return entries;
}

} // namespace talvex::replacements
