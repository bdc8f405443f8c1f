// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace vantrel::sim {

// The connection of a request being handled, for answers that HTTP libraries refuse to
// write: torn, trickled or reset. Found by the request's two addresses; Linux only (an
// invalid socket elsewhere, and chaos mode is refused there).
class RawConnection {
public:
    explicit RawConnection(const httplib::Request& req);
    bool found() const;

    // Sends every byte; false once the peer is gone.
    bool send(std::string_view bytes);
    // No more bytes from us (FIN): the server library's own answer, written after the
    // handler returns, then fails on this connection and nothing more reaches the client.
    void close_write();
    // Drops the connection with a reset (RST) and no answer.
    void reset();

private:
    socket_t socket_;
};

// A whole HTTP/1.1 response with Content-Length, or with a promise of `declared_length`.
std::string raw_response(int status, std::string_view content_type, std::string_view body,
                         std::size_t declared_length);
inline std::string raw_response(int status, std::string_view content_type, std::string_view body) {
    return raw_response(status, content_type, body, body.size());
}
// Head and body of a chunked response whose first chunk size is not hexadecimal.
std::string raw_bad_chunked_response(std::string_view body);

// Bodies that fail the client's reading of a 200 answer, each just past its limit.
std::string json_too_deep(int depth);         // an object holding arrays, `depth` levels in all
std::string json_of_size(std::size_t bytes);  // an object of exactly this many bytes

}  // namespace vantrel::sim
