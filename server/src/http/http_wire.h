// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "http/http_types.h"

// What the HTTP server puts on the wire and in its access log; kept apart from the
// socket code so each rule is in one place.
namespace vantrel::service::wire {

// The status put on the wire: one the handler may give (200..599), else 500.
int wire_status(int status);

// {"detail": "<detail>"} with the status; the detail is a fixed text needing no escaping.
HttpResponse error_response(int status, std::string_view detail);

// Whether a request head says where its body ends in one way only (RFC 9112 §6): a
// Transfer-Encoding is exactly "chunked" (the one coding decoded here), on one line, without
// Content-Length, and never in HTTP/1.0; there is at most one Host, and HTTP/1.1 needs it.
// False: answer 400 and close, since the bytes after the head might be read as a request of
// their own.
bool framing_is_sound(unsigned version, const boost::beast::http::fields& fields);

// What the per-address connection cap counts: an IPv4 address (an IPv4-mapped one as
// such), an IPv6 /64 (one subscriber's network: whoever holds one address holds them all).
std::string connection_limit_key(const boost::asio::ip::address& address);

// Whether the answer's body goes on the wire: never for HEAD, 204 or 304.
bool carries_body(int status, bool head);

// Status line, Content-Type, Content-Length, the handler's headers (any whose name is not a
// token or whose value holds CR, LF or another control character is dropped, as are the
// ones the transport owns), Connection, then the body (none for HEAD, 1xx, 204, 304). A
// shared body is counted in Content-Length but left out: the caller sends it after these bytes.
std::string render(const HttpResponse& response, bool keep_alive, bool http10, bool head);

// "<UTC time with ms> <client> <method> <path> <status> <ms><suffix>": control characters,
// spaces, backslashes and non-ASCII bytes escaped as \xHH, the path cut to 200 bytes.
std::string log_line(std::string_view client, std::string_view method, std::string_view path,
                     int status, std::chrono::steady_clock::duration duration,
                     std::string_view suffix);

}  // namespace vantrel::service::wire
