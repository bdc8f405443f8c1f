// SPDX-License-Identifier: Apache-2.0
#include "service/session_api.h"

namespace vantrel {

// Each method fills in one request, passes it to http_json with the stored endpoint and returns
// the resulting JSON unexamined. The methods are const and keep nothing between calls, so the
// caller supplies the streamer token each time it is needed. Body members go out in the order they
// are assigned, so moving those lines changes the bytes sent.
Json SessionApi::create(const std::string& streamer_name, long long shutdown_delay_sec) const {
    Json body = Json::object();
    body["streamer_name"] = streamer_name;
    body["shutdown_delay_sec"] = shutdown_delay_sec;
    return http_json(endpoint_, "POST", "/shutdown/session/create", body);
}

Json SessionApi::refresh_code(const std::string& streamer_token) const {
    Json body = Json::object();
    body["streamer_token"] = streamer_token;
    return http_json(endpoint_, "POST", "/shutdown/session/refresh-code", body);
}

Json SessionApi::toggle(const std::string& streamer_token, bool allow_shutdown) const {
    Json body = Json::object();
    body["streamer_token"] = streamer_token;
    body["allow_shutdown"] = allow_shutdown;
    return http_json(endpoint_, "POST", "/shutdown/session/toggle", body);
}

Json SessionApi::set_delay(const std::string& streamer_token, long long shutdown_delay_sec) const {
    Json body = Json::object();
    body["streamer_token"] = streamer_token;
    body["shutdown_delay_sec"] = shutdown_delay_sec;
    return http_json(endpoint_, "POST", "/shutdown/session/delay", body);
}

Json SessionApi::status(const std::string& streamer_token) const {
    // The only GET here: it has no body, so the token travels as a query parameter.
    return http_json(endpoint_, "GET", "/shutdown/session/status", std::nullopt,
                     Query{{"streamer_token", streamer_token}});
}

Json SessionApi::consume(const std::string& streamer_token, const Json& request_id) const {
    Json body = Json::object();
    body["streamer_token"] = streamer_token;
    // Kept as a JSON value so that the id keeps its type: 5 goes out as a number, "5" as a text.
    body["request_id"] = request_id;
    body["result"] = "executed";
    return http_json(endpoint_, "POST", "/shutdown/consume", body);
}

}  // namespace vantrel
