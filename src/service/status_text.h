#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// "HTTP Error 503: Service Unavailable": the code with the reason phrase from the wire, or
// the standard one when the wire gave none.
std::string status_description(long status, std::string_view reason_from_wire);

// What the user sees for a status outside 2xx: the service's `detail` when the body is an
// object carrying one, else the status itself. Cut to a readable length.
std::string error_status_message(long status, std::string_view reason, std::string_view body);

}  // namespace vantrel
