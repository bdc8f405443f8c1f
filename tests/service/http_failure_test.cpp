// SPDX-License-Identifier: Apache-2.0
// How responses decode and how every kind of failure reads to the user.
#include "fake_service.h"
#include "raw_server.h"
#include "service/http_json.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CannedResponse;
using test::FakeService;
using test::RawServer;
using test::closed_port;

// Joined straight onto the base URL, so the leading slash matters: the test of unusable URLs
// expects exactly the base followed by this path in its message.
const std::string kStatusPath = "/shutdown/session/status";

// Only the wait time-out is set here; every other option keeps its HttpOptions default. Tests that
// wait for silence pass a shorter value so they finish quickly.
ServiceEndpoint endpoint(const std::string& base_url,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    HttpOptions options;
    options.timeout = timeout;
    return ServiceEndpoint{base_url, options};
}

// The ApiError text of a call that must fail; any other outcome fails the test.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ApiError& e) {
        // Handlers are tried in order, so this one has to stand before the general std::exception
        // handler.
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an ApiError: " << e.what();
        return {};
    }
    // An ApiError may carry an empty text (the 404 row with an empty detail expects one), so the
    // returned string alone cannot tell that from a success. The recorded failure does.
    ADD_FAILURE() << "the call succeeded";
    return {};
}

TEST(HttpSuccess, BodyDecodesToWhateverJsonItHolds) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string expected_dump;
    };
    // An empty body reads as {}, while a literal null stays null. 9007199254740993 is 2^53 + 1,
    // which a double would round to ...992, so the row shows that integers stay exact. The row
    // with "z" before "a" shows that members keep the order they arrived in.
    const Case cases[] = {
        {200, "", "application/json", "{}"},
        {204, "", "application/json", "{}"},
        {200, "null", "application/json", "null"},
        {200, "[1,2]", "application/json", "[1,2]"},
        {201, "7", "application/json", "7"},
        {200, "9007199254740993", "application/json", "9007199254740993"},
        {200, " \"텍스트\" ", "text/plain", "\"텍스트\""},
        {200, R"({"z": 1, "a": {"y": 2, "b": 3}})", "application/json",
         R"({"z":1,"a":{"y":2,"b":3}})"},
        // Decoded as UTF-8 whatever charset the response claims.
        {299, R"({"manager": "관리자"})", "application/json; charset=iso-8859-1",
         R"({"manager":"관리자"})"},
    };
    FakeService service;
    for (const auto& c : cases) {
        // The same route is registered again on each pass; the expectations hold only if the
        // newest answer is the one served.
        service.on("GET", kStatusPath, CannedResponse{c.status, c.body, c.content_type});
        Json result;
        // A throw ends the whole test here, so an unset result is never compared; a wrong value
        // below still lets the remaining rows run.
        ASSERT_NO_THROW(result = http_json(endpoint(service.url()), "GET", kStatusPath))
            << c.body;
        EXPECT_EQ(result.dump(), c.expected_dump) << c.body;
    }
}

TEST(HttpSuccess, UnreadableBodyFailsWithItsDescription) {
    struct Case {
        std::string body;
        std::string mentions;
    };
    // Whitespace alone is a parse error, unlike the empty body, which decodes to {}. The byte rows
    // each break UTF-8 differently: ff occurs in no sequence, ed a0 80 would be U+D800, c0 af
    // spells "/" in two bytes, and ea b0 lacks its third byte.
    const Case cases[] = {
        {" \r\n\t", "parse error"},
        {"{\"a\": ", "parse error"},
        {"<html>ok</html>", "parse error"},
        {"{\"a\": \"\xff\"}", "UTF-8"},
        {"\"\xed\xa0\x80\"", "UTF-8"},  // an encoded surrogate
        {"\"\xc0\xaf\"", "UTF-8"},      // an overlong form
        {"\"\xea\xb0\"", "UTF-8"},      // cut short
    };
    FakeService service;
    for (const auto& c : cases) {
        service.on("GET", kStatusPath, CannedResponse{200, c.body});
        const std::string message =
            failure_of([&] { http_json(endpoint(service.url()), "GET", kStatusPath); });
        EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    }
}

TEST(HttpFailure, ErrorStatusShowsDetailOrTheStatus) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string expected;
    };
    // A string detail is shown as it is, even when empty; a number, boolean or array is shown as
    // compact JSON, so 42 reads "42". A null or absent detail, a body that is not an object and
    // one that does not decode all fall back to the status line. The content type plays no part.
    const Case cases[] = {
        {400, R"({"detail": "이미 종료된 세션입니다."})", "application/json",
         "이미 종료된 세션입니다."},
        {401, R"({"detail": "토큰이 없습니다"})", "text/plain; charset=iso-8859-1",
         "토큰이 없습니다"},
        {404, R"({"detail": ""})", "application/json", ""},
        {422, R"({"detail": 42})", "application/json", "42"},
        {409, R"({"detail": true})", "application/json", "true"},
        {422, R"({"detail": [{"loc": ["body", "x"], "msg": "필수"}]})", "application/json",
         R"([{"loc":["body","x"],"msg":"필수"}])"},
        {404, "<html><body>Not here</body></html>", "text/html", "HTTP Error 404: Not Found"},
        {500, "[1, 2]", "application/json", "HTTP Error 500: Internal Server Error"},
        {503, "", "application/json", "HTTP Error 503: Service Unavailable"},
        {400, R"({"message": "x"})", "application/json", "HTTP Error 400: Bad Request"},
        {409, R"({"detail": null})", "application/json", "HTTP Error 409: Conflict"},
        {400, "{\"detail\": \"\xff\"}", "application/json", "HTTP Error 400: Bad Request"},
        {403, R"("detail")", "application/json", "HTTP Error 403: Forbidden"},
    };
    FakeService service;
    for (const auto& c : cases) {
        service.on("POST", "/shutdown/session/toggle",
                   CannedResponse{c.status, c.body, c.content_type});
        Json payload = Json::object();
        payload["allow_shutdown"] = true;
        EXPECT_EQ(failure_of([&] {
                      http_json(endpoint(service.url()), "POST", "/shutdown/session/toggle",
                                payload);
                  }),
                  c.expected)
            << c.status << " " << c.body;
    }
}

