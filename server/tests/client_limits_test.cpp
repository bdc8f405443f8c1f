// SPDX-License-Identifier: Apache-2.0
// The per-address and global limits against what goes wrong around them: a wall clock that
// steps, a proxy that appends its own X-Forwarded-For line, a store that cannot answer.
#include "api/json_body.h"
#include "api/service_api.h"
#include "storage/sqlite_store.h"
#include "support/failing_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vantrel::service {
namespace {

using testing::FailingStore;
using testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr Millis kMinute = 60'000;
constexpr Millis kDay = 24 * 60 * kMinute;

// The service's API on a real SQLite store, with a wall clock and a monotonic clock that the
// test moves apart.
class ClientLimits : public ::testing::Test {
protected:
    explicit ClientLimits(std::string trusted_proxies = "127.0.0.1, 10.0.0.0/8") {
        ApiSettings settings;
        settings.proxies = *TrustedProxies::parse(trusted_proxies, nullptr);
        const Clock clock([this] { return wall_; }, [this] { return steady_; });
        sessions_ = std::make_unique<SessionService>(failing_, clock, ServiceSettings{},
                                                     load_or_create_code_key(dir_.str() + "/code.key"));
        api_ = std::make_unique<ServiceApi>(*sessions_, failing_, clock, settings);
    }

    HttpResponse call(std::string method, std::string target, std::string body, Headers headers = {},
                      std::string peer = "192.0.2.1") {
        HttpRequest request;
        request.method = std::move(method);
        request.target = target;
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.peer = std::move(peer);
        return api_->handle(request);
    }
    int join(const std::string& code, const std::string& peer, Headers headers = {},
             const std::string& name = "매니저") {
        return call("POST", "/api/manager/join", dump(Json{{"manager_code", code}, {"manager_name", name}}),
                    std::move(headers), peer)
            .status;
    }
    int poll(const std::string& token, const std::string& peer) {
        return call("GET", "/shutdown/session/status?streamer_token=" + token, "", {}, peer).status;
    }
    // A new session: its token and code.
    std::pair<std::string, std::string> session(const std::string& peer = "198.51.100.200") {
        const HttpResponse created = call("POST", "/shutdown/session/create",
                                          dump(Json{{"streamer_name", "하늘토끼"}, {"shutdown_delay_sec", 20}}),
                                          {}, peer);
        EXPECT_EQ(created.status, 200);
        const Json body = Json::parse(created.body, nullptr, false);
        return {body.value("streamer_token", ""), body.value("manager_code", "")};
    }
    // Time passes on both clocks.
    void pass(Millis ms) {
        wall_ += ms;
        steady_ += ms;
    }

