// SPDX-License-Identifier: Apache-2.0
#include "http/http_server.h"
#include "http/http_wire.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/tls_cert.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
using test_support::RawClient;
using test_support::RawResponse;
using test_support::TlsCertificate;
using Clock = std::chrono::steady_clock;

// Checks the condition before it looks at the clock, so it runs at least once and one already true
// returns at once. After that it is tried again every 5 ms or so. The deadline is tested only
// between tries: a condition that itself blocks, such as a probe with a 500 ms read, can overrun
// the timeout by one try. It must bear being called repeatedly.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Reads the steady clock, so a change of the wall clock does not disturb the time bounds in these
// tests. The cast drops the fraction: 299.9 ms counts as 299.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A header's value, or "<none>": a missing header fails a comparison instead of crashing.
std::string field(const RawResponse& response, std::string_view name) {
    const auto* value = response.header(name);
    return value ? *value : "<none>";
}

// Builds the exact body expected of an error answer. The text goes in unescaped, so a detail with
// a quote or a backslash would not give valid JSON here.
std::string detail_json(std::string_view detail) {
    return "{\"detail\":\"" + std::string(detail) + "\"}";
}

// Tells what the handler saw, so a test can check the request the transport assembled.
HttpResponse echo(const HttpRequest& request) {
    HttpResponse response;
    response.content_type = "text/plain";
    if (request.path == "/big") {  // more than the socket buffers hold: writes must wait
        // 8,388,608 letters and a three-letter tail, 8,388,611 bytes in all. The tail lets a test
        // see that the end of the body arrived, not only the right number of bytes.
        response.body = std::string(8 << 20, 'z') + "end";
        return response;
    }
    // Looked up in lower case although the tests send "X-Test": the lookup has to work whatever
    // case the client used.
    const auto* x_test = request.header("x-test");
    response.body = request.method + "|" + request.path + "|" + request.query + "|" +
                    request.body + "|" + request.peer + "|" + (request.tls ? "tls" : "plain") +
                    "|" + (x_test ? *x_test : "-");
    return response;
}

// The extra text must be whole header lines, each with its own CRLF, because the CRLF added last
// is the blank line that ends the head. An extra without one would run into it and leave the
// request unfinished.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Fixture that runs a real server on a port of its own and talks to it over sockets. A test takes
// options(), changes what it needs, calls start() and then connect(); the server's log lines are
// collected for logged() and log_lines().
class HttpServerTest : public ::testing::Test {
protected:
    HttpServerOptions options() {
        HttpServerOptions o;
        // Port 0 lets the system pick a free port, so runs side by side do not collide; connect()
        // asks the server which one it got.
        o.port = 0;
        // Two threads by default. Tests that need one request to hold up the others, or a known
        // order of connections, set this to 1.
        o.threads = 2;
        o.request_deadline = 2s;
        o.idle_timeout = 5s;
        o.write_deadline = 2s;
        // Called by the server while the test reads the log from its own thread, hence the lock.
        // The line arrives as a view and is copied into a string before the call returns.
        o.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
        return o;
    }

    // Constructing the server and starting it are separate steps, and the port is known only after
    // the second. A later call replaces the server held so far, so tests that loop over cases
    // reset it at the end of each round.
    void start(HttpServerOptions o, HttpHandler handler = echo) {
        server_ = std::make_unique<HttpServer>(std::move(o), std::move(handler));
        server_->start();
    }

    // Needs a started server, since it reads the port from it. A refused connection comes out as
    // std::runtime_error, which the stop test relies on.
    std::unique_ptr<RawClient> connect(const std::string& host = "127.0.0.1") {
        return std::make_unique<RawClient>(host, server_->port());
    }

