#include "ui/popover/HistorySection.h"

#include "ui/popover/PopoverWidgets.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>

namespace talvex {

namespace {

constexpr int rowSpacing = 8;

// The time of day, with the date in front when it was not today (a program left running overnight).
QString whenText(const QDateTime& time) {
    const QLocale locale;
    if (time.date() == QDate::currentDate()) {
        return locale.toString(time.time(), QLocale::ShortFormat);
    }
    return locale.toString(time, QLocale::ShortFormat);
}

} // namespace

HistorySection::HistorySection(const DictationHistory& history, int width, QWidget* tabPredecessor,
                               QWidget* parent)
    : QWidget(parent), history_(history), width_(width), tabPredecessor_(tabPredecessor) {
    setObjectName(QStringLiteral("historySection"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    title_ = new QLabel(QStringLiteral("History"), this);
    title_->setFont(popoverCaptionFont(font()));
    makeSecondaryText(title_);
    stack->addWidget(title_);

    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("historyList"));
    list_->setAccessibleName(QStringLiteral("History"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab goes to the buttons themselves; the area scrolls to the one that has the focus.
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setBackgroundRole(QPalette::Window);
    listContent_ = new QWidget(list_);
    listContent_->setBackgroundRole(QPalette::Window);
    rowsLayout_ = new QVBoxLayout(listContent_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(rowSpacing);
    rowsLayout_->addStretch(1);
    list_->setWidget(listContent_);
    list_->viewport()->setBackgroundRole(QPalette::Window);
    stack->addWidget(list_);

    hide();
    refresh();
}

HistorySection::~HistorySection() = default;

void HistorySection::refresh() {
    if (history_.entries() == shown_) {
        return;
    }
    shown_ = history_.entries();
    rebuild();
}

void HistorySection::rebuild() {
    // A "Copy" button may be the sender of the click that led here: it finishes before it goes.
    for (const Row& row : std::as_const(rows_)) {
        row.widget->hide();
        row.widget->deleteLater();
    }
    rows_.clear();
    setVisible(!shown_.isEmpty());
    if (shown_.isEmpty()) {
        return;
    }
    // The scroll bar's room is always left, so a text is cut the same with or without it.
    const int textWidth = width_ - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_) - 4;
    QWidget* previous = tabPredecessor_;
    for (const DictationHistoryEntry& entry : std::as_const(shown_)) {
        const Row row = addRow(entry, textWidth);
        rows_.append(row);
        if (previous) {
            QWidget::setTabOrder(previous, row.copy);
        }
        previous = row.copy;
    }
    listContent_->adjustSize();
    const int contentHeight = rowsLayout_->sizeHint().height();
    list_->setFixedHeight(std::min(contentHeight, maximumListHeight));
    list_->verticalScrollBar()->setValue(0);
}

HistorySection::Row HistorySection::addRow(const DictationHistoryEntry& entry, int textWidth) {
    auto* widget = new QWidget(listContent_);
    auto* stack = new QVBoxLayout(widget);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    const QStringList facts{whenText(entry.time), entry.application};
    QString about = facts.join(QStringLiteral(" · "));
    // Said, not read: commas where the eye gets dots.
    QString spoken = QStringLiteral("Copy dictation of ") + facts.join(QStringLiteral(", "));
    if (!entry.inserted) {
        about += QStringLiteral(" · Not inserted");
        spoken += QStringLiteral(", not inserted");
    }
    auto* caption = new QLabel(widget);
    caption->setTextFormat(Qt::PlainText);
    caption->setFont(popoverCaptionFont(font()));
    makeSecondaryText(caption);
    auto* copy = new QPushButton(QStringLiteral("Copy"), widget);
    copy->setFont(popoverCaptionFont(font()));
    copy->setAutoDefault(false);
    copy->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // An application name can be long; the button keeps its place.
    const int captionWidth = textWidth - copy->sizeHint().width() - top->spacing();
    caption->setText(QFontMetrics(caption->font()).elidedText(about, Qt::ElideRight, captionWidth));
    top->addWidget(caption, 1);
    top->addWidget(copy, 0, Qt::AlignVCenter);
    stack->addLayout(top);

    auto* text = new QLabel(preview(entry.text, font(), textWidth, previewLines), widget);
    text->setTextFormat(Qt::PlainText);
    stack->addWidget(text);

    // Twenty buttons named "Copy" alone could not be told apart by ear.
    copy->setAccessibleName(spoken);
    copy->setAccessibleDescription(text->text());
    connect(copy, &QPushButton::clicked, this, [this, full = entry.text] {
        QGuiApplication::clipboard()->setText(full);
        emit copied();
    });

    rowsLayout_->insertWidget(rowsLayout_->count() - 1, widget);
    return {widget, caption, text, copy};
}

QList<QPushButton*> HistorySection::copyButtons() const {
    QList<QPushButton*> buttons;
    for (const Row& row : rows_) {
        buttons.append(row.copy);
    }
    return buttons;
}

QStringList HistorySection::captions() const {
    QStringList texts;
    for (const Row& row : rows_) {
        texts.append(row.caption->text());
    }
    return texts;
}

QStringList HistorySection::previews() const {
    QStringList texts;
    for (const Row& row : rows_) {
        texts.append(row.text->text());
    }
    return texts;
}

QString HistorySection::preview(const QString& text, const QFont& font, int width, int lines) {
    const QString flat = text.simplified();
    QTextLayout layout(flat, font);
    // A word wider than a line (a link, a long number) is broken too, rather than running out of view.
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList shown;
    layout.beginLayout();
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        if (i == lines - 1) {
            // The last line takes the rest, cut where it runs out of room.
            shown.append(QFontMetrics(font).elidedText(flat.mid(line.textStart()), Qt::ElideRight, width));
        } else {
            shown.append(flat.mid(line.textStart(), line.textLength()).trimmed());
        }
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

} // namespace talvex
