// SPDX-License-Identifier: Apache-2.0
// What goes out on the wire: body text, headers and the request target.
#include "fake_service.h"
#include "service/http_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel {
namespace {

using test::FakeService;

// Checks the text that leaves the client, in two layers. encode_body and encode_query are called
// directly with tables of awkward input; after that, whole http_json calls go to a FakeService,
// which records each request for comparison. The service needs its canned answers registered
// before the call. Expected bodies are spelled out in full, so a change in spacing, member order
// or escape style makes a test fail.
ServiceEndpoint endpoint(const std::string& base_url) {
    HttpOptions options;
    options.timeout = std::chrono::seconds(5);
    return ServiceEndpoint{base_url, options};
}

// The cast matters: where char is signed, byte 0xEA reads as -22 and would pass a plain comparison
// with 0x7F. Empty text counts as ASCII.
bool all_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
}

TEST(EncodeBody, WritesPureAsciiInPayloadOrder) {
    struct Case {
        const char* what;
        Json value;
        std::string expected;
    };
    // Filled with b before a, so an object type that sorts its members would give a different text
    // from the expected one.
    Json unsorted = Json::object();
    unsorted["b"] = 1;
    unsorted["a"] = 2;
    Json quoted_key = Json::object();
    quoted_key["키\""] = "v";
    // The emoji row shows the surrogate arithmetic: 0x1F600 - 0x10000 = 0xF600, whose upper ten
    // bits are 0x3D and lower ten 0x200, which gives d83d and de00. The integer row holds both
    // 64-bit extremes, which a detour through double would round.
    const Case cases[] = {
        {"members keep their order", unsorted, R"({"b": 1, "a": 2})"},
        {"Korean as lower-case escapes", "한글", R"("\ud55c\uae00")"},
        {"quote and backslash escaped, slash kept", "\"\\/", R"("\"\\/")"},
        {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls and DEL", std::string("\x01\x1f\x7f"), R"("\u0001\u001f\u007f")"},
        {"BMP beyond ASCII", "é\u2028\uffff", R"("\u00e9\u2028\uffff")"},
        {"above U+FFFF as a surrogate pair", "😀", R"("\ud83d\ude00")"},
        {"names are escaped too", quoted_key, R"({"\ud0a4\"": "v"})"},
        {"nesting, literals and empties", Json::parse(R"([1, [true, false, null], {}, []])"),
         R"([1, [true, false, null], {}, []])"},
        {"64-bit integers in decimal", Json::array({INT64_MIN, UINT64_MAX}),
         "[-9223372036854775808, 18446744073709551615]"},
        {"floats", 1.5, "1.5"},
    };
    for (const auto& c : cases) {
        const std::string body = encode_body(c.value);
        EXPECT_EQ(body, c.expected) << c.what;
        // Parsing the body back checks the table as well: an expected text with a wrong escape
        // would not give the value again.
        EXPECT_EQ(Json::parse(body), c.value) << c.what;
    }
}

TEST(EncodeBody, RefusesTextThatIsNotUtf8) {
    Json payload = Json::object();
    // The byte 0xff occurs nowhere in UTF-8, so there is no character to escape. The call has to
    // throw rather than send a substitute.
    payload["streamer_name"] = std::string("ab\xff");
    EXPECT_THROW(encode_body(payload), ApiError);
    // These bytes have the shape of a three-byte sequence and would decode to U+D800, so a check
    // of lead and continuation bytes alone would let them pass.
    payload["streamer_name"] = std::string("\xed\xa0\x80");  // a lone surrogate
    EXPECT_THROW(encode_body(payload), ApiError);
}