    // Returns a copy taken under the lock, so the caller can walk the lines while the server goes
    // on adding to the original.
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // Takes no lock of its own: log_lines() does that, and std::mutex must not be locked twice by
    // one thread. It looks once and does not wait, so a test that may be ahead of the log wraps
    // its check in eventually().
    bool logged(std::string_view needle) {
        for (const auto& line : log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<HttpServer> server_;

private:
    // Guards log_, which the log callback appends to and log_lines() copies.
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// Sends differently framed requests over one connection. If the server took a byte too many or too
// few for one body, the next request would start in the wrong place and its answer would not
// match.
TEST_F(HttpServerTest, ServesAKeepAliveSeriesOnOneConnection) {
    start(options());
    auto client = connect();

    ASSERT_TRUE(client->send(get("/first?x=1&y=2", "X-Test: One\r\n")));
    auto first = client->read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "GET|/first|x=1&y=2||127.0.0.1|plain|One");
    EXPECT_EQ(field(*first, "content-type"), "text/plain");
    // HTTP/1.1 connections persist by default, so the server is expected to say nothing about it;
    // the header shows up only when the connection closes or an HTTP/1.0 client asked to keep it.
    EXPECT_EQ(first->header("connection"), nullptr);

    ASSERT_TRUE(client->send("POST /second HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
    auto second = client->read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "POST|/second||hello|127.0.0.1|plain|-");

    // Chunked, then two pipelined requests in one packet, answered in order.
    ASSERT_TRUE(client->send(
        "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
        get("/p1") + get("/p2")));
    for (const char* expected : {"POST|/chunked||abcde|", "GET|/p1|", "GET|/p2|"}) {
        auto response = client->read_response();
        ASSERT_TRUE(response) << expected;
        // rfind with position 0 can match only at the very start, so this is a prefix test; it
        // leaves out the peer and transport that follow. The chunks of 3 and 2 bytes must come out
        // joined as "abcde".
        EXPECT_EQ(response->body.rfind(expected, 0), 0u) << response->body;
    }

    // A client waiting for 100 Continue gets it, then its answer.
    ASSERT_TRUE(client->send(
        "POST /expect HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    // The body is held back until this interim answer arrives. A server that waited for the body
    // first would leave both sides waiting for each other.
    auto interim = client->read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client->send("body"));
    auto expected = client->read_response();
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->body, "POST|/expect||body|127.0.0.1|plain|-");

    ASSERT_TRUE(client->send(get("/last", "Connection: close\r\n")));
    auto last = client->read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    EXPECT_EQ(field(*last, "connection"), "close");
    EXPECT_TRUE(client->read_until_closed().closed);

    // HTTP/1.0 closes by default and stays open when asked.
    auto old = connect();
    // Both requests go out in one send. The second can be answered only if the first one's
    // keep-alive was honoured, and as it does not ask for the same, its own answer must close the
    // connection.
    ASSERT_TRUE(old->send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /old2 HTTP/1.0\r\n\r\n"));
    auto kept = old->read_response();
    ASSERT_TRUE(kept);
    EXPECT_EQ(field(*kept, "connection"), "keep-alive");
    auto closing = old->read_response();
    ASSERT_TRUE(closing);
    EXPECT_EQ(field(*closing, "connection"), "close");
    EXPECT_TRUE(old->read_until_closed().closed);
}

// Each case goes over its own connection, because a refused request ends it. The answer has to
// come from the server itself, in the same JSON form as the API's errors, without the handler
// being run.
TEST_F(HttpServerTest, AnswersRequestsBeyondItsLimitsItselfAndCloses) {
    // Atomic because the handler runs on the server's threads while the test reads the count from
    // its own.
    std::atomic<int> handled{0};
    start(options(), [&](const HttpRequest& r) {
        ++handled;
        return echo(r);
    });
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string_view detail;
    };
    const std::string big_header = get("/", "X-Big: " + std::string(9000, 'a') + "\r\n");
    std::string big_chunked = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk size fa0 is 4000 in hex, matching the 4000 bytes that follow. Four chunks make 16,000
    // bytes and still fit under 16,384; the fifth makes 20,000. No single chunk is too large, so
    // the limit must be kept on the running total.
    for (int i = 0; i < 5; ++i) big_chunked += "fa0\r\n" + std::string(4000, 'b') + "\r\n";
    big_chunked += "0\r\n\r\n";
    const Case cases[] = {
        {"header over the limit", big_header, 431, "요청 머리글이 너무 큽니다."},
        {"content-length over the limit",
         "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 16385\r\n\r\n", 413,
         "요청 본문이 너무 큽니다."},
        {"chunked body growing past the limit", big_chunked, 413, "요청 본문이 너무 큽니다."},
        {"not HTTP", "HELLO\r\n\r\n", 400, "요청 형식이 올바르지 않습니다."},
        {"bad content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400,
         "요청 형식이 올바르지 않습니다."},
        {"two content-lengths",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
         "요청 형식이 올바르지 않습니다."},
        {"bad chunk size",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         "요청 형식이 올바르지 않습니다."},
        {"control character in the target", "GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n", 400,
         "요청 형식이 올바르지 않습니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        ASSERT_TRUE(client->send(c.bytes));
        auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(field(*response, "connection"), "close");
        EXPECT_EQ(field(*response, "content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(response->body, detail_json(c.detail));
        EXPECT_TRUE(client->read_until_closed().closed);
        // The spaces keep the number from matching inside another field. There is no waiting here,
        // so the line has to be in the log by the time the client sees the connection closed.
        EXPECT_TRUE(logged(" " + std::to_string(c.status) + " "));
    }
    // Read before the request below, which is accepted and does reach the handler.
    EXPECT_EQ(handled.load(), 0);

    // Exactly at the limits is fine.
    auto client = connect();
    // 16,384 bytes is the largest body accepted; the refused case above declares 16,385, one more.
    ASSERT_TRUE(client->send("POST /edge HTTP/1.1\r\nHost: t\r\nContent-Length: 16384\r\n\r\n" +
                             std::string(16384, 'e')));
    auto edge = client->read_response();
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->status, 200);
}

// A head that leaves two readings of where its body ends is refused, and the connection
// closed: what follows the head (here a request of its own) is never run.
TEST_F(HttpServerTest, RefusesAmbiguousFramingAndRunsNothingSmuggled) {
    std::atomic<int> handled{0};
    start(options(), [&](const HttpRequest& r) {
        ++handled;
        return echo(r);
    });
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    // The fields must end in CRLF; the one added here closes the head, and the second request
    // follows directly. With "chunked" and "Content-Length: 0", for example, one reading ends the
    // body at once and takes those bytes as a new request, while the other takes them as a chunk
    // size.
    auto post_with = [&](std::string_view fields) {
        return "POST /front HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" + smuggled;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"gzip", post_with("Transfer-Encoding: gzip\r\n")},
        {"identity", post_with("Transfer-Encoding: identity\r\n")},
        {"xchunked", post_with("Transfer-Encoding: xchunked\r\n")},
        {"chunked, gzip", post_with("Transfer-Encoding: chunked, gzip\r\n")},
        {"gzip, chunked (a coding not decoded here)", post_with("Transfer-Encoding: gzip, chunked\r\n")},
        {"chunked with Content-Length", post_with("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n")},
        {"Content-Length with chunked", post_with("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n")},
        {"two Transfer-Encoding lines", post_with("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")},
        {"HTTP/1.1 without Host", "GET /front HTTP/1.1\r\n\r\n" + smuggled},
        {"two Host lines", "GET /front HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n" + smuggled},
        {"two Host lines in HTTP/1.0", "GET /front HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n" + smuggled},
        {"HTTP/1.0 with chunked",
         "POST /front HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        ASSERT_TRUE(client->send(c.bytes));
        auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(field(*response, "connection"), "close");
        EXPECT_EQ(response->body, detail_json("요청 형식이 올바르지 않습니다."));
        const auto rest = client->read_until_closed();
        EXPECT_TRUE(rest.closed);
        // The first answer has already been read, so a byte left over here would belong to a
        // second one. Checking the status alone would miss that.
        EXPECT_EQ(rest.bytes, "") << "a second answer: the bytes after the head were run";
    }
    EXPECT_EQ(handled.load(), 0);

    // What is sound still passes: chunked in any case with white space around it, and an
    // HTTP/1.0 request with no Host.
    auto client = connect();
    // Holds two requests in one send: the body is the single 2-byte chunk "ok", and the zero chunk
    // ends it just before the HTTP/1.0 request. The second answer shows that the end was found
    // correctly.
    ASSERT_TRUE(client->send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n"
                             "2\r\nok\r\n0\r\n\r\nGET /old HTTP/1.0\r\n\r\n"));
    for (const char* expected : {"POST|/c||ok|", "GET|/old|"}) {
        auto response = client->read_response();
        ASSERT_TRUE(response) << expected;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body.rfind(expected, 0), 0u) << response->body;
    }
}

// Addresses with equal keys share one connection allowance. 2001:db8:1:2::1 and
// 2001:db8:1:2:ffff:eeee:dddd:cccc agree in their first 64 bits and count as one, while
// 2001:db8:1:3::1 differs in the fourth group. IPv4 written as ::ffff:a.b.c.d must count as IPv4:
// by the /64 rule every such address would fall under the same all-zero prefix and share one
// allowance.
TEST(HttpWire, ConnectionCapCountsIPv4ByAddressAndIPv6ByItsSlash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:eeee:dddd:cccc", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        const auto a = wire::connection_limit_key(boost::asio::ip::make_address(c.a));
        const auto b = wire::connection_limit_key(boost::asio::ip::make_address(c.b));
        EXPECT_EQ(a == b, c.same) << a << " " << b;
    }
}

// Two timers are told apart by their length: 300 ms for a request to arrive and 1500 ms for an
// idle connection that has already been served. The bounds on the elapsed time show which of them
// closed the connection.
TEST_F(HttpServerTest, SlowSendersGet408AndSilentIdlersAreClosed) {
    auto o = options();
    o.request_deadline = 300ms;
    // Longer than the request deadline: a connection that never sends a byte is closed by
    // the request deadline, a keep-alive one waits this long for its next request.
    o.idle_timeout = 1500ms;
    start(o);
    struct Case {
        const char* name;
        std::string bytes;
        bool expect_408;
    };
    const Case cases[] = {
        {"half a header", "GET /slow HT", true},
        {"half a body", "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", true},
        {"nothing at all", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        const auto begin = Clock::now();
        if (!c.bytes.empty()) {
            ASSERT_TRUE(client->send(c.bytes));
        }
        auto rest = client->read_until_closed(3s);
        EXPECT_TRUE(rest.closed);
        // The server may start its timer before the client notes the time, so the lower bound
        // allows 50 ms less than the deadline. The upper bound stays under the idle time of 1500
        // ms, which rules out that timer as the cause.
        EXPECT_GE(elapsed_ms(begin), 250);
        EXPECT_LT(elapsed_ms(begin), 1200);
        if (c.expect_408) {
            EXPECT_EQ(rest.bytes.rfind("HTTP/1.1 408 ", 0), 0u) << rest.bytes;
            EXPECT_NE(rest.bytes.find(detail_json("요청이 제때 도착하지 않았습니다.")),
                      std::string::npos);
        } else {
            // A client that never began a request gets no 408, since there is nothing to answer;
            // the connection just closes.
            EXPECT_EQ(rest.bytes, "");
        }
    }

    // After an answered request, an idle keep-alive connection is closed without a word,
    // once its idle time has passed.
    auto client = connect();
    ASSERT_TRUE(client->send(get("/once")));
    ASSERT_TRUE(client->read_response());
    const auto answered = Clock::now();
    auto rest = client->read_until_closed(3s);
    EXPECT_TRUE(rest.closed);
    // Far beyond the 300 ms request deadline, so that deadline must not be running while the
    // connection waits for its next request. The 100 ms below the idle time is slack for timing.
    EXPECT_GE(elapsed_ms(answered), 1400);
    EXPECT_EQ(rest.bytes, "");
}

TEST_F(HttpServerTest, RefusesConnectionsOverTheCapsAtOnce) {
    // In each case one cap is 2 and the other 100, so a refused third connection can be put down
    // to the cap under test. The last case lowers the per-address cap too, but exempts the peer
    // from it.
    struct Case {
        const char* name;
        std::size_t per_address, total;
        bool exempt;
        bool third_served;
    };
    const Case cases[] = {
        {"per-address cap", 2, 100, false, false},
        {"total cap", 100, 2, false, false},
        {"trusted proxy exempt from the per-address cap", 2, 100, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.max_connections_per_address = c.per_address;
        o.max_connections = c.total;
        if (c.exempt) o.unlimited_peer = [](const std::string& peer) { return peer == "127.0.0.1"; };
        start(o);
        std::vector<std::unique_ptr<RawClient>> open;
        for (int i = 0; i < 2; ++i) {
            open.push_back(connect());
            ASSERT_TRUE(open.back()->send(get("/hold")));
            // An answer proves that the server has accepted and counted this connection. Without
            // it the third could arrive before the first two were taken up.
            ASSERT_TRUE(open.back()->read_response());
        }
        auto third = connect();
        if (c.third_served) {
            ASSERT_TRUE(third->send(get("/third")));
            auto response = third->read_response();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 200);
        } else {
            auto rest = third->read_until_closed(2s);
            EXPECT_TRUE(rest.closed);
            // A refused client may see the 503 or just a closed connection, and both pass; but
            // bytes that do arrive must be the proper answer.
            if (!rest.bytes.empty()) {
                EXPECT_EQ(rest.bytes.rfind("HTTP/1.1 503 ", 0), 0u);
                EXPECT_NE(rest.bytes.find(detail_json("연결이 너무 많습니다. 잠시 후 다시 시도하세요.")),
                          std::string::npos);
            }
            // A slot freed is a slot again.
            open.front()->close();
            // The server learns of the close only a little later, so the attempt is repeated. Each
            // try uses a new client that closes when the lambda returns, and so does not hold the
            // slot against the next try.
            EXPECT_TRUE(eventually([&] {
                auto retry = connect();
                if (!retry->send(get("/again"))) return false;
                auto response = retry->read_response(500ms);
                return response && response->status == 200;
            }));
        }
        // Ends this case's server before the next round starts one with other caps.
        server_.reset();
    }
}

// The secrets sit in query strings, one of them in a request refused before the handler, so both
// ways of logging are covered. The handler can also name the client address to log in place of the
// peer's.
TEST_F(HttpServerTest, LogsOneSafeLinePerRequestWithoutTheQuery) {
    start(options(), [](const HttpRequest& r) {
        HttpResponse response = echo(r);
        if (r.path == "/proxied") response.client = "203.0.113.7";
        return response;
    });
    auto client = connect();
    const std::string long_path = "/" + std::string(300, 'l');
    for (const std::string& target :
         {std::string("/logged/\xC3\xA9?streamer_token=SECRET-1"), std::string("/proxied?x=SECRET-2"),
          long_path + "?SECRET-3"}) {
        ASSERT_TRUE(client->send(get(target)));
        ASSERT_TRUE(client->read_response());
    }
    auto refused = connect();
    ASSERT_TRUE(refused->send(
        "POST /refused?streamer_token=SECRET-4 HTTP/1.1\r\nHost: t\r\nContent-Length: 99999\r\n\r\n"));
    ASSERT_TRUE(refused->read_response());

    // An answer can reach the client before its log line is written, so wait for all four. The
    // requests were sent one after the other, each after the last answer, so the lines are checked
    // by position.
    ASSERT_TRUE(eventually([&] { return log_lines().size() >= 4; }));
    const auto lines = log_lines();
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // Fields in order: UTC time with milliseconds, client, method, path, status and a closing
    // number. regex_match must cover the whole line, so extra text at either end fails. The
    // matches point into the strings of lines, which therefore has to outlive them.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\S+) (\S+) (\d{3}) \d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    EXPECT_EQ(m[1], "127.0.0.1");
    EXPECT_EQ(m[2], "GET");
    // The two bytes C3 and A9 appear as backslash escapes, eight plain characters, so a path
    // cannot put raw bytes into the log.
    EXPECT_EQ(m[3], "/logged/\\xC3\\xA9");
    EXPECT_EQ(m[4], "200");
    ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
    EXPECT_EQ(m[1], "203.0.113.7");
    ASSERT_TRUE(std::regex_match(lines[2], m, shape)) << lines[2];
    // The path has 301 characters, the slash included, and is cut to 200 in the log.
    EXPECT_EQ(m[3].length(), 200);
    ASSERT_TRUE(std::regex_match(lines[3], m, shape)) << lines[3];
    EXPECT_EQ(m[2], "POST");
    EXPECT_EQ(m[3], "/refused");
    EXPECT_EQ(m[4], "413");
}

// A header with a line break in its name or value is dropped whole, not cut at the break, and the
// good ones around it still go out.
TEST_F(HttpServerTest, DropsHandlerHeadersThatWouldSplitTheAnswer) {
    start(options(), [](const HttpRequest&) {
        HttpResponse response;
        response.content_type = "text/plain\r\nX-Injected: 1";
        response.body = "ok";
        response.headers = {{"X-Good", "yes"},
                            {"X-Evil", "a\r\nSet-Cookie: injected=1"},
                            {"X-Evil-Lf", "a\nSet-Cookie: injected=2"},
                            {"X-Bad\r\nSet-Cookie", "injected=3"},
                            {"Content-Length", "999"},
                            {"Retry-After", "30"}};
        return response;
    });
    auto client = connect();
    ASSERT_TRUE(client->send(get("/") + get("/again")));
    for (int i = 0; i < 2; ++i) {
        auto response = client->read_response();
        ASSERT_TRUE(response);
        // Leaving out the first letter finds both "X-Injected" and "injected" without a case-blind
        // search.
        EXPECT_EQ(response->head.find("njected"), std::string::npos) << response->head;
        EXPECT_EQ(field(*response, "x-good"), "yes");
        EXPECT_EQ(field(*response, "retry-after"), "30");
        EXPECT_EQ(field(*response, "content-length"), "2");
        EXPECT_EQ(response->header("content-type"), nullptr);
        EXPECT_EQ(response->body, "ok");
    }
}

// A body many answers share goes out after the head, the same on both transports; nothing
// follows the head of a HEAD or a 304.
TEST_F(HttpServerTest, SendsASharedBodyAfterTheHeadAndNeverForHeadOr304) {
    std::string bytes(3 << 20, '\0');
    // Each byte is 16 or 17 higher than the one before, modulo 256, so a body shifted by a few
    // bytes does not compare equal. A fill of one repeated letter would hide that.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
    const auto file = std::make_shared<const std::string>(std::move(bytes));
    TlsCertificate certificate;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto o = options();
        if (tls) {
            o.tls_cert_file = certificate.cert_file();
            o.tls_key_file = certificate.key_file();
        }
        // The lambda keeps its own shared pointer, so the bytes live as long as the handler does;
        // each answer refers to the same string.
        start(o, [file](const HttpRequest& r) {
            HttpResponse response;
            response.content_type = "application/octet-stream";
            response.shared_body = file;
            if (r.path == "/known") response.status = 304;
            return response;
        });
        auto client = connect();
        if (tls) {
            ASSERT_TRUE(client->start_tls(TLS1_2_VERSION, 0)) << client->last_error();
        }
        // The 304 stands between two full answers on purpose: if its body were sent after all,
        // those bytes would be read as the start of the third answer.
        ASSERT_TRUE(client->send(get("/file") + get("/known") + get("/file")));
        for (const int status : {200, 304, 200}) {
            auto response = client->read_response(10s);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, status);
            EXPECT_EQ(response->body == *file, status == 200);
            // The 304 is expected to carry no length at all, whereas the HEAD answer below must
            // name the full size, 3,145,728, although no body follows.
            EXPECT_EQ(field(*response, "content-length"), status == 200 ? std::to_string(file->size()) : "<none>");
        }
        ASSERT_TRUE(client->send("HEAD /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        const auto rest = client->read_until_closed(3s);
        EXPECT_TRUE(rest.closed);
        EXPECT_NE(rest.bytes.find("Content-Length: " + std::to_string(file->size()) + "\r\n"), std::string::npos);
        // The first blank line must also be the last four bytes received, so the answer ends with
        // its head.
        EXPECT_EQ(rest.bytes.find("\r\n\r\n") + 4, rest.bytes.size()) << "bytes after the head";
        server_.reset();
    }
}

// A long answer gets the write deadline plus its size at the slow-reader rate; a reader that
// stops reading loses its connection then, and its slot is free again.
TEST_F(HttpServerTest, AReaderThatStopsIsCutOffOnceItsAnswerHadItsTime) {
    const auto file = std::make_shared<const std::string>(64 << 20, 'f');  // beyond what socket buffers hold
    auto o = options();
    o.write_deadline = 300ms;
    // At this rate the 67,108,864-byte answer earns one second, and with the 300 ms base the
    // stalled reader is cut off after about 1300 ms.
    o.slow_reader_bytes_per_second = 64 << 20;  // one second more for this answer
    o.max_connections_per_address = 1;         // the stalled reader's slot shows when it is let go
    start(o, [file](const HttpRequest& r) {
        if (r.path != "/file") return echo(r);
        HttpResponse response;
        response.shared_body = file;
        return response;
    });
    auto stalled = connect();
    const auto begin = Clock::now();
    ASSERT_TRUE(stalled->send(get("/file")));
    // With a cap of one connection per address, each probe is refused while the stalled reader
    // still holds the slot. The first 200 therefore marks the moment it was let go.
    EXPECT_TRUE(eventually(
        [&] {
            auto next = connect();
            if (!next->send(get("/small"))) return false;
            const auto response = next->read_response(500ms);
            return response && response->status == 200;
        },
        10s));
    // 50 ms under the expected 1300 ms. If the size were not counted, the cut would come after 300
    // ms and fail here.
    EXPECT_GE(elapsed_ms(begin), 1250);
    // The client now reads what was already buffered on the way. Fewer bytes than the whole file
    // show that the answer was broken off, not completed late.
    const auto rest = stalled->read_until_closed(5s);
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(rest.bytes.size(), file->size());
}

TEST_F(HttpServerTest, AThrowingHandlerGets500AndTheServerGoesOn) {
    start(options(), [](const HttpRequest& r) -> HttpResponse {
        if (r.path == "/throw") throw std::runtime_error("token SECRET-IN-EXCEPTION");
        // An int is not a std::exception, so a server that caught only that type would let this
        // one escape from its thread and end the process.
        if (r.path == "/throw-int") throw 42;
        return echo(r);
    });
    auto client = connect();
    // Both failures and the good request after them use one connection: a 500 does not close it.
    for (const char* path : {"/throw", "/throw-int"}) {
        ASSERT_TRUE(client->send(get(path)));
        auto failed = client->read_response();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 500);
        EXPECT_EQ(failed->body, detail_json("서버 내부 오류입니다."));
    }
    ASSERT_TRUE(client->send(get("/fine")));
    auto fine = client->read_response();
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
    EXPECT_TRUE(logged("GET /throw 500"));
    EXPECT_TRUE(logged("handler failed"));
    // The exception's message holds the word, so this shows that its text is kept out of the log
    // although the failure itself is recorded.
    EXPECT_FALSE(logged("SECRET"));
}

// Runs the same kinds of exchange as the plain tests, but inside TLS, then checks what happens to
// clients that cannot or do not complete a handshake.
TEST_F(HttpServerTest, ServesTlsTwelveAndLaterOnly) {
    TlsCertificate certificate;
    auto o = options();
    o.tls_cert_file = certificate.cert_file();
    o.tls_key_file = certificate.key_file();
    // Short, because the half-sent request and the silent client further down each have to run
    // into a time limit.
    o.request_deadline = 300ms;
    start(o);

    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto client = connect();
        // Lowest and highest version are the same, so the handshake can succeed only with the one
        // under test.
        ASSERT_TRUE(client->start_tls(version, version)) << client->last_error();
        EXPECT_EQ(client->tls_version(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(client->send(get("/secure?q=1")));
            auto response = client->read_response();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "GET|/secure|q=1||127.0.0.1|tls|-");
        }
    }

    // Bodies larger than a TLS record each way, on one connection.
    auto large = connect();
    ASSERT_TRUE(large->start_tls(TLS1_2_VERSION, 0)) << large->last_error();
    const std::string body(16384, 'q');
    // Head and body together exceed the 16,384 bytes of plaintext that one TLS record can hold, so
    // the server has to put the request together from more than one.
    ASSERT_TRUE(large->send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 16384\r\n\r\n" + body));
    auto up = large->read_response();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->body, "POST|/up||" + body + "|127.0.0.1|tls|-");
    ASSERT_TRUE(large->send(get("/big")));
    auto down = large->read_response(10s);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body.size(), (8u << 20) + 3);
    // The last "z" and the tail: the end of the body came through in order and nothing was cut
    // off.
    EXPECT_EQ(down->body.substr(down->body.size() - 4), "zend");

