#include "app/line_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include <vector>

namespace vantrel {
namespace {

const QString kEllipsis = QStringLiteral("…");

// The line has room for one line only: breaks in a text from outside show as
// spaces there (the tooltip keeps them).
QString as_one_line(QString text) {
    for (QChar& c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return text;
}

}  // namespace

QString elide_end(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    std::vector<qsizetype> ends;  // character boundaries inside the text
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype end = boundaries.toNextBoundary(); end > 0 && end < text.size();
         end = boundaries.toNextBoundary())
        ends.push_back(end);
    // The longest prefix that fits with "…"; a binary search keeps a long
    // text from outside cheap.
    const auto fits = [&](qsizetype end) {
        return metrics.horizontalAdvance(text.left(end) + kEllipsis) <= width;
    };
    qsizetype low = 0, high = static_cast<qsizetype>(ends.size());  // ends[0, low) fit
    while (low < high) {
        const qsizetype mid = (low + high) / 2;
        if (fits(ends[mid])) low = mid + 1;
        else high = mid;
    }
    return text.left(low == 0 ? 0 : ends[low - 1]) + kEllipsis;
}

LineLabel::LineLabel(QWidget* parent) : QLabel(parent) {
    // Service texts are shown as they are, never interpreted as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The line takes the width its parent gives it; its text never widens
    // the fixed window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void LineLabel::set_full_text(const QString& text) {
    full_text_ = text;
    refresh();
}

QSize LineLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(as_one_line(full_text_)) + 2 * margin() + 2 * frameWidth(),
            minimumSizeHint().height()};
}

QSize LineLabel::minimumSizeHint() const {
    return {0, fontMetrics().height() + 2 * margin() + 2 * frameWidth()};
}

void LineLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh();
}

void LineLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) refresh();
}

void LineLabel::refresh() {
    const QString shown = elide_end(as_one_line(full_text_), fontMetrics(), contentsRect().width());
    if (shown != text()) setText(shown);
    const bool cut = shown != full_text_;
    const QString tip = cut ? full_text_ : QString();
    if (toolTip() != tip) setToolTip(tip);
    if (accessibleDescription() != full_text_) setAccessibleDescription(full_text_);
}

}  // namespace vantrel
