// SPDX-License-Identifier: Apache-2.0
#include "app/line_label.h"

#include "app/dim_colour.h"
#include "app/elide_text.h"
#include "app/line_label_accessible.h"

#include <QAccessible>
#include <QEvent>

namespace vantrel {
namespace {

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

LineLabel::LineLabel(QWidget* parent) : QLabel(parent) {
    // Service texts are shown as they are, never interpreted as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The line takes the width its parent gives it; its text never widens
    // the fixed window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    install_line_label_accessible();
}

void LineLabel::set_full_text(const QString& text) {
    if (text == full_text_) return;
    full_text_ = text;
    refresh();
    // Makes a screen reader announce the new text.
    QAccessibleValueChangeEvent event(this, spoken_text());
    QAccessible::updateAccessibility(&event);
}

void LineLabel::set_dimmed(bool dimmed) {
    dimmed_ = dimmed;
    apply_dim_colour();
}

void LineLabel::apply_dim_colour() {
    if (!dimmed_) return;
    // The background is the window's: the label paints none of its own.
    const QColor wanted = dim_text_colour(palette().color(QPalette::Window));
    if (palette().color(QPalette::WindowText) == wanted) return;
    QPalette adjusted = palette();
    adjusted.setColor(QPalette::WindowText, wanted);
    setPalette(adjusted);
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
    // A palette change (dark mode switched on or off) comes here too.
    if (event->type() == QEvent::PaletteChange) apply_dim_colour();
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