    TempDir dir_;
    SqliteStore store_{dir_.str()};
    FailingStore failing_{store_};
    Millis wall_ = 1'800'000'000'000;
    Millis steady_ = 5'000;  // since boot
    std::unique_ptr<SessionService> sessions_;
    std::unique_ptr<ServiceApi> api_;
};

// A streamer's client polls every 3 s, 200 polls a ten minutes against 600 a minute per
// address: it is never refused, however the wall clock steps meanwhile. Timed by the wall
// clock, a step back froze the bucket (spent in about half an hour, then 429 until the wall
// clock caught up), and a step forward refilled a guesser's attempts at once.
TEST_F(ClientLimits, BucketsKeepTheirPaceWhenTheWallClockSteps) {
    for (const Millis step : {-kDay, kDay}) {
        SCOPED_TRACE(step);
        const std::string streamer = step < 0 ? "198.51.100.1" : "198.51.100.2";
        const std::string guesser = step < 0 ? "203.0.113.1" : "203.0.113.2";
        const auto [token, code] = session();
        for (int i = 0; i < 10; ++i) ASSERT_EQ(join("ZZZZZ-ZZZZZ", guesser), 403) << i;
        ASSERT_EQ(join("ZZZZZ-ZZZZZ", guesser), 429);
        ASSERT_EQ(poll(token, streamer), 200);
        wall_ += step;

        int refused = 0;
        for (int i = 0; i < 900; ++i) {  // 45 minutes of polls
            pass(3'000);
            if (poll(token, streamer) != 200) ++refused;
        }
        EXPECT_EQ(refused, 0);
        // The guesser regained what 45 minutes give (one attempt in 6 minutes), no more.
        int regained = 0;
        while (join("ZZZZZ-ZZZZZ", guesser) == 403) ++regained;
        EXPECT_EQ(regained, 7);
        // The buckets still bound: a burst of 600 requests at once empties the streamer's.
        for (int i = 0; i < 600 && poll(token, streamer) == 200;) ++i;
        EXPECT_EQ(poll(token, streamer), 429);
        pass(kMinute);  // and a global budget of wrong codes spent above has room again
    }
}

// Behind a trusted proxy that appends a field line of its own (HAProxy's `option forwardfor`)
// the client's lines come first: the lines are one list, read from the right.
TEST_F(ClientLimits, EveryForwardedForLineIsOneListReadFromTheRight) {
    struct Case {
        std::string peer;
        std::vector<std::string> lines;
        std::string client;
    };
    const Case cases[] = {
        {"127.0.0.1", {"6.6.6.6", "203.0.113.9"}, "203.0.113.9"},  // the reproduced fault
        {"127.0.0.1", {"6.6.6.6, 7.7.7.7", "203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
        {"127.0.0.1", {"203.0.113.9", "10.0.0.2", "10.0.0.3"}, "203.0.113.9"},
        {"127.0.0.1", {"10.0.0.3", "10.0.0.2"}, "10.0.0.3"},  // all trusted: the farthest
        {"127.0.0.1", {"203.0.113.9", ""}, "203.0.113.9"},    // an empty line is no hop
        {"127.0.0.1", {"203.0.113.9, ,10.0.0.2,"}, "203.0.113.9"},
        {"127.0.0.1", {"garbage", "203.0.113.9"}, "203.0.113.9"},
        {"127.0.0.1", {"203.0.113.9", "garbage"}, "127.0.0.1"},  // the chain breaks at the proxy
        {"127.0.0.1", {"6.6.6.6", "[2001:db8::7]"}, "2001:db8::7"},
        {"198.51.100.7", {"203.0.113.9", "10.0.0.2"}, "198.51.100.7"},  // not a proxy: ignored
    };
    for (const Case& c : cases) {
        std::string trace = c.peer;
        Headers headers;
        for (const std::string& line : c.lines) {
            headers.emplace_back("x-forwarded-for", line);
            trace += " | " + line;
        }
        headers.emplace_back("x-other", "1");
        SCOPED_TRACE(trace);
        EXPECT_EQ(call("GET", "/healthz", "", headers, c.peer).client, c.client);
    }
}

// The attack the first-line reading allowed: naming a victim's address in a line of one's own
// to spend the victim's attempts. The guesser pays; the victim's manager still gets in.
TEST_F(ClientLimits, AForgedForwardedForLineSpendsOnlyTheSendersBucket) {
    const auto [token, code] = session();
    const std::string victim = "198.51.100.7";
    const std::string attacker = "203.0.113.66";
    for (int i = 0; i < 15; ++i)
        join("ZZZZZ-ZZZZZ", "127.0.0.1", {{"x-forwarded-for", victim}, {"x-forwarded-for", attacker}});
    EXPECT_EQ(join("ZZZZZ-ZZZZZ", "127.0.0.1", {{"x-forwarded-for", attacker}}), 429);
    EXPECT_EQ(join(code, "127.0.0.1", {{"x-forwarded-for", victim}}), 200);
}

// Only a wrong code is paid for: a join that ends otherwise, the store's failure included,
// gives both the address's and the global token back.
TEST_F(ClientLimits, AJoinThatEndsInAnythingButAWrongCodeCostsNothing) {
    const auto [token, code] = session();
    const std::string manager = "198.51.100.7";
    failing_.fail_updates = true;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(join("ZZZZZ-ZZZZZ", manager), 503) << i;  // > 10 and > 30
    failing_.fail_updates = false;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(join(code, manager, {}, std::string(41, 'a')), 422) << i;

    // Every attempt is still there: ten for the address, thirty for everyone.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(join("ZZZZZ-ZZZZZ", manager), 403) << i;
    EXPECT_EQ(join("ZZZZZ-ZZZZZ", manager), 429);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(join("ZZZZZ-ZZZZZ", "203.0.113." + std::to_string(i / 5)), 403) << i;
    EXPECT_EQ(join("ZZZZZ-ZZZZZ", "203.0.113.77"), 429);
}

}  // namespace
}  // namespace vantrel::service
