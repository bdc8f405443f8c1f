// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantrel {

// "HTTP Error 503: Service Unavailable": the code with the reason phrase from the wire, or
// the standard one when the wire gave none.
std::string status_description(long status, std::string_view reason_from_wire);

// What the user sees for a status outside 2xx: the service's `detail` when the body is an
// object carrying one, else the status itself. Cut to a readable length.
std::string error_status_message(long status, std::string_view reason, std::string_view body);

// A call that no byte moved in for the whole wait time-out.
std::string inactivity_message(std::chrono::milliseconds timeout);

// A call that did not end within its whole time.
std::string total_time_message(std::chrono::milliseconds total);

// A response body or header block beyond its bound (service_json.h).
std::string body_too_large_message();
std::string headers_too_large_message();

// A request that could not be put together; `why` is curl's text when it gave one.
std::string request_setup_message(std::string_view why = {});

}  // namespace vantrel
