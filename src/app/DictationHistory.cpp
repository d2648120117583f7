/*
 * Keeps the recent dictations in one list, newest first, and emits changed() only when that list
 * really changed, so calls without effect stay silent.
 */
#include "app/DictationHistory.h"

namespace talvex {

DictationHistory::DictationHistory(QObject* parent) : QObject(parent) {}

DictationHistory::~DictationHistory() = default;

void DictationHistory::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) {
        clear();
    }
}

void DictationHistory::add(DictationHistoryEntry entry) {
    if (!enabled_ || entry.text.isEmpty()) {
        return;
    }
    entries_.prepend(std::move(entry));
    // New entries go in at the front, so cutting the end drops the oldest.
    if (entries_.size() > capacity) {
        entries_.resize(capacity);
    }
    emit changed();
}

void DictationHistory::markInserted(const QString& text) {
    for (DictationHistoryEntry& entry : entries_) {
        // Entries already inserted are skipped, so with the same text twice, each call marks one
        // more, the newer first.
        if (!entry.inserted && entry.text == text) {
            entry.inserted = true;
            emit changed();
            return;
        }
    }
}

void DictationHistory::clear() {
    if (entries_.isEmpty()) {
        return;
    }
    entries_.clear();
    entries_.squeeze();
    emit changed();
}

} // namespace talvex
