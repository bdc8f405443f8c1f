// SPDX-License-Identifier: Apache-2.0
#include "app/service_host.h"

#include <QTextBoundaryFinder>
#include <QUrl>

namespace vantrel {

QString service_host(const std::string& server_url) {
    const QUrl url(QString::fromStdString(server_url), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) return {};
    // Qt shows an international name in its own letters only where its rules see no
    // look-alike risk, else in its xn-- form.
    QString host = url.host();
    if (host.isEmpty()) return {};
    if (host.contains(u':')) host = u'[' + host + u']';
    const int port = url.port();
    if (port != -1 && port != (scheme == u"https" ? 443 : 80)) host += u':' + QString::number(port);
    return host;
}

QString title_with_service(const QString& title, const QString& host, qsizetype units) {
    const QString shown = host.isEmpty() ? QStringLiteral("서비스 주소 오류") : host;
    const QString whole = title + QStringLiteral(" (") + shown + u')';
    if (whole.size() <= units) return whole;
    const QString ellipsis = QStringLiteral("…");
    const qsizetype room = units - title.size() - 3 - ellipsis.size();
    if (room <= 0) return title;
    // The longest end of the host that fits, cut between user-perceived characters.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, shown);
    boundaries.toEnd();
    qsizetype start = shown.size();
    for (qsizetype at = boundaries.toPreviousBoundary(); at >= 0 && shown.size() - at <= room;
         at = boundaries.toPreviousBoundary())
        start = at;
    return title + QStringLiteral(" (") + ellipsis + shown.mid(start) + u')';
}

}  // namespace vantrel
