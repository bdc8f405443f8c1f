// SPDX-License-Identifier: Apache-2.0
// A success body as the client takes it in: decoded, then every member the client reads read
// as the status, create and refresh handlers read them, and the id echoed in a consume report.
#include "fuzz_check.h"
#include "service/json_rules.h"
#include "service/outside_text.h"
#include "service/request_encoding.h"
#include "service/service_json.h"
#include "service/utf8.h"

#include <string>
#include <string_view>

using vantrel::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Json value;
    try {
        value = vantrel::decode_success_body(body);
    } catch (const vantrel::ApiError& e) {
        const std::string message = e.what();
        FUZZ_CHECK(vantrel::invalid_utf8_at(message) == std::string::npos);
        FUZZ_CHECK(vantrel::readable_excerpt(message) == message);
        return 0;
    }

    // Copies and comparisons walk the whole value.
    const Json copy = value;
    FUZZ_CHECK(vantrel::same_json_value(copy, value));

    for (const char* name : {"manager_code", "manager_connected", "manager_name",
                             "shutdown_requested", "shutdown_request_id", "request_actor",
                             "shutdown_delay_sec", "streamer_token", "allow_shutdown"}) {
        (void)vantrel::member_is_set(value, name);
        (void)vantrel::member_text(value, name);
    }
    if (!value.is_object()) return 0;

    if (const auto it = value.find("shutdown_delay_sec"); it != value.end())
        (void)vantrel::whole_seconds(*it);
    if (const auto it = value.find("shutdown_request_id"); it != value.end()) {
        const Json& id = *it;
        FUZZ_CHECK(vantrel::same_json_value(id, id));
        (void)vantrel::same_json_value(id, Json(""));
        // The consume report sends the id back as received.
        Json report = Json::object();
        report["streamer_token"] = "token";
        report["request_id"] = id;
        report["result"] = "executed";
        const std::string sent = vantrel::encode_body(report);
        FUZZ_CHECK(Json::parse(sent) == report);
    }
    return 0;
}
