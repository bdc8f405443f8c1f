// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

#include <string>

namespace vantrel {

// Which session service the client talks to, as the streamer may be shown it: the host of
// SERVER_URL, with the port when it is not the scheme's own. Never the user name, password,
// path, query or fragment, any of which may carry a secret. Empty when the URL names no host
// of an http or https URL.
QString service_host(const std::string& server_url);

// "<title> (<host>)" in at most `units` UTF-16 units. A host too long for it keeps its end,
// after a leading "…": the end of a name (its domain) tells whose service it is. With no
// host, the title says that the address cannot be read.
QString title_with_service(const QString& title, const QString& host, qsizetype units);

}  // namespace vantrel
