#include "app/line_label.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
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

// Fixed name, the text as value, the whole text as description.
class LineLabelAccessible final : public QAccessibleWidget {
public:
    explicit LineLabelAccessible(LineLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        const auto* label = static_cast<const LineLabel*>(widget());
        switch (t) {
            case QAccessible::Name:
                return label->accessibleName().isEmpty() ? label->full_text() : label->accessibleName();
            case QAccessible::Value:
                return label->spoken_text();
            case QAccessible::Description:
                return label->full_text();
            default:
                return QAccessibleWidget::text(t);
        }
    }
};

QAccessibleInterface* line_label_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(LineLabel::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new LineLabelAccessible(static_cast<LineLabel*>(object));
    return nullptr;
}

double relative_luminance(const QColor& colour) {
    const auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor dim_text_colour(const QColor& background) {
    constexpr double kReadable = 4.5;
    const QColor dark_grey(0x44, 0x44, 0x44);
    const bool light = contrast_ratio(Qt::black, background) >= contrast_ratio(Qt::white, background);
    if (light && contrast_ratio(dark_grey, background) >= kReadable) return dark_grey;
    // From #444 towards the far end, one step at a time, to the first grey
    // that reads: as dim as the background allows.
    const int step = light ? -1 : 1;
    for (int level = 0x44; level >= 0 && level <= 0xff; level += step) {
        const QColor grey(level, level, level);
        if (contrast_ratio(grey, background) >= kReadable) return grey;
    }
    return light ? QColor(Qt::black) : QColor(Qt::white);
}

QString spoken_code(const QString& code) {
    if (code.trimmed().isEmpty() || code == QStringLiteral("------")) return QStringLiteral("코드 없음");
    QStringList characters;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, code);
    qsizetype start = 0;
    for (qsizetype end = boundaries.toNextBoundary(); end > 0; end = boundaries.toNextBoundary()) {
        characters << code.mid(start, end - start);
        start = end;
    }
    return characters.join(u' ');
}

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
    static const bool factory_installed = [] {
        QAccessible::installFactory(&line_label_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed);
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
