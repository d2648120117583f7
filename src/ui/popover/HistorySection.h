#pragma once

#include "app/DictationHistory.h"

#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace talvex {

// The popover's "History": the recent dictations, newest first, each with its time, its application, the
// beginning of its text and a "Copy" button for the whole text. Hidden while there is none. Past a few
// entries the list scrolls, so the popover keeps about its size.
class HistorySection : public QWidget {
    Q_OBJECT
public:
    // The tallest the list gets before it scrolls.
    static constexpr int maximumListHeight = 200;
    // How much of a text is shown.
    static constexpr int previewLines = 2;

    // `tabPredecessor`: the control that Tab leaves for the first "Copy" button (the buttons are made
    // later than the rest and would otherwise come last).
    HistorySection(const DictationHistory& history, int width, QWidget* tabPredecessor, QWidget* parent);
    ~HistorySection() override;

    // Shows the history's entries again; nothing to do when they are the ones shown.
    void refresh();

    // The parts, for tests.
    QLabel* title() const { return title_; }
    QScrollArea* list() const { return list_; }
    QList<QPushButton*> copyButtons() const;
    // Per entry shown: "14:05 · Mail" (with " · Not inserted" where it went nowhere) and the text's
    // beginning.
    QStringList captions() const;
    QStringList previews() const;

    // `text` with its white space runs made single spaces and cut to at most `lines` lines of `width`
    // pixels in `font`, the last one ending in "…" when something was left out.
    static QString preview(const QString& text, const QFont& font, int width, int lines);

signals:
    // A text went to the clipboard: the user is about to paste it elsewhere.
    void copied();

private:
    struct Row {
        QWidget* widget;
        QLabel* caption;
        QLabel* text;
        QPushButton* copy;
    };
    void rebuild();
    Row addRow(const DictationHistoryEntry& entry, int textWidth);

    const DictationHistory& history_;
    int width_;
    QWidget* tabPredecessor_;
    QLabel* title_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QList<Row> rows_;
    QList<DictationHistoryEntry> shown_;
};

} // namespace talvex
