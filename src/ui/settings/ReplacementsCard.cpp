/*
 * Lets the user edit a two-column table of word replacements and pick WAV or FLAC for the upload,
 * writing both into the settings form it holds by reference. load() fills the controls from the
 * form; a change to a cell makes edited() copy the whole table back, so the form's list mirrors
 * the rows in their order. addRow() and removeRows() change the table first and then call edited()
 * themselves. While code fills or changes the table, loading_ is set, so that change signals do
 * not write half-finished contents to the form. The form must outlive the card.
 */
#include "ui/settings/ReplacementsCard.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace talvex::settingsui {

ReplacementsCard::ReplacementsCard(SettingsValues& form, QWidget* parent)
    : SettingsCard(parent), form_(form) {
    setObjectName(QStringLiteral("replacementsCard"));
    contentLayout()->addWidget(
        new SettingsCardHeader(QStringLiteral("Replacements"),
                               QStringLiteral("Words to write differently, whatever was heard"), this));

    table_ = new QTableWidget(0, 2, this);
    table_->setObjectName(QStringLiteral("replacementsTable"));
    table_->setAccessibleName(QStringLiteral("Replacements"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Replace"), QStringLiteral("With")});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setFrameShape(QFrame::NoFrame);
    // Tab leaves the table for the next control instead of walking through its cells.
    table_->setTabKeyNavigation(false);
    auto* frame = new OutlineFrame(table_, this);
    frame->setFixedHeight(120);
    contentLayout()->addWidget(frame);

    auto* buttons = new QWidget(this);
    auto* buttonLayout = new QHBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    auto* addButton = new QPushButton(QStringLiteral("Add"), buttons);
    addButton->setObjectName(QStringLiteral("addReplacementButton"));
    removeButton_ = new QPushButton(QStringLiteral("Remove"), buttons);
    removeButton_->setObjectName(QStringLiteral("removeReplacementButton"));
    removeButton_->setEnabled(false);
    buttonLayout->addWidget(addButton);
    buttonLayout->addWidget(removeButton_);
    buttonLayout->addStretch(1);
    contentLayout()->addWidget(buttons);

    auto* note =
        new ToneLabel(QStringLiteral("Whole words, in any case; the longest match first. Applied after "
                                     "post-processing, written exactly as entered."),
                      ToneLabel::Tone::secondary, this);
    note->setWordWrap(true);
    note->setFont(captionFont(font()));
    contentLayout()->addWidget(note);

    auto* formatRow = new QWidget(this);
    auto* formatLayout = new QHBoxLayout(formatRow);
    formatLayout->setContentsMargins(0, 0, 0, 0);
    auto* formatLabel = new QLabel(QStringLiteral("Upload format"), formatRow);
    formatPicker_ = new QComboBox(formatRow);
    formatPicker_->setObjectName(QStringLiteral("uploadFormatPicker"));
    formatPicker_->setAccessibleName(QStringLiteral("Upload format"));
    formatPicker_->addItem(QStringLiteral("WAV (as recorded)"));
    formatPicker_->addItem(QStringLiteral("FLAC (same sound, about half the bytes)"));
    formatLabel->setBuddy(formatPicker_);
    formatLayout->addWidget(formatLabel);
    formatLayout->addWidget(formatPicker_, 1);
    contentLayout()->addWidget(formatRow);

    connect(table_, &QTableWidget::itemChanged, this, &ReplacementsCard::edited);
    connect(table_, &QTableWidget::itemSelectionChanged, this,
            [this] { removeButton_->setEnabled(!table_->selectedItems().isEmpty()); });
    connect(addButton, &QPushButton::clicked, this, &ReplacementsCard::addRow);
    connect(removeButton_, &QPushButton::clicked, this, &ReplacementsCard::removeRows);
    // The index follows the order of the two addItem() calls above: 1 is FLAC, and anything else,
    // -1 for no selection included, counts as WAV.
    connect(formatPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!loading_) {
            form_.uploadFormat = index == 1 ? UploadFormat::flac : UploadFormat::wav;
        }
    });
    load();
}

void ReplacementsCard::load() {
    // setItem() emits itemChanged just as typing does. Without the flag, the first cell filled
    // would make edited() replace the very list the loop below is walking.
    loading_ = true;
    table_->setRowCount(0);
    for (const WordReplacement& entry : form_.replacements) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        table_->setItem(row, 0, new QTableWidgetItem(entry.from));
        table_->setItem(row, 1, new QTableWidgetItem(entry.to));
    }
    formatPicker_->setCurrentIndex(form_.uploadFormat == UploadFormat::flac ? 1 : 0);
    loading_ = false;
}

void ReplacementsCard::edited() {
    if (loading_) {
        return;
    }
    QList<WordReplacement> entries;
    for (int row = 0; row < table_->rowCount(); ++row) {
        // A cell that was never given an item returns null here and counts as empty text. Rows
        // with blank cells are copied too, so list positions and table rows stay the same.
        const QTableWidgetItem* from = table_->item(row, 0);
        const QTableWidgetItem* to = table_->item(row, 1);
        entries.append({from ? from->text() : QString(), to ? to->text() : QString()});
    }
    form_.replacements = entries;
}

void ReplacementsCard::addRow() {
    loading_ = true;
    // The row count before the insertion is the index of the new last row: with three rows, 0 to
    // 2, the new one is 3.
    const int row = table_->rowCount();
    table_->insertRow(row);
    table_->setItem(row, 0, new QTableWidgetItem());
    table_->setItem(row, 1, new QTableWidgetItem());
    loading_ = false;
    // Both cells exist by now, so the form gets one blank entry, which later edits of the row
    // overwrite.
    edited();
    table_->setCurrentCell(row, 0);
    table_->editItem(table_->item(row, 0));
}

void ReplacementsCard::removeRows() {
    QList<int> rows;
    for (const QTableWidgetItem* item : table_->selectedItems()) {
        // Whole rows are selected, so one row usually turns up twice, once for each of its cells;
        // it must be removed only once.
        if (!rows.contains(item->row())) {
            rows.append(item->row());
        }
    }
    // Rows go from the bottom up, because a removal shifts the ones below it. With 1 and 3
    // selected, removing 3 leaves 1 in place; removing 1 first would turn row 3 into row 2.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    loading_ = true;
    for (const int row : rows) {
        table_->removeRow(row);
    }
    loading_ = false;
    edited();
}

} // namespace talvex::settingsui
