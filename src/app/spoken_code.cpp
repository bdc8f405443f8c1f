// SPDX-License-Identifier: Apache-2.0
#include "app/spoken_code.h"

#include <QStringList>
#include <QTextBoundaryFinder>

namespace vantrel {

// Cuts the code at grapheme boundaries and joins the pieces with spaces, so "A1B" becomes "A 1 B";
// blank input gets the fixed phrase.
QString spoken_code(const QString& code) {
    if (code.trimmed().isEmpty() || code == QStringLiteral("------")) return QStringLiteral("코드 없음");
    QStringList characters;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, code);
    qsizetype start = 0;
    // toNextBoundary returns -1 once no boundary is left, which ends the loop.
    for (qsizetype end = boundaries.toNextBoundary(); end > 0; end = boundaries.toNextBoundary()) {
        characters << code.mid(start, end - start);
        start = end;
    }
    return characters.join(u' ');
}

}  // namespace vantrel
