// SPDX-License-Identifier: Apache-2.0
// Whatever bytes arrive, a request head the server accepts is framed one way only: the
// parser that reads its body and the framing rule agree on where it ends. Bytes go through
// the parser as the server sets it up (its header and body limits), then through the rule.
#include "http/http_wire.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace http = boost::beast::http;

#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(16 * 1024);
    boost::system::error_code ec;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && !parser.is_header_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        if (ec || used == 0) break;
    }
    if (!parser.is_header_done()) return 0;

    const auto& head = parser.get();
    if (!vantrel::service::wire::framing_is_sound(head.version(), head.base())) return 0;
    const bool has_coding = head.count(http::field::transfer_encoding) != 0;
    // Accepted with a coding: exactly the one the parser decodes, in HTTP/1.1, without a length.
    FUZZ_CHECK(parser.chunked() == has_coding);
    if (has_coding) {
        FUZZ_CHECK(head.version() == 11);
        FUZZ_CHECK(!parser.content_length());
    }
    // And one Host at most, one exactly in HTTP/1.1.
    const auto hosts = head.count(http::field::host);
    FUZZ_CHECK(hosts <= 1);
    if (head.version() >= 11) FUZZ_CHECK(hosts == 1);
    return 0;
}