TEST(HttpFailure, ReasonPhraseComesFromTheLastStatusLine) {
    // A raw server is used because the status line itself varies. Without a phrase, 404 gets its
    // standard one, while 599 has none and the message ends at the number. The interim 100
    // response must not supply the phrase: the final 500 gives "Oops".
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 503 Busy Right Now\r\nContent-Length: 0\r\n\r\n",
         "HTTP Error 503: Busy Right Now"},
        {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", "HTTP Error 404: Not Found"},
        {"HTTP/1.1 599\r\nContent-Length: 2\r\n\r\n{}", "HTTP Error 599"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
         "HTTP Error 500: Oops"},
    };
    for (const auto& [response, expected] : cases) {
        RawServer server({{0ms, response}});
        EXPECT_EQ(failure_of([&] { http_json(endpoint(server.url()), "GET", kStatusPath); }),
                  expected);
    }
}

TEST(HttpFailure, RefusedConnectionGivesTheNetworkDescription) {
    const int port = closed_port();
    const std::string message = failure_of([&] {
        http_json(endpoint("http://127.0.0.1:" + std::to_string(port)), "GET", kStatusPath);
    });
    // Only the port is looked for, since it shows which connection failed without tying the test
    // to the rest of the wording.
    EXPECT_NE(message.find(std::to_string(port)), std::string::npos) << message;
}

TEST(HttpFailure, BaseUrlThatIsNotHttpIsNamed) {
    for (const std::string base :
         {"127.0.0.1:8000", "", "localhost/api", "ftp://127.0.0.1", "http://", "https://a b"}) {
        // The comparison is with the whole message, so it also shows that the query parameter
        // passed below is left out of the URL that is reported.
        EXPECT_EQ(failure_of([&] {
                      http_json(endpoint(base), "GET", kStatusPath, std::nullopt,
                                {{"streamer_token", "tok"}});
                  }),
                  "사용할 수 없는 URL입니다: " + base + kStatusPath);
    }
}

// The time-out bounds each wait for data, and the connection set-up with TLS, but not the
// call as a whole.
TEST(HttpTimeout, SilenceFailsTheCallSoonAfterTheTimeout) {
    struct Case {
        const char* what;
        std::string scheme;
        std::vector<RawServer::Piece> script;
        std::string mentions;
    };
    // An empty script means the server sends nothing. The TLS row looks for the English "time"
    // because its failure is worded differently from the other two.
    const Case cases[] = {
        {"nothing after the request", "http", {}, "시간 초과"},
        {"headers, then the body stalls",
         "http",
         {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\": "}},
         "시간 초과"},
        {"TLS handshake never answered", "https", {}, "time"},
    };
    for (const auto& c : cases) {
        RawServer server(c.script);
        const auto start = Clock::now();
        const std::string message = failure_of(
            [&] { http_json(endpoint(server.url(c.scheme), 300ms), "GET", kStatusPath); });
        const auto elapsed = Clock::now() - start;
        // The bound is far above the 300 ms time-out to tolerate a slow machine, yet still catches
        // a call that hangs.
        EXPECT_LT(elapsed, 5s) << c.what;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.what << ": " << message;
    }
}

TEST(HttpTimeout, SlowButSteadyResponseCompletes) {
    std::vector<RawServer::Piece> script{
        {0ms, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n"}};
    // Fifteen characters make fifteen pieces, matching the Content-Length above; change both
    // together. Each 100 ms gap stays well under the time-out, though their sum exceeds it.
    for (char c : std::string("[1,2,3,4,5,6,7]")) script.push_back({100ms, std::string(1, c)});
    RawServer server(script);
    Json result;
    // 1.5 s of trickling against a 600 ms time-out.
    ASSERT_NO_THROW(result = http_json(endpoint(server.url(), 600ms), "GET", kStatusPath));
    EXPECT_EQ(result, Json::parse("[1,2,3,4,5,6,7]"));
}

TEST(HttpFailure, StreamerTokenNeverAppearsInAMessage) {
    // Letters, digits and hyphens pass through URL encoding unchanged, so an encoded copy of the
    // token would still be found by the search below.
    const std::string token = "SECRET-token-7f3a";
    FakeService service;
    service.on("GET", kStatusPath, CannedResponse{404, "<html>gone</html>", "text/html"});
    RawServer silent({});
    // One base per way to fail: an error status, a refused connection, silence until the time-out,
    // and a URL rejected for its missing scheme.
    const std::string bases[] = {
        service.url(),
        "http://127.0.0.1:" + std::to_string(closed_port()),
        silent.url(),
        "127.0.0.1:8000",
    };
    for (const auto& base : bases) {
        const std::string message = failure_of([&] {
            http_json(endpoint(base, 300ms), "GET", kStatusPath, std::nullopt,
                      {{"streamer_token", token}});
        });
        // Without this, an empty message would pass the search for the token trivially.
        EXPECT_FALSE(message.empty()) << base;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace vantrel