TEST(EncodeQuery, FormEncodesEveryByteButUnreserved) {
    // A space becomes a plus sign, so a real plus has to become %2B to stay distinct. Pairs keep
    // the order given, b before a in the last row, and an empty value keeps its equals sign.
    const std::pair<Query, std::string> cases[] = {
        {{}, ""},
        {{{"streamer_token", "a b"}}, "streamer_token=a+b"},
        {{{"v", "+/*&="}}, "v=%2B%2F%2A%26%3D"},
        {{{"v", "~_.-AZaz09"}}, "v=~_.-AZaz09"},
        {{{"이름", "값"}}, "%EC%9D%B4%EB%A6%84=%EA%B0%92"},
        {{{"v", "%\n\x7f"}}, "v=%25%0A%7F"},
        {{{"b", "1"}, {"a", ""}}, "b=1&a="},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(encode_query(query), expected);
}

TEST(HttpWire, PostSendsAsciiBodyInOrderWithJsonContentType) {
    FakeService service;
    service.on("POST", "/shutdown/session/create",
               test::CannedResponse{200, R"({"manager_code": "AB12CD", "n": 3})"});
    Json payload = Json::object();
    payload["streamer_name"] = "방송인 \"A\\B\"";
    payload["note"] = "줄\n바꿈\t탭\b\f\r\x01\x7f/";
    payload["emoji"] = "😀";
    payload["allow_shutdown"] = true;
    payload["muted"] = false;
    payload["shutdown_delay_sec"] = 20;
    payload["offset"] = -5;
    payload["nested"] = Json::parse(R"([1, "둘", {"z": null, "a": []}])");

    const Json result = http_json(endpoint(service.url()), "POST", "/shutdown/session/create",
                                  payload);

    // The canned answer has spaces after colons and commas and dump() writes none, so this
    // compares the parsed result, not the raw text.
    EXPECT_EQ(result.dump(), R"({"manager_code":"AB12CD","n":3})");
    // Stops the test when nothing arrived, because front() on an empty list is undefined. A count
    // of two would mean that the request was repeated.
    ASSERT_EQ(service.requests().size(), 1u);
    const auto request = service.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body,
              R"({"streamer_name": "\ubc29\uc1a1\uc778 \"A\\B\"", )"
              R"("note": "\uc904\n\ubc14\uafc8\t\ud0ed\b\f\r\u0001\u007f/", )"
              R"("emoji": "\ud83d\ude00", "allow_shutdown": true, "muted": false, )"
              R"("shutdown_delay_sec": 20, "offset": -5, )"
              R"("nested": [1, "\ub458", {"z": null, "a": []}]})");
    EXPECT_TRUE(all_ascii(request.body));
    EXPECT_EQ(Json::parse(request.body), payload);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The length is that of the escaped text: a Hangul syllable counts six bytes as an escape, not
    // the three of its UTF-8 form.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    // curl can announce a larger body with "Expect: 100-continue" and wait for the server's
    // go-ahead; no such header may appear.
    EXPECT_FALSE(request.has_header("Expect"));
    // curl's default "Accept: */*" is removed too: the only header of ours is Content-Type.
    EXPECT_FALSE(request.has_header("Accept"));
}

TEST(HttpWire, RequestsWithoutPayloadCarryContentTypeAndNoBody) {
    FakeService service;
    service.on("GET", "/shutdown/session/status", test::CannedResponse{200, "{}"});
    service.on("POST", "/shutdown/session/refresh-code", test::CannedResponse{200, "{}"});
    // method is a std::string made from each literal, so the comparisons with "GET" below compare
    // text and not pointers.
    for (const std::string method : {"GET", "POST"}) {
        const std::string path =
            method == "GET" ? "/shutdown/session/status" : "/shutdown/session/refresh-code";
        http_json(endpoint(service.url()), method, path);
        // The two methods use different paths, so filtering by path leaves one request for each
        // pass although both share the service.
        const auto recorded = service.requests_to(path);
        ASSERT_EQ(recorded.size(), 1u) << method;
        EXPECT_EQ(recorded[0].method, method);
        EXPECT_EQ(recorded[0].header("Content-Type"), "application/json") << method;
        EXPECT_EQ(recorded[0].body, "") << method;
        EXPECT_FALSE(recorded[0].has_header("Transfer-Encoding")) << method;
        // A GET without a body states no length, while an empty POST states 0 so that the server
        // knows nothing follows.
        if (method == "GET") {
            EXPECT_FALSE(recorded[0].has_header("Content-Length"));
        } else {
            EXPECT_EQ(recorded[0].header("Content-Length"), "0");
        }
    }
}

TEST(HttpWire, TargetIsBaseUrlThenPathThenFormEncodedQuery) {
    FakeService service;
    service.on("GET", "/shutdown/session/status", test::CannedResponse{200, "{}"});
    service.on("GET", "/api/v1/shutdown/session/status", test::CannedResponse{200, "{}"});
    const std::string host = "127.0.0.1:" + std::to_string(service.port());
    struct Case {
        std::string base;
        Query query;
        std::string target;
    };
    // In the Korean row the & and = inside the value become %26 and %3D, so they cannot be read as
    // the start of another pair. The /api/v1 row keeps the path of the base URL in front, and the
    // last row writes the scheme in capitals, which URLs allow.
    const Case cases[] = {
        {service.url(), {}, "/shutdown/session/status"},
        {service.url(), {{"streamer_token", "a b+/*~_.-"}},
         "/shutdown/session/status?streamer_token=a+b%2B%2F%2A~_.-"},
        {service.url(), {{"이름", "값&x=y"}, {"n", "1"}},
         "/shutdown/session/status?%EC%9D%B4%EB%A6%84=%EA%B0%92%26x%3Dy&n=1"},
        {service.url() + "/api/v1", {{"t", "1"}}, "/api/v1/shutdown/session/status?t=1"},
        {"HTTP://" + host, {}, "/shutdown/session/status"},
    };
    for (const auto& c : cases) {
        // The service keeps its records from row to row, so each row checks the growth by one
        // instead of a fixed total.
        const size_t before = service.requests().size();
        EXPECT_NO_THROW(http_json(endpoint(c.base), "GET", "/shutdown/session/status",
                                  std::nullopt, c.query))
            << c.target;
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.target;
        EXPECT_EQ(requests.back().target, c.target);
    }
}

}  // namespace
}  // namespace vantrel