    // A slow sender under TLS gets its 408 inside TLS.
    auto half = connect();
    ASSERT_TRUE(half->start_tls(TLS1_2_VERSION, 0)) << half->last_error();
    ASSERT_TRUE(half->send("GET /half HT"));
    auto late = half->read_response(2s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 408);

    auto old = connect();
    EXPECT_FALSE(old->start_tls(TLS1_1_VERSION, TLS1_1_VERSION));
    // The reason is checked as well, so a handshake that fails for some other cause does not pass
    // as a refused version.
    EXPECT_NE(old->last_error().find("protocol version"), std::string::npos) << old->last_error();

    // Plain HTTP, or nothing at all, on the TLS port: closed, nothing hangs.
    for (const std::string& bytes : {get("/plain"), std::string()}) {
        auto plain = connect();
        if (!bytes.empty()) {
            ASSERT_TRUE(plain->send(bytes));
        }
        EXPECT_TRUE(plain->read_until_closed(2s).closed);
    }

    // A full exchange after the failed handshakes shows that they did not harm the listener.
    auto after = connect();
    ASSERT_TRUE(after->start_tls(TLS1_2_VERSION, 0)) << after->last_error();
    ASSERT_TRUE(after->send(get("/after")));
    ASSERT_TRUE(after->read_response());
}

