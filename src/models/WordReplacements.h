#pragma once

#include <QList>
#include <QString>

namespace talvex {

// A fixed correction of the final text: every whole-word appearance of `from`, in any case, becomes `to`
// exactly as entered.
struct WordReplacement {
    QString from;
    QString to;
    bool operator==(const WordReplacement&) const = default;
};

namespace replacements {

// Applies the entries to the text, left to right, each stretch replaced at most once (a replacement's text
// is not looked at again). Where several entries match at one place, the longest "from" wins.
//
// Whole words: a "from" that begins (ends) with a letter, digit or mark matches only where the text has
// none of these just before (after) it; an apostrophe between two letters is part of the word ("don't").
// Scripts written without spaces between words (Chinese, Japanese, Thai and their neighbours) have no word
// boundaries to look for: there a "from" matches wherever it appears. Case-insensitive by Unicode case
// folding of each character. Entries with an empty "from" (after trimming) are ignored.
QString apply(const QString& text, const QList<WordReplacement>& entries);

// The stored form: a compact JSON array of {"from": …, "to": …} objects, in the order given; "" for no
// entries. Reading skips what is not such an object or has an empty "from"; unreadable text is no entries.
QString toJson(const QList<WordReplacement>& entries);
QList<WordReplacement> fromJson(const QString& text);

// The entries as they are kept: "from" and "to" trimmed, rows with an empty "from" left out.
QList<WordReplacement> normalised(const QList<WordReplacement>& entries);

} // namespace replacements

} // namespace talvex
