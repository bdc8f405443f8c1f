// SPDX-License-Identifier: Apache-2.0
// The request body writer: pure ASCII, and it parses back to the value it was given, member
// order included. The input is tried as JSON and as a text the user typed.
#include "fuzz_check.h"
#include "service/api_error.h"
#include "service/request_encoding.h"
#include "service/service_json.h"
#include "service/utf8.h"

#include <string>
#include <string_view>

using vantrel::Json;

namespace {

void check_round_trip(const Json& value) {
    const std::string body = vantrel::encode_body(value);
    for (const char c : body) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 &&
                                         static_cast<unsigned char>(c) <= 0x7E);
    FUZZ_CHECK(Json::parse(body) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (vantrel::invalid_utf8_at(text) == std::string::npos && vantrel::nesting_within(text)) {
        const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) check_round_trip(parsed);
    }

    Json payload = Json::object();
    payload["streamer_name"] = text;
    payload["shutdown_delay_sec"] = static_cast<long long>(size) - 60;
    if (vantrel::invalid_utf8_at(text) == std::string::npos) {
        check_round_trip(payload);
    } else {
        bool refused = false;
        try {
            (void)vantrel::encode_body(payload);
        } catch (const vantrel::ApiError&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
    }
    return 0;
}