// One connection is idle and one has its handler running when stop() is called. The idle one is
// closed, while the busy one still gets its complete answer.
TEST_F(HttpServerTest, StopFinishesTheRequestUnderWayAndClosesTheIdle) {
    std::atomic<bool> entered{false};
    start(options(), [&](const HttpRequest& r) {
        if (r.path == "/slow") {
            entered = true;
            std::this_thread::sleep_for(300ms);
        }
        return echo(r);
    });
    auto idle = connect();
    ASSERT_TRUE(idle->send(get("/warm")));
    ASSERT_TRUE(idle->read_response());
    auto slow = connect();
    ASSERT_TRUE(slow->send(get("/slow")));
    // Wait until the handler is really running; otherwise stop() could come first and find no
    // request under way.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    const auto begin = Clock::now();
    // stop() blocks until it is done, so it runs on a thread of its own while the test reads the
    // answer. The join comes before the fatal assertions, because leaving the test with the thread
    // still joinable would end the process.
    std::thread stopper([&] { server_->stop(5s); });
    auto response = slow->read_response(3s);
    stopper.join();
    // Well under the 5 s grace and the 5 s idle time: stop() returns once the 300 ms request is
    // finished and does not wait for the idle connection to time out.
    EXPECT_LE(elapsed_ms(begin), 2000);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.rfind("GET|/slow|", 0), 0u);
    // The client did not ask for this; the server adds it because it is stopping.
    EXPECT_EQ(field(*response, "connection"), "close");
    EXPECT_TRUE(slow->read_until_closed(1s).closed);
    EXPECT_TRUE(idle->read_until_closed(1s).closed);
    EXPECT_THROW(connect(), std::runtime_error);
}

