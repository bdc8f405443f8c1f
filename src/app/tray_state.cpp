// SPDX-License-Identifier: Apache-2.0
#include "app/tray_state.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace vantrel {
namespace {

// A tooltip line holds one line: breaks and other control characters from outside show as
// spaces (a NUL would end the text on Windows).
QString as_one_line(QString text) {
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return text;
}

// The text in at most `units` UTF-16 units, cut between user-perceived characters and ended
// with "…" when cut.
QString cut_to_units(const QString& text, qsizetype units) {
    if (text.size() <= units) return text;
    const QString ellipsis = QStringLiteral("…");
    qsizetype keep = 0;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype end = boundaries.toNextBoundary(); end > 0 && end + ellipsis.size() <= units;
         end = boundaries.toNextBoundary())
        keep = end;
    return text.left(keep) + ellipsis;
}

}  // namespace

TrayState tray_state(const TrayFacts& facts) {
    if (facts.shutdown_scheduled) return TrayState::ShutdownScheduled;
    if (facts.connection_broken) return TrayState::ConnectionFailing;
    if (!facts.session) return TrayState::NoSession;
    if (!facts.shutdown_allowed) return TrayState::ShutdownNotAllowed;
    return facts.manager_connected ? TrayState::ManagerConnected : TrayState::NoManager;
}

QString tray_tooltip(const QString& name, const QString& manager_line, const QString& status_line) {
    const QString first = cut_to_units(as_one_line(name), kMaxTrayTooltipUnits / 3);
    const qsizetype room = kMaxTrayTooltipUnits - first.size() - 2;  // two line breaks
    const QString manager = as_one_line(manager_line);
    const QString status = as_one_line(status_line);
    // The manager line may take what the status line leaves, and at least half.
    const QString manager_shown = cut_to_units(manager, std::max(room - status.size(), room / 2));
    const QString status_shown = cut_to_units(status, room - manager_shown.size());
    return first + u'\n' + manager_shown + u'\n' + status_shown;
}

}  // namespace vantrel
