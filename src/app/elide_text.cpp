// SPDX-License-Identifier: Apache-2.0
#include "app/elide_text.h"

#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include <vector>

namespace vantrel {

// By hand: QFontMetrics::elidedText drops all after a U+009C in the text and cuts some texts that fit.
QString elide_end(const QString& text, const QFontMetrics& metrics, int width) {
    static const QString kEllipsis = QStringLiteral("…");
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

}  // namespace vantrel
