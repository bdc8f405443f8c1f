#pragma once

#include <string>

namespace vantrel::sim {

// The manager's page: self-contained HTML (no external resources) that joins a
// session by its code, shows it and sends the shutdown request.
const std::string& manager_page_html();

}  // namespace vantrel::sim
