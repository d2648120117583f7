#pragma once

// The last few dictations' texts, so that one that landed in the wrong window (or nowhere) can still be
// copied. Memory only: nothing here is ever written to a file, logged or sent, and it ends with the
// program. Main thread only.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

namespace talvex {

struct DictationHistoryEntry {
    // The final text, as it was inserted or would have been.
    QString text;
    QDateTime time;
    // The application the text was meant for, as the program names it ("Unknown App" when it could not
    // tell).
    QString application;
    // False when no way of insertion delivered the text.
    bool inserted = true;

    friend bool operator==(const DictationHistoryEntry&, const DictationHistoryEntry&) = default;
};

class DictationHistory : public QObject {
    Q_OBJECT
public:
    static constexpr int capacity = 20;

    explicit DictationHistory(QObject* parent = nullptr);
    ~DictationHistory() override;

    // Newest first, at most `capacity`.
    const QList<DictationHistoryEntry>& entries() const { return entries_; }
    bool isEmpty() const { return entries_.isEmpty(); }

    bool isEnabled() const { return enabled_; }
    // Turned off, nothing more is kept and what was kept goes at once.
    void setEnabled(bool enabled);

    // Puts the entry first, dropping the oldest past `capacity`; nothing while off or for an empty text.
    void add(DictationHistoryEntry entry);
    // The newest entry of this text that was not inserted reached its application after all.
    void markInserted(const QString& text);
    void clear();

signals:
    // The entries changed.
    void changed();

private:
    QList<DictationHistoryEntry> entries_;
    bool enabled_ = true;
};

} // namespace talvex
