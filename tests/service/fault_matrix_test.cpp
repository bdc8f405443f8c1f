// SPDX-License-Identifier: Apache-2.0
// A broken or hostile service, one fault per row, against a loopback raw-socket server: each
// call must end within its bound with the message the user is meant to see. The rows about
// the window (piled dialogs, a close during the consume report) are in
// tests/app/hostile_service_test.cpp.
#include "app/config.h"
#include "fake_service.h"
#include "raw_server.h"
#include "raw_socket.h"
#include "service/http_json.h"
#include "service/json_rules.h"
#include "service/outside_text.h"
#include "service/session_api.h"
#include "service/socket_bytes.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <QThread>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawServer;
using Then = RawServer::Then;

// Short stand-ins for the product's 12 s and 30 s, so the table runs in seconds.
constexpr auto kWait = 1000ms;
constexpr auto kTotal = 4000ms;

const std::string kStatus = "/shutdown/session/status";
const std::string kCreate = "/shutdown/session/create";
const std::string kConsume = "/shutdown/consume";

std::string nested(size_t depth) {
    return std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
}

std::string response(const std::string& status_line, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<RawServer::Piece> answer(const std::string& status_line, const std::string& body) {
    return {{0ms, response(status_line, body)}};
}

std::vector<RawServer::Piece> operator+(std::vector<RawServer::Piece> a,
                                        const std::vector<RawServer::Piece>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Row {
    const char* what;
    std::string method;
    std::string path;
    std::vector<RawServer::Piece> script;
    // Success rows give the value; failure rows the message, whole or a part of it.
    std::optional<Json> value;
    std::string message;
    bool whole_message = false;
    std::chrono::milliseconds bound{5000};
    std::string scheme = "http";
    bool refused = false;
    std::chrono::milliseconds total = kTotal;
};

struct Outcome {
    std::optional<Json> value;
    std::string message;
    Clock::duration elapsed{};
};

// Runs every row at once, each against its own server, and checks each outcome.
void expect_outcomes(const std::vector<Row>& rows);

TEST(FaultMatrix, EveryCallEndsInTimeWithItsMessage) {
    const std::string mib_of_text(1024 * 1024 - 64, 'a');
    std::string long_detail;
    while (long_detail.size() < 1000000) long_detail += "가";
    std::string header_line = "X-Fill: " + std::string(1000, 'f') + "\r\n";

    const std::vector<Row> rows = {
        // What the service sends, and what the user is meant to see.
        {"status nested 100,000 deep", "GET", kStatus,
         answer("200 OK", R"({"manager_name": )" + nested(100000) + "}"), {},
         "응답 JSON의 중첩이 너무 깊습니다 (최대 64단계).", true},
        {"create answer nested 100,000 deep", "POST", kCreate,
         answer("200 OK", R"({"streamer_token": )" + nested(100000) + "}"), {},
         "응답 JSON의 중첩이 너무 깊습니다 (최대 64단계).", true},
        {"error detail nested 100,000 deep", "POST", kConsume,
         answer("500 Internal Server Error", R"({"detail": )" + nested(100000) + "}"), {},
         "HTTP Error 500: Internal Server Error", true},
        {"status bytes trickle, one every 0.3 s", "GET", kStatus,
         std::vector<RawServer::Piece>{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n"}} +
             RawServer::trickle(std::string(200, ' '), 300ms),
         {}, "응답 시간 초과: 요청이 4초 안에 끝나지 않았습니다.", true, kTotal + 4s},
        {"200 MB body", "GET", kStatus,
         {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n"},
          {0ms, std::string(64 * 1024, ' '), Then::repeat}},
         {}, "응답 본문이 너무 큽니다 (최대 1 MiB).", true},
        {"endless body", "GET", kStatus,
         {{0ms, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n["},
          {0ms, std::string(64 * 1024, ' '), Then::repeat}},
         {}, "응답 본문이 너무 큽니다 (최대 1 MiB).", true},
        {"endless header block", "GET", kStatus,
         {{0ms, "HTTP/1.1 200 OK\r\n"}, {0ms, header_line, Then::repeat}}, {},
         "응답 헤더가 너무 큽니다 (최대 64 KiB).", true},
        {"1 MB error detail", "POST", kConsume,
         answer("400 Bad Request", R"({"detail": ")" + long_detail + "\"}"), {},
         readable_excerpt(long_detail), true},
        {"1 MB invalid JSON string", "GET", kStatus, answer("200 OK", "\"" + mib_of_text), {},
         "parse error"},
        {"error status, body cut short", "GET", kStatus,
         {{0ms, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"det",
           Then::close}},
         {}, "HTTP Error 500: Internal Server Error", true},
        {"error status, body stalls", "GET", kStatus,
         {{0ms, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{\"det"}}, {},
         "HTTP Error 503: Service Unavailable", true},

        // Transport faults.
        {"connection refused", "GET", kStatus, {}, {}, "Failed to connect", false, 5s, "http",
         true},
        {"connection reset", "GET", kStatus, {{0ms, "", Then::reset}}, {}, "reset"},
        {"silence before the headers", "GET", kStatus, {}, {},
         "응답 대기 시간 초과: 1초 동안 서버와 주고받은 데이터가 없습니다.", true},
        {"silence after the headers", "GET", kStatus,
         {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\": "}}, {},
         "응답 대기 시간 초과: 1초 동안 서버와 주고받은 데이터가 없습니다.", true},
        {"body cut short", "GET", kStatus,
         {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par", Then::close}}, {},
         "transfer closed"},
        {"broken chunking", "GET", kStatus,
         {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n", Then::close}},
         {}, "chunk"},
        {"plain HTTP on an https URL", "GET", kStatus,
         {{0ms, response("200 OK", "{}"), Then::close}}, {}, "SSL", false, 5s, "https"},
    };
    expect_outcomes(rows);
}

#ifdef _WIN32
// Whether this system tells how many bytes a TCP socket has received: asked of a loopback
// connection to a raw server that answers one byte. Windows does from 10 1703 on; wine does
// not.
bool system_counts_received_bytes() {
    RawServer peer({{0ms, "x"}});
    const std::string url = peer.url();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(std::stoi(url.substr(url.rfind(':') + 1))));
    const int client = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    pollfd readable{};
    readable.fd = client;
    readable.events = POLLIN;
    const bool exchanged =
        client >= 0 &&
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(client, request.data(), static_cast<int>(request.size()), MSG_NOSIGNAL) > 0 &&
        poll(&readable, 1, 5000) == 1;
    EXPECT_TRUE(exchanged) << "no loopback exchange to ask about";
    // Without the exchange the test runs, and shows what fails.
    const bool counts =
        !exchanged || socket_bytes_received(static_cast<curl_socket_t>(client)).has_value();
    ::close_socket(client);
    return counts;
}
#endif

// Bytes that arrive slowly keep a call alive, also while a header line is incomplete: curl
// reports header lines only once they are whole, and the call sees the bytes through the
// socket's own count.
TEST(FaultMatrix, SlowBytesKeepTheCallAliveUntilItsTotalTime) {
#ifdef _WIN32
    // Windows itself always counts (the build refuses to leave the count out); only wine
    // may not, and only there is the test left out.
    if (test::running_under_wine() && !system_counts_received_bytes()) {
        GTEST_SKIP() << "wine does not report the bytes a socket received (SIO_TCP_INFO): a "
                        "header line arriving more slowly than the wait time-out then ends the "
                        "call as a silence. Windows 10 1703 and later report them.";
    }
#endif
    const std::string padding_line = "X-Padding: " + std::string(30, 'p') + "\r\n";
    const std::vector<Row> rows = {
        {"consume report bytes trickle", "POST", kConsume,
         RawServer::trickle("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 300ms), {},
         "응답 시간 초과: 요청이 4초 안에 끝나지 않았습니다.", true, kTotal + 4s},
        {"header line trickles, a byte every 50 ms", "GET", kStatus,
         std::vector<RawServer::Piece>{{0ms, "HTTP/1.1 200 OK\r\n"}} +
             RawServer::trickle(padding_line, 50ms) +
             std::vector<RawServer::Piece>{{0ms, "Content-Length: 2\r\n\r\n{}"}},
         Json::object(), "", false, 20s, "http", false, 30s},
    };
    expect_outcomes(rows);
}

void expect_outcomes(const std::vector<Row>& rows) {
    std::vector<std::unique_ptr<RawServer>> servers;
    std::vector<std::future<Outcome>> calls;
    // All rows at once: each has its own server, and most of them spend their time waiting.
    for (const Row& row : rows) {
        std::string base;
        if (row.refused) {
            base = "http://127.0.0.1:" + std::to_string(test::closed_port());
            servers.push_back(nullptr);
        } else {
            servers.push_back(std::make_unique<RawServer>(row.script));
            base = servers.back()->url(row.scheme);
        }
        HttpOptions options;
        options.timeout = kWait;
        options.total_timeout = row.total;
        const ServiceEndpoint endpoint{base, options};
        std::optional<Json> payload;
        if (row.method == "POST") payload = Json{{"streamer_token", "tok"}};
        calls.push_back(std::async(std::launch::async, [endpoint, payload, row] {
            Outcome outcome;
            const auto start = Clock::now();
            try {
                outcome.value = http_json(endpoint, row.method, row.path, payload);
            } catch (const ApiError& e) {
                outcome.message = e.what();
            }
            outcome.elapsed = Clock::now() - start;
            return outcome;
        }));
    }

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        // A call that outlives its bound fails the row; destroying its server then ends it.
        if (calls[i].wait_for(row.bound) != std::future_status::ready) {
            ADD_FAILURE() << "still running after " << row.bound.count() << " ms";
            servers[i].reset();
        }
        const Outcome outcome = calls[i].get();
        EXPECT_LE(outcome.elapsed, row.bound);
        EXPECT_LE(outcome.message.size(), 4 * kMaxShownChars + kCutMark.size());
        if (row.value) {
            EXPECT_EQ(outcome.message, "");
            EXPECT_EQ(outcome.value, row.value);
        } else if (row.whole_message) {
            EXPECT_EQ(outcome.message, row.message);
        } else {
            bool found = outcome.message.find(row.message) != std::string::npos;
#ifdef _WIN32
            // Wine now and then ends a socket closed with a zero linger time by a FIN, not a
            // reset: curl then finds the reply empty.
            found = found || (row.message == "reset" &&
                              outcome.message.find("Empty reply from server") != std::string::npos);
#endif
            EXPECT_TRUE(found) << "expected \"" << row.message << "\" in: " << outcome.message;
        }
    }
}

// The product's own bounds, as the program reads its configuration.
TEST(FaultMatrix, ProductTimeoutsAreTwelveSecondsPerWaitAndThirtyPerCall) {
    const AppConfig config = config_from_env([](const char*) { return std::nullopt; });
    EXPECT_EQ(config.http.timeout, 12s);
    EXPECT_EQ(config.http.total_timeout, 30s);
}

// Windows gives threads 1 MB of stack. Whatever a service nests, taking in its answers, and
// every use the client makes of an answer it accepted, must fit in that.
TEST(FaultMatrix, DeepAnswersFitInAOneMegabyteStack) {
    test::FakeService service;
    const std::string deep = nested(100000);
    const std::string legal = nested(63);  // within the limit, with its enclosing object
    service.on("GET", kStatus,
               test::CannedResponse{200, R"({"manager_name": )" + deep + "}"});
    service.on("POST", kCreate,
               test::CannedResponse{200, R"({"streamer_token": )" + deep + "}"});
    service.on("POST", "/shutdown/session/toggle",
               test::CannedResponse{500, R"({"detail": )" + deep + "}"});
    service.on("POST", kConsume,
               test::CannedResponse{
                   200, R"({"shutdown_request_id": )" + legal + R"(, "manager_name": )" + legal +
                            "}"});

    HttpOptions options;
    options.timeout = 5s;
    const SessionApi api(ServiceEndpoint{service.url(), options});
    std::vector<std::string> messages;
    bool legal_value_used = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        const auto failure = [](const auto& call) -> std::string {
            try {
                call();
            } catch (const ApiError& e) {
                return e.what();
            }
            return "no failure";
        };
        messages.push_back(failure([&] { api.status("tok"); }));
        messages.push_back(failure([&] { api.create("이름", 20); }));
        messages.push_back(failure([&] { api.toggle("tok", true); }));
        // An answer just within the limit, used as the status handler and the consume report
        // use one: shown as text, compared, and sent back.
        const Json answer = api.consume("tok", "req-1");
        const Json& id = answer.at("shutdown_request_id");
        legal_value_used = member_text(answer, "manager_name").has_value() &&
                           same_json_value(id, id) && !api.consume("tok", id).empty();
    }));
    thread->setStackSize(1024 * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait(QDeadlineTimer(60000)));

    const std::string too_deep = "응답 JSON의 중첩이 너무 깊습니다 (최대 64단계).";
    EXPECT_EQ(messages, (std::vector<std::string>{too_deep, too_deep,
                                                  "HTTP Error 500: Internal Server Error"}));
    EXPECT_TRUE(legal_value_used);
}

}  // namespace
}  // namespace vantrel