TEST_F(HttpServerTest, StopReturnsWithinGraceDespiteAStalledRequest) {
    auto o = options();
    // Long enough that the request deadline cannot end the stalled request during the test, so
    // only the grace period can.
    o.request_deadline = 30s;
    o.threads = 1;  // the probe's answer then shows the stalled connection was taken up first
    start(o);
    auto stalled = connect();
    ASSERT_TRUE(stalled->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
    ASSERT_TRUE(eventually([&] {  // the server has the connection once it answers another
        auto probe = connect();
        return probe->send(get("/probe")) && probe->read_response(500ms).has_value();
    }));
    const auto begin = Clock::now();
    server_->stop(300ms);
    // The lower bound shows that stop() did give the request its 300 ms, the upper one that it
    // then gave up instead of waiting for the 8 missing bytes.
    EXPECT_GE(elapsed_ms(begin), 250);
    EXPECT_LE(elapsed_ms(begin), 1500);
    EXPECT_TRUE(stalled->read_until_closed(1s).closed);
}

// What the watchdog asks before each ping: a loop held up by its handler does not answer.
TEST_F(HttpServerTest, LoopsRespondUnlessOneIsHeldUp) {
    auto o = options();
    // With a single thread, one blocked handler holds up the only loop there is.
    o.threads = 1;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> holding{false};
    start(o, [&](const HttpRequest& r) {
        if (r.path == "/hold") {
            holding = true;
            std::unique_lock lock(mutex);
            // The predicate covers a spurious wake-up and also a release set before the wait
            // begins, whose notification would otherwise be missed.
            released.wait(lock, [&] { return release; });
        }
        return echo(r);
    });
    EXPECT_TRUE(server_->loops_respond(2s));
    auto client = connect();
    ASSERT_TRUE(client->send(get("/hold")));
    // Without this wait the check below could run before the handler blocks, and the loop would
    // still respond.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    EXPECT_FALSE(server_->loops_respond(200ms));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // The answer shows that the handler has returned, so the loop is free again before it is
    // asked.
    ASSERT_TRUE(client->read_response());
    EXPECT_TRUE(server_->loops_respond(2s));
    server_->stop();
    EXPECT_FALSE(server_->loops_respond(100ms));
}

TEST_F(HttpServerTest, ListensOnIPv6) {
    auto o = options();
    o.host = "::1";
    start(o);
    auto client = connect("::1");
    ASSERT_TRUE(client->send(get("/six")));
    auto response = client->read_response();
    ASSERT_TRUE(response);
    // The peer is written without brackets. The three bars before it enclose the empty query and
    // the empty body.
    EXPECT_EQ(response->body, "GET|/six|||::1|plain|-");
}

// Each case breaks one setting and leaves the others usable, so the message can be tied to it. The
// first server keeps running throughout, both to occupy its port and to show that failed starts do
// not affect it.
TEST_F(HttpServerTest, StartFailsClearlyAndLeavesNothingRunning) {
    start(options());
    TlsCertificate certificate;
    struct Case {
        const char* name;
        std::string host;
        bool same_port;
        std::string cert, key;
        const char* message;
    };
    const Case cases[] = {
        {"port in use", "127.0.0.1", true, "", "", "address already in use"},
        {"bad address", "not-an-address", false, "", "", "invalid listen address"},
        {"missing certificate", "127.0.0.1", false, "/nonexistent/cert.pem",
         certificate.key_file(), "/nonexistent/cert.pem"},
        {"key is not a key", "127.0.0.1", false, certificate.cert_file(), certificate.cert_file(),
         "private key"},
        {"certificate without key", "127.0.0.1", false, certificate.cert_file(), "", "both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.host = c.host;
        // Port 0 in the other cases rules out a clash, so the error must come from the setting
        // under test.
        o.port = c.same_port ? server_->port() : 0;
        o.tls_cert_file = c.cert;
        o.tls_key_file = c.key;
        // Bad options do not show up here: the constructor sits outside the try block, and the
        // error is expected from start().
        HttpServer second(o, echo);
        try {
            second.start();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "start() did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Calling stop() after a failed start must return normally, as cleanup code may do so
        // without knowing how far the start got.
        second.stop();
    }
    // The first server is untouched.
    auto client = connect();
    ASSERT_TRUE(client->send(get("/still")));
    ASSERT_TRUE(client->read_response());
}

}  // namespace
}  // namespace vantrel::service
