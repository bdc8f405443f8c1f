// SPDX-License-Identifier: Apache-2.0
// HTTP routing and the limits, on whole requests as the server hands them over.
#include "api/json_body.h"
#include "api/service_api.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"
#include "support/pg_cluster.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "web/web_assets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace vantrel::service {
namespace {

using testing::TempDir;

// Puts whole HttpRequest values through ServiceApi::handle, with no socket in between, and checks
// the status, headers and JSON that come back. The base fixture stacks a SQLite store, the session
// service and the API in that order, all on one clock that a test moves by hand; the fixtures
// derived from it differ in the ApiSettings they pass up. Most tests open a session as the
// streamer's client, take its code to join as a manager, then follow a request between the two
// through polls. An Answer keeps the raw response beside its parsed body, since some checks are on
// bytes, shared buffers or the client address.
struct Answer {
    int status = 0;
    Json body;
    HttpResponse raw;
    // Compares names exactly, case included, and returns the first match. A header that is absent
    // and one that is empty both give "", which is what the checks for no Content-Encoding or no
    // Set-Cookie rely on.
    std::string header(std::string_view name) const {
        for (const auto& [key, value] : raw.headers)
            if (key == name) return value;
        return {};
    }
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder, the
// same start time and unspent budgets. What a test uses up, such as a join code or an address's
// attempts, does not reach the next one.
class ServiceApiTest : public ::testing::Test {
protected:
    // The settings are fixed when the API is built, so a test that needs others either derives a
    // fixture that passes them here or replaces api_ with a new ServiceApi over the same sessions
    // and store.
    explicit ServiceApiTest(ApiSettings settings = {}) : settings_(std::move(settings)) {
        store_ = std::make_unique<SqliteStore>(dir_.str());
        // The clock is a lambda that reads now_ at each call, here and for the API below. Adding
        // to now_ therefore moves sessions and limits together, and no test has to sleep for a
        // bucket to refill.
        sessions_ = std::make_unique<SessionService>(*store_, [this] { return now_; }, ServiceSettings{},
                                                     load_or_create_code_key(dir_.str() + "/code.key"));
        api_ = std::make_unique<ServiceApi>(*sessions_, *store_, [this] { return now_; }, settings_);
    }

    Answer call(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string peer = "192.0.2.1",
                bool tls = false) {
        HttpRequest request;
        request.method = std::move(method);
        // Copied, not moved like the others, because the path and query are still cut out of
        // target below.
        request.target = target;
        const auto question = target.find('?');
        // Without a question mark, question is npos and substr takes the whole target, leaving the
        // query empty. "/shutdown/session/status?streamer_token=x" splits into the path
        // "/shutdown/session/status" and the query "streamer_token=x".
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.peer = std::move(peer);
        request.tls = tls;
        Answer answer;
        answer.raw = api_->handle(request);
        answer.status = answer.raw.status;
        // Other content types leave body null, so pages and downloads are checked through raw. The
        // parse runs without exceptions: broken JSON gives a discarded value, which is not an
        // object and compares unequal to what a test expects, instead of ending the test with a
        // throw. A shared body is read first when there is one.
        if (answer.raw.content_type.starts_with("application/json"))
            answer.body = Json::parse(answer.raw.shared_body ? *answer.raw.shared_body : answer.raw.body, nullptr, false);
        return answer;
    }
    Answer post(const std::string& path, const Json& body, std::string peer = "192.0.2.1") {
        return call("POST", path, dump(body), {}, std::move(peer));
    }

    // A session that allows shutdowns; its token and code.
    std::pair<std::string, std::string> session() {
        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this
        // one has to return a pair. The create comes from the default address and takes one from
        // that address's create budget, which counts where a test spends the budget to its end.
        const Answer created = post("/shutdown/session/create", {{"streamer_name", "하늘토끼"}, {"shutdown_delay_sec", 20}});
        EXPECT_EQ(created.status, 200);
        const std::string token = created.body.value("streamer_token", "");
        EXPECT_EQ(post("/shutdown/session/toggle", {{"streamer_token", token}, {"allow_shutdown", true}}).status, 200);
        return {token, created.body.value("manager_code", "")};
    }
    // Sends no use_cookie, so a manager who gets in finds the token in the body. The peer has no
    // default because wrong codes are counted by address, and a test has to say whose attempt it
    // is.
    Answer join(const std::string& code, const std::string& peer) {
        return post("/api/manager/join", {{"manager_code", code}, {"manager_name", "매니저"}}, peer);
    }

    // The order of these members matters: they are destroyed from the bottom up, so the API goes
    // before the service and store it was given by reference, and the folder goes last, once the
    // database in it is closed.
    TempDir dir_;
    Millis now_ = 1'800'000'000'000;
    ApiSettings settings_;
    std::unique_ptr<SqliteStore> store_;
    std::unique_ptr<SessionService> sessions_;
    std::unique_ptr<ServiceApi> api_;
};

// One round of the protocol: the streamer creates and polls, a manager joins and asks, the
// client's next poll carries the request, and its consume is what the manager then reads as the
// state.
TEST_F(ServiceApiTest, StreamerEndpointsSpeakTheClientsProtocol) {
    const auto [token, code] = session();
    Answer status = call("GET", "/shutdown/session/status?streamer_token=" + token);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["manager_code"], code);
    EXPECT_EQ(status.body["manager_connected"], false);
    EXPECT_EQ(status.body["shutdown_requested"], false);
    EXPECT_EQ(status.body["shutdown_delay_sec"], 20);
    EXPECT_EQ(status.header("Cache-Control"), "no-store");

    const Answer delay = post("/shutdown/session/delay", {{"streamer_token", token}, {"shutdown_delay_sec", 7}});
    // Compares the whole body, so an extra field would fail too. The parentheses around the Json
    // keep commas inside the braces from being read as separators between the macro's arguments.
    EXPECT_EQ(delay.body, (Json{{"shutdown_delay_sec", 7}}));
    const Answer joined = join(code, "198.51.100.7");
    ASSERT_EQ(joined.status, 200);
    const std::string manager = joined.body.value("manager_token", "");
    const Answer asked = call("POST", "/api/manager/shutdown", "", {{"authorization", "Bearer " + manager}});
    ASSERT_EQ(asked.status, 202);
    status = call("GET", "/shutdown/session/status?streamer_token=" + token);
    EXPECT_EQ(status.body["shutdown_requested"], true);
    // The id the manager was given is the one the client is told. The consume below sends it back
    // from this poll, so the outcome lands on the request that was delivered.
    EXPECT_EQ(status.body["shutdown_request_id"], asked.body["request"]["id"]);
    EXPECT_EQ(status.body["request_actor"], "매니저");
    // The 7 set through the delay endpoint, not the 20 the session was created with: a request is
    // delivered with the delay in force.
    EXPECT_EQ(status.body["shutdown_delay_sec"], 7);
    EXPECT_EQ(status.body["manager_name"], "매니저");
    // A code is good for one join, so once a manager is in, the poll has none to show. Before the
    // join the same field held the code.
    EXPECT_FALSE(status.body.contains("manager_code"));

    const Answer consumed = post("/shutdown/consume", {{"streamer_token", token},
                                                      {"request_id", status.body["shutdown_request_id"]},
                                                      {"result", "executed"}});
    EXPECT_EQ(consumed.status, 200);
    const Answer seen = call("GET", "/api/manager/session", "", {{"authorization", "Bearer " + manager}});
    EXPECT_EQ(seen.body["request"]["state"], "executed");
    // The clock has not moved since the client last polled, so it still counts as online.
    EXPECT_EQ(seen.body["client_online"], true);
}

TEST_F(ServiceApiTest, BadRequestsGetAClearDetailAndChangeNothing) {
    const auto [token, code] = session();
    // Target and body are strings rather than literals because some cases splice in the live
    // session's token. With a real token the refusal comes from the bad value and not from an
    // unknown session.
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
    };
    // The statuses keep apart what went wrong: 404 for an unknown path or session, 405 for a known
    // path with the wrong method, 400 for a body or field that is missing, malformed or of the
    // wrong type, 422 for a value of the right type that is not allowed, 409 for a consume when
    // nothing was requested, 401 for a manager call without a login. The delay of twenty nines
    // does not fit in 64 bits, so the JSON library reads it as a floating number, and it is
    // refused as 1.5 is.
    const Case cases[] = {
        {"GET", "/nowhere", "", 404},
        {"GET", "/shutdown/session/create", "", 405},
        {"POST", "/shutdown/session/status", "", 405},
        {"POST", "/shutdown/session/create", "", 400},
        {"POST", "/shutdown/session/create", "{", 400},
        {"POST", "/shutdown/session/create", "[1]", 400},
        {"POST", "/shutdown/session/create", R"({"streamer_name": "a"})", 400},
        {"POST", "/shutdown/session/create", R"({"streamer_name": 5, "shutdown_delay_sec": 1})", 400},
        {"POST", "/shutdown/session/create", R"({"streamer_name": "a", "shutdown_delay_sec": 1.5})", 400},
        {"POST", "/shutdown/session/create", R"({"streamer_name": "a", "shutdown_delay_sec": 99999999999999999999})", 400},
        {"POST", "/shutdown/session/create", R"({"a": [[[[[[[[[[[[1]]]]]]]]]]]]})", 400},
        {"POST", "/shutdown/session/toggle", R"({"streamer_token": ")" + token + R"(", "allow_shutdown": 0})", 400},
        {"POST", "/shutdown/session/delay", R"({"streamer_token": ")" + token + R"(", "shutdown_delay_sec": 500})", 422},
        {"POST", "/shutdown/consume", R"({"streamer_token": ")" + token + R"(", "request_id": 1, "result": "done"})", 422},
        {"POST", "/shutdown/consume", R"({"streamer_token": ")" + token + R"(", "request_id": 1, "result": "executed"})", 409},
        {"GET", "/shutdown/session/status", "", 400},
        {"GET", "/shutdown/session/status?streamer_token=x", "", 404},
        {"POST", "/api/manager/shutdown", "", 401},
        {"GET", "/api/manager/session", "", 401},
        {"POST", "/api/manager/join", R"({"manager_code": "x"})", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const Answer answer = call(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, c.status);
        // Has to stop the test when it fails: the next line looks up a key in a const Json, which
        // throws when the value is not an object.
        ASSERT_TRUE(answer.body.is_object());
        EXPECT_TRUE(answer.body["detail"].is_string() && !answer.body["detail"].get<std::string>().empty());
    }
    // Nothing above changed the session.
    const Answer status = call("GET", "/shutdown/session/status?streamer_token=" + token);
    // The refused toggle and the refused delay of 500 were sent with this session's own token, so
    // a change made before the check would show here as false or 500.
    EXPECT_EQ(status.body["shutdown_delay_sec"], 20);
    EXPECT_EQ(status.body["allow_shutdown"], true);
    EXPECT_EQ(status.body["manager_code"], code);
}

// Each address has a budget of ten wrong codes. The budget is looked at before the code, so an
// answer under the limit cannot tell whether the guess was right.
TEST_F(ServiceApiTest, WrongCodesFromOneAddressAreCutOffEvenBeforeTheRightOne) {
    const auto [token, code] = session();
    const std::string guesser = "203.0.113.9";
    int answered = 0, limited = 0;
    for (int i = 0; i < 25; ++i) {
        // The last character runs through the ten in the string, giving ZZZZZ-ZZZZ2 to ZZZZZ-ZZZZB
        // and then starting over. Well-formed codes that match no session are answered 403, and
        // those are the ones counted.
        const Answer answer = join("ZZZZZ-ZZZZ" + std::string(1, "23456789AB"[i % 10]), guesser);
        if (answer.status == 403) ++answered;
        if (answer.status == 429) {
            ++limited;
            // stoi throws when the header is missing or not a number, which fails the test as
            // well. The wait has to be positive, or a client would try again at once.
            EXPECT_GT(std::stoi(answer.header("Retry-After")), 0);
        }
    }
    // Of the 25 attempts the first ten get a real answer and the other 15 are held back. The clock
    // stands still in the loop, so nothing refills between them.
    EXPECT_EQ(answered, 10);
    EXPECT_EQ(limited, 15);
    // The right code does not get through from that address until its bucket refills...
    EXPECT_EQ(join(code, guesser).status, 429);
    // ...while a manager elsewhere is not held up.
    const auto [token2, code2] = session();
    // Uses a second session's code, since a join spends the code and the first one is still needed
    // below, when the guesser's address is let through again.
    EXPECT_EQ(join(code2, "198.51.100.7").status, 200);
    now_ += 6 * 60 * 1000;  // one attempt regained
    EXPECT_EQ(join(code, guesser).status, 200);
    // A right code costs nothing: the next attempt is still there.
    now_ += 6 * 60 * 1000;
    EXPECT_EQ(join("ZZZZZ-ZZZZZ", guesser).status, 403);
}

// The second bound on guessing, over all addresses together. Ten addresses with ten attempts each
// would have 100 between them; the first three use 3 x 10 = 30, and the other seven are refused
// although their own budgets are untouched.
TEST_F(ServiceApiTest, WrongCodesFromManyAddressesSpendOneGlobalBudget) {
    const auto [token, code] = session();
    int wrong = 0;
    for (int address = 0; address < 10 && wrong < 40; ++address)
        for (int i = 0; i < 10; ++i)
            if (join("ZZZZZ-ZZZZZ", "203.0.113." + std::to_string(address)).status == 403) ++wrong;
    // The total stops at 30, below the 40 in the loop's condition, so all ten addresses are tried.
    // The 40 keeps the loop short if the global bound ever fails to hold.
    EXPECT_EQ(wrong, 30);
    // A fresh address with the right code waits too: the price of the bound.
    const Answer held = join(code, "198.51.100.7");
    // This address has sent no wrong code, so the 429 can only come from the shared budget. One
    // minute is enough to bring back an attempt there, and the same code, not spent by the
    // refusal, then joins.
    EXPECT_EQ(held.status, 429);
    now_ += 60 * 1000;
    EXPECT_EQ(join(code, "198.51.100.7").status, 200);
}

// With the budget in a database that several instances share: a join the database cannot
// answer is refused (503) and costs its address nothing; the address has all its attempts
// once the database is back.
TEST(SharedJoinBudget, AnOutageRefusesJoinsWithoutSpendingTheAddressesAttempts) {
    testing::PgCluster& cluster = testing::PgCluster::shared();
    const std::string url = cluster.create_database();
    Millis now = 1'800'000'000'000;
    {
        // The inner block ends the API, the service and the store before the database is dropped
        // at the end; PostgreSQL by default refuses to drop a database that still has connections.
        PostgresStore store({url, 2});
        SessionService sessions(store, [&] { return now; }, ServiceSettings{}, CodeKey{});
        ApiSettings settings;
        // The shared bucket is made by the store and takes its size and rate from the global join
        // limit in the settings. It has to be in place before the API is built from them.
        settings.failed_joins_shared = store.bucket("failed_joins", settings.failed_joins_global.capacity,
                                                    settings.failed_joins_global.per_hour);
        ServiceApi api(sessions, store, [&] { return now; }, settings);
        // Every call comes from one address, because the point is what an outage does to that
        // address's own budget. Only the status is kept.
        auto post = [&](const std::string& path, const Json& body) {
            HttpRequest request;
            request.method = "POST";
            request.target = request.path = path;
            request.body = dump(body);
            request.peer = "203.0.113.9";
            return api.handle(request).status;
        };
        auto join = [&](const std::string& code) {
            return post("/api/manager/join", {{"manager_code", code}, {"manager_name", "매니저"}});
        };
        // Created through the service and not over HTTP, before the outage, so there is a right
        // code to try afterwards. std::get throws if the create was refused, which ends the test
        // here.
        const Outcome<Created> created = sessions.create("", 20);
        const std::string code = std::get<Created>(created).manager_code;

        // Connected to the postgres database, because a connection cannot forbid connections to
        // the database it is in, and it would end itself with the others below.
        testing::PgConnection admin(cluster.url("postgres"));
        const std::string name = testing::PgCluster::database_of(url);
        // New connections are forbidden first and the open ones ended after. The other way round,
        // the store could reconnect between the two steps and the outage would not be one. The
        // timeout given to pg_terminate_backend makes it wait for each backend to be gone.
        admin.exec("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
        admin.query("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = '" + name + "'");
        // Twelve attempts are more than the ten an address has. If the outage charged for them,
        // the last ones would be 429 instead of 503, and the ten wrong codes after it would not
        // all be answered.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(join("ZZZZZ-ZZZZZ"), 503) << i;
        admin.exec("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");

        EXPECT_EQ(join(code), 200);
        // The clock was never moved, so nothing has refilled: ten answers and then a 429 mean that
        // neither the twelve failed joins nor the right code took anything from the address.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(join("ZZZZZ-ZZZZZ"), 403) << i;
        EXPECT_EQ(join("ZZZZZ-ZZZZZ"), 429);
    }
    cluster.drop_database(url);
}

class TrustedProxyTest : public ServiceApiTest {
protected:
    // Static because it runs to make the base class's argument, before this object's own part
    // exists. The derived fixtures below pass their settings the same way.
    static ApiSettings with_proxy() {
        ApiSettings settings;
        settings.proxies = *TrustedProxies::parse("127.0.0.1, 10.0.0.0/8", nullptr);
        return settings;
    }
    TrustedProxyTest() : ServiceApiTest(with_proxy()) {}
};

TEST_F(TrustedProxyTest, ClientAddressComesFromForwardedForOnlyThroughTrustedProxies) {
    struct Case {
        std::string peer;
        std::string forwarded;
        std::string client;
    };
    const Case cases[] = {
        {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
        {"127.0.0.1", "6.6.6.6, 203.0.113.5", "203.0.113.5"},         // left of the client: made up
        {"127.0.0.1", "6.6.6.6, 203.0.113.5, 10.1.2.3", "203.0.113.5"},  // through a second proxy
        {"127.0.0.1", "10.9.9.9", "10.9.9.9"},                         // all trusted: the farthest
        {"127.0.0.1", "garbage", "127.0.0.1"},
        {"198.51.100.7", "203.0.113.5", "198.51.100.7"},               // not a proxy: header ignored
        {"::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer + " / " + c.forwarded);
        EXPECT_EQ(call("GET", "/healthz", "", {{"x-forwarded-for", c.forwarded}}, c.peer).raw.client, c.client);
    }
}

// The peer is not one of the proxies, so its header is ignored and all eleven attempts count
// against 198.51.100.7. If the header were believed, each attempt would come from a new address
// with a full budget and the eleventh would be 403, not 429.
TEST_F(TrustedProxyTest, SpoofedForwardedForDoesNotEscapeTheLimits) {
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(call("POST", "/api/manager/join", R"({"manager_code": "ZZZZZ-ZZZZZ", "manager_name": "a"})",
                       {{"x-forwarded-for", "203.0.113." + std::to_string(i)}}, "198.51.100.7")
                      .status,
                  403);
    EXPECT_EQ(call("POST", "/api/manager/join", R"({"manager_code": "ZZZZZ-ZZZZZ", "manager_name": "a"})",
                   {{"x-forwarded-for", "203.0.113.99"}}, "198.51.100.7")
                  .status,
              429);
}

TEST_F(ServiceApiTest, PageSessionLivesInAStrictCookieAndChangesNeedOurOrigin) {
    const auto [token, code] = session();
    const std::string origin = "http://svc.test";
    const std::string body = dump(Json{{"manager_code", code}, {"manager_name", "매니저"}, {"use_cookie", true}});
    // The origin is checked before the code is used: the same code still joins in the next call.
    EXPECT_EQ(call("POST", "/api/manager/join", body, {{"host", "svc.test"}, {"origin", "https://evil.test"}}).status,
              403);
    const Answer joined = call("POST", "/api/manager/join", body, {{"host", "svc.test"}, {"origin", origin}});
    ASSERT_EQ(joined.status, 200);
    // The token travels in the cookie alone. HttpOnly hides it from the page's scripts, and
    // repeating it in the body would undo that.
    EXPECT_FALSE(joined.body.contains("manager_token"));
    const std::string cookie = joined.header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP: a Secure cookie would not come back
    // Up to the first semicolon is the name=value pair, the part a browser sends back; the
    // attributes after it stay in the browser.
    const std::string pair = cookie.substr(0, cookie.find(';'));

    // Reading needs the cookie but no Origin, and the cookie is found among others. The POSTs
    // below change something, so the same cookie is refused when Origin is missing or foreign.
    EXPECT_EQ(call("GET", "/api/manager/session", "", {{"cookie", "a=b; " + pair}}).status, 200);
    EXPECT_EQ(call("POST", "/api/manager/shutdown", "", {{"cookie", pair}, {"host", "svc.test"}}).status, 403);
    EXPECT_EQ(call("POST", "/api/manager/shutdown", "",
                   {{"cookie", pair}, {"host", "svc.test"}, {"origin", "https://evil.test"}})
                  .status,
              403);
    EXPECT_EQ(call("POST", "/api/manager/shutdown", "", {{"cookie", pair}, {"host", "svc.test"}, {"origin", origin}})
                  .status,
              202);

    // Under TLS the cookie is Secure and the origin is https.
    const auto [token2, code2] = session();
    const std::string body2 = dump(Json{{"manager_code", code2}, {"manager_name", "매니저"}, {"use_cookie", true}});
    // The last argument marks the connection itself as TLS, so the scheme comes from there and no
    // forwarded header is involved.
    const Answer secure = call("POST", "/api/manager/join", body2, {{"host", "svc.test"}, {"origin", "https://svc.test"}},
                               "192.0.2.1", true);
    ASSERT_EQ(secure.status, 200);
    EXPECT_NE(secure.header("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST_F(ServiceApiTest, PageIsServedFromTheBinaryUnderAStrictPolicy) {
    const Answer page = call("GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.raw.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.raw.body.find("lang=\"ko\""), std::string::npos);
    const std::string policy = page.header("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    // Without 'unsafe-inline' a browser does not run scripts written into the page, so the page's
    // code has to stay in files of its own that 'self' allows.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    // Paths that are not among the built-in assets get 404, whether they climb out of the root or
    // name a source file.
    EXPECT_EQ(call("GET", "/../sessions.db").status, 404);
    EXPECT_EQ(call("GET", "/web_assets.h").status, 404);
}

// A manager's login outlives the browser, and ends on the server all the same: by leaving,
// by the streamer's new code, and with it a request not yet carried out is withdrawn.
TEST_F(ServiceApiTest, ThePagesLoginLastsButEndsWithLeaveOrANewCode) {
    const std::string origin = "http://svc.test";
    // Joins as the page does and returns the cookie pair for later calls. Max-Age is 30 days in
    // seconds, 30 x 86,400 = 2,592,000.
    auto join_by_cookie = [&](const std::string& code) {
        const Answer joined = call("POST", "/api/manager/join",
                                   dump(Json{{"manager_code", code}, {"manager_name", "매니저"}, {"use_cookie", true}}),
                                   {{"host", "svc.test"}, {"origin", origin}});
        EXPECT_EQ(joined.status, 200);
        const std::string cookie = joined.header("Set-Cookie");
        EXPECT_NE(cookie.find("; Max-Age=2592000;"), std::string::npos) << cookie;
        return cookie.substr(0, cookie.find(';'));
    };
    auto as_page = [&](const std::string& method, const std::string& path, const std::string& pair) {
        // Sends the page's own Origin each time, so a refusal in this test is about the login and
        // not about where the call came from.
        return call(method, path, method == "POST" ? "{}" : "", {{"cookie", pair}, {"host", "svc.test"}, {"origin", origin}});
    };
    auto streamer_status = [&](const std::string& token) { return call("GET", "/shutdown/session/status?streamer_token=" + token).body; };

    // Leaving with a request on its way withdraws it: the client's next poll carries nothing.
    auto [token, code] = session();
    const std::string pair = join_by_cookie(code);
    ASSERT_EQ(as_page("POST", "/api/manager/shutdown", pair).status, 202);
    // The default given to value() is the opposite of what is expected, here and after the leave
    // below, so a missing field fails the check and does not pass for the answer.
    EXPECT_EQ(streamer_status(token).value("shutdown_requested", false), true);
    const Answer left = as_page("POST", "/api/manager/leave", pair);
    ASSERT_EQ(left.status, 200);
    // Max-Age=0 tells the browser to drop the cookie. The server does not depend on that: the old
    // pair, sent once more below, is already 401.
    EXPECT_NE(left.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(streamer_status(token).value("shutdown_requested", true), false);
    EXPECT_EQ(as_page("GET", "/api/manager/session", pair).status, 401);

    // An executed request is not undone by leaving.
    const std::string code2 = streamer_status(token).value("manager_code", "");
    const std::string pair2 = join_by_cookie(code2);
    // The next manager reads why that request ended: its manager left, not a new code.
    const Answer withdrawn = as_page("GET", "/api/manager/session", pair2);
    EXPECT_EQ(withdrawn.body["request"].value("state", ""), "cancelled");
    // The text says that the request was cancelled because the manager left the session.
    EXPECT_EQ(withdrawn.body["request"].value("detail", ""), "매니저가 세션을 나가서 요청이 취소되었습니다.");
    const Answer sent = as_page("POST", "/api/manager/shutdown", pair2);
    ASSERT_EQ(sent.status, 202);
    // The 0LL makes value() return a 64-bit number, so the id is not cut down to an int on its way
    // into the poll check and the consume.
    const auto id = sent.body["request"].value("id", 0LL);
    EXPECT_EQ(streamer_status(token).value("shutdown_request_id", 0LL), id);  // delivered
    EXPECT_EQ(post("/shutdown/consume", {{"streamer_token", token}, {"request_id", id}, {"result", "executed"}}).status, 200);
    ASSERT_EQ(as_page("POST", "/api/manager/leave", pair2).status, 200);

    // The next manager finds it executed, not withdrawn.
    const std::string code3 = streamer_status(token).value("manager_code", "");
    const std::string pair3 = join_by_cookie(code3);
    const Answer seen = as_page("GET", "/api/manager/session", pair3);
    EXPECT_EQ(seen.body["request"].value("state", ""), "executed");
    EXPECT_EQ(seen.status, 200);
    // The streamer's new code ends the cookie's token at once, however long the cookie lives.
    EXPECT_EQ(post("/shutdown/session/refresh-code", {{"streamer_token", token}}).status, 200);
    EXPECT_EQ(as_page("GET", "/api/manager/session", pair3).status, 401);
}

// The page's files go out compressed when the browser takes gzip, each form under its own
// strong tag, and a reload that names the tag gets 304 without a body.
TEST_F(ServiceApiTest, PageFilesAreCompressedOnceAndRevalidatedByTheirTags) {
    struct Case {
        std::string accept;
        bool gzip;
    };
    // An empty accept means that no Accept-Encoding is sent, and the plain form is due. Coding
    // names are matched whatever their case, a weight of zero refuses, and gzip named with weight
    // zero wins over a "*" beside it, while "*" alone takes gzip.
    const std::vector<Case> cases{{"", false},
                                  {"gzip, deflate, br", true},
                                  {"br;q=1.0, GZIP;q=0.5", true},
                                  {"gzip;q=0", false},
                                  {"gzip;q=0.000, *", false},
                                  {"*", true},
                                  {"identity", false}};
    for (const std::string path : {"/", "/app.js", "/style.css", "/manifest.webmanifest"}) {
        // "/" stands for index.html; the other paths are asset names with a slash in front.
        const WebAsset* asset = find_web_asset(path == "/" ? "index.html" : path.substr(1));
        ASSERT_NE(asset, nullptr) << path;
        ASSERT_FALSE(asset->gzip.empty()) << path;
        // The compressed form must be less than half the size: a file of 10,000 bytes has to come
        // in under 5,000. The manifest only has to get smaller, hence the factor of 1.
        EXPECT_LT(asset->gzip.size() * (path == "/manifest.webmanifest" ? 1 : 2), asset->bytes.size()) << path;
        EXPECT_NE(asset->etag, asset->gzip_etag);
        for (const Case& c : cases) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!c.accept.empty()) headers.emplace_back("accept-encoding", c.accept);
            const Answer answer = call("GET", path, "", headers);
            SCOPED_TRACE(path + " with Accept-Encoding: " + c.accept);
            ASSERT_EQ(answer.status, 200);
            EXPECT_EQ(answer.header("Content-Encoding"), c.gzip ? "gzip" : "");
            EXPECT_EQ(answer.header("Vary"), "Accept-Encoding");
            EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
            const std::string etag = answer.header("ETag");
            EXPECT_EQ(etag, c.gzip ? asset->gzip_etag : asset->etag);
            // A strong tag starts with the quote itself; a weak one would start with W/ and fail
            // here.
            ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
            EXPECT_EQ(answer.raw.body, c.gzip ? asset->gzip : asset->bytes);

            // The current tag comes second in the list, after one that does not match, so the
            // whole list has to be read. Accept-Encoding is still among the headers, so the same
            // form is chosen and its tag compared.
            headers.emplace_back("if-none-match", "\"stale\", " + etag);
            const Answer again = call("GET", path, "", headers);
            EXPECT_EQ(again.status, 304);
            EXPECT_TRUE(again.raw.body.empty());
            EXPECT_EQ(again.header("ETag"), etag);
        }
        // The other form's tag does not match this one's bytes.
        const Answer crossed = call("GET", path, "", {{"if-none-match", std::string(asset->gzip_etag)}});
        // No Accept-Encoding was sent, so the plain form is chosen and the gzip tag does not match
        // it. A 304 here would leave a browser using compressed bytes as the plain file.
        EXPECT_EQ(crossed.status, 200);
    }
    // An icon is sent as it is: gzip would not make it smaller.
    const WebAsset* icon = find_web_asset("icon-192.png");
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->gzip.empty());
    const Answer png = call("GET", "/icon-192.png", "", {{"accept-encoding", "gzip"}});
    EXPECT_EQ(png.raw.content_type, "image/png");
    EXPECT_EQ(png.header("Content-Encoding"), "");
    EXPECT_EQ(png.raw.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

class ClientInstallTest : public ServiceApiTest {
protected:
    static ApiSettings with_public_url(std::string url) {
        ApiSettings settings;
        settings.public_url = std::move(url);
        settings.client_version = "3.14.15";
        return settings;
    }
    // The default argument lets GoogleTest build this fixture without arguments, while the one
    // derived from it can pass another URL.
    explicit ClientInstallTest(std::string url = "https://vantrel.example.org")
        : ServiceApiTest(with_public_url(std::move(url))) {}
};

// The line is made of the settings alone: whatever Host or forwarded headers a request
// carries, it names the configured service, so a forged request cannot make the page tell a
// streamer to install a client for someone else's service.
TEST_F(ClientInstallTest, TheLineNamesTheConfiguredServiceWhateverTheRequestSays) {
    const std::vector<std::pair<std::string, std::string>> headers_seen[] = {
        {},
        {{"host", "evil.example"}},
        {{"host", "evil.example"}, {"x-forwarded-host", "evil.example"}, {"x-forwarded-proto", "http"}},
    };
    for (const auto& headers : headers_seen) {
        SCOPED_TRACE(headers.empty() ? "no headers" : headers.back().first);
        const Answer answer = call("GET", "/api/client-install", "", headers);
        ASSERT_EQ(answer.status, 200);
        // The installer's name is built around the configured version 3.14.15, and the command is
        // that name followed by /SERVER= and the public URL. What cannot be given is null, and
        // missing names the option that would supply it. The whole object is compared, so a new
        // field has to be added here too.
        EXPECT_EQ(answer.body, (Json{{"installer", "vantrel-streamer-3.14.15-win64-setup.exe"},
                                     {"public_url", "https://vantrel.example.org"},
                                     {"command", "vantrel-streamer-3.14.15-win64-setup.exe "
                                                 "/SERVER=https://vantrel.example.org"},
                                     {"download", nullptr},
                                     {"install_page", nullptr},
                                     {"missing", {"--client-installer"}}}));
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        EXPECT_TRUE(answer.header("Set-Cookie").empty());
    }
    EXPECT_EQ(call("POST", "/api/client-install", "{}").status, 405);
}

class ClientInstallUnsetTest : public ClientInstallTest {
protected:
    ClientInstallUnsetTest() : ClientInstallTest("") {}
};

TEST_F(ClientInstallUnsetTest, WithoutAPublicUrlThereIsNoLineAndNoGuessFromHost) {
    const Answer answer = call("GET", "/api/client-install", "", {{"host", "vantrel.example.org"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (Json{{"installer", "vantrel-streamer-3.14.15-win64-setup.exe"},
                                 {"public_url", nullptr},
                                 {"command", nullptr},
                                 {"download", nullptr},
                                 {"install_page", nullptr},
                                 {"missing", {"--client-installer", "--public-url"}}}));
    const Answer download = call("GET", "/download/vantrel-streamer-setup.exe");
    // The download path exists without an installer and says in its detail that none has been
    // prepared. A POST to it is still 405, so the method is judged the same with or without a
    // file.
    EXPECT_EQ(download.status, 404);
    EXPECT_EQ(download.body["detail"], "이 서비스에는 스트리머 프로그램 설치 파일이 준비되어 있지 않습니다.");
    EXPECT_EQ(download.raw.shared_body, nullptr);
    EXPECT_EQ(call("POST", "/download/vantrel-streamer-setup.exe").status, 405);
}

// An installer on disk, made before the service that serves it.
struct InstallerOnDisk {
    // The body runs after all members are initialised, so path and bytes are ready although they
    // are declared further down. dir has to stay above path, which is built from it.
    InstallerOnDisk() { testing::write_file(path, bytes); }
    TempDir dir;
    std::filesystem::path path = dir.path() / "vantrel-streamer-3.14.15-win64-setup.exe";
    std::string bytes = testing::fake_installer("download", 300'000);
};

// The bases are built in the order written here, so the installer is on disk and path is set
// before ServiceApiTest is given settings made from them. With the two swapped, path would be read
// before it is constructed.
class DownloadTest : protected InstallerOnDisk, public ServiceApiTest {
protected:
    DownloadTest() : ServiceApiTest(settings(path, "https://vantrel.example.org")) {}
    static ApiSettings settings(const std::filesystem::path& installer, std::string public_url) {
        ApiSettings settings;
        settings.public_url = std::move(public_url);
        settings.client_version = "3.14.15";
        // public_url is set first because the installer takes it too: its host becomes part of the
        // name a download is saved under.
        settings.client_installer = std::make_shared<ClientInstaller>(installer.string(), settings.public_url);
        return settings;
    }
    // Worked out from the fixture's own bytes and not read from an answer: 64 hex digits between
    // two quotes.
    std::string etag() const { return "\"" + testing::sha256_hex(bytes) + "\""; }
};

TEST_F(DownloadTest, TheInstallerComesWithItsNameHashAndTheSettingsItStillNeeds) {
    const Answer download = call("GET", "/download/vantrel-streamer-setup.exe");
    ASSERT_EQ(download.status, 200);
    // The installer's bytes come through the shared pointer and body stays empty, so a download
    // does not copy the file. Checked with ASSERT because the next line reads through the pointer.
    ASSERT_NE(download.raw.shared_body, nullptr);
    EXPECT_EQ(*download.raw.shared_body, bytes);
    EXPECT_EQ(download.raw.body, "");
    EXPECT_EQ(download.raw.content_type, "application/vnd.microsoft.portable-executable");
    EXPECT_EQ(download.header("ETag"), etag());
    EXPECT_EQ(download.header("Content-Disposition"),
              "attachment; filename=\"vantrel-streamer-3.14.15-win64-setup (vantrel.example.org).exe\"");
    EXPECT_EQ(download.header("Cache-Control"), "no-cache");
    EXPECT_EQ(download.header("X-Content-Type-Options"), "nosniff");
    // Every download shares the one copy in memory.
    EXPECT_EQ(call("GET", "/download/vantrel-streamer-setup.exe").raw.shared_body, download.raw.shared_body);

    // What the service says of the file, kept apart because it is used twice: as it stands here
    // and, with two fields changed, for the service without a public URL.
    const Json described{{"url", "/download/vantrel-streamer-setup.exe"},
                         {"file_name", "vantrel-streamer-3.14.15-win64-setup (vantrel.example.org).exe"},
                         {"size", 300'000},
                         {"sha256", testing::sha256_hex(bytes)},
                         {"address_in_name", true}};
    EXPECT_EQ(call("GET", "/api/client-install").body,
              (Json{{"installer", "vantrel-streamer-3.14.15-win64-setup.exe"},
                    {"public_url", "https://vantrel.example.org"},
                    {"command", "vantrel-streamer-3.14.15-win64-setup.exe /SERVER=https://vantrel.example.org"},
                    {"download", described},
                    {"install_page", "https://vantrel.example.org/install"},
                    {"missing", Json::array()}}));

    // Without a public URL: a download with no address in its name, and no page to point at.
    api_ = std::make_unique<ServiceApi>(*sessions_, *store_, [this] { return now_; }, settings(path, ""));
    // Only the name and the address flag change. Size and hash stay, because the address is put in
    // the name and not in the file's bytes.
    Json bare = described;
    bare["file_name"] = "vantrel-streamer-3.14.15-win64-setup.exe";
    bare["address_in_name"] = false;
    EXPECT_EQ(call("GET", "/api/client-install").body,
              (Json{{"installer", "vantrel-streamer-3.14.15-win64-setup.exe"},
                    {"public_url", nullptr},
                    {"command", nullptr},
                    {"download", bare},
                    {"install_page", nullptr},
                    {"missing", {"--public-url"}}}));
    EXPECT_EQ(call("GET", "/download/vantrel-streamer-setup.exe").header("Content-Disposition"),
              "attachment; filename=\"vantrel-streamer-3.14.15-win64-setup.exe\"");
}

TEST_F(DownloadTest, AKnownCopyIsNotSentAgainAndOnlyGetAndHeadAreTaken) {
    const std::string tag = etag();
    // Each case is a list of If-None-Match fields and the status they lead to. Any match in any
    // field gives 304: with a weak prefix, among others with stray spaces, or in a second field.
    // The bare 64 hex digits without their quotes are not a tag, so that case gets the full file.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{tag}, 304},
        {{"W/" + tag}, 304},  // If-None-Match compares weakly
        {{"*"}, 304},
        {{"\"0000\", " + tag + " ,\"ffff\""}, 304},
        {{"\"0000\"", tag}, 304},  // the list split over two fields
        {{"\"0000\""}, 200},
        {{tag.substr(1, 64)}, 200},  // unquoted: not that tag
        {{"\"" + testing::sha256_hex("other") + "\""}, 200},
        {{""}, 200},
    };
    for (const auto& [fields, status] : cases) {
        SCOPED_TRACE(fields.front());
        std::vector<std::pair<std::string, std::string>> headers;
        for (const std::string& field : fields) headers.emplace_back("if-none-match", field);
        const Answer answer = call("GET", "/download/vantrel-streamer-setup.exe", "", headers);
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.header("ETag"), tag);
        EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
        // The bytes come with 200 and not with 304, while ETag and Cache-Control come with both,
        // so a client can go on checking its copy.
        EXPECT_EQ(answer.raw.shared_body != nullptr, status == 200);
    }
    EXPECT_EQ(call("HEAD", "/download/vantrel-streamer-setup.exe").status, 200);
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        const Answer refused = call(method, "/download/vantrel-streamer-setup.exe", "{}");
        EXPECT_EQ(refused.status, 405);
        EXPECT_EQ(refused.header("Allow"), "GET, HEAD");
        EXPECT_EQ(refused.raw.shared_body, nullptr);
    }
}

TEST_F(DownloadTest, TheStreamersPageIsServedWhenItIsBuiltIn) {
    const Answer page = call("GET", "/install");
    // The page is optional in a build, so the test asks the asset table which answer is due.
    // Without it the path is treated like any unknown one.
    if (find_web_asset("install.html")) {
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.raw.content_type, "text/html; charset=utf-8");
        EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    } else {
        EXPECT_EQ(page.status, 404);
        EXPECT_EQ(page.body["detail"], "알 수 없는 경로입니다.");
    }
}


// The create budget: a studio of a hundred streamers behind one address starts at once; one
// address (an IPv6 /64 counts as one) cannot go on adding sessions; what was refused for
// its input costs nothing.
TEST_F(ServiceApiTest, CreatesPerAddressLetAStudioStartButNotFillTheDisk) {
    auto create = [&](const std::string& peer) {
        return post("/shutdown/session/create", {{"streamer_name", "방송"}, {"shutdown_delay_sec", 20}}, peer);
    };
    // A delay of 500 is out of range, so these are 422. They come from the /64 used next, and if
    // they were charged, fewer than 120 creates would go through below.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(post("/shutdown/session/create", {{"streamer_name", "a"}, {"shutdown_delay_sec", 500}},
                       "2001:db8:1:2::5")
                      .status,
                  422);
    int made = 0;
    // Odd and even turns use two addresses that share their first 64 bits, 2001:db8:1:2, so both
    // draw on one budget of 120, 60 each. The comparison adds 1 for every create that went
    // through.
    for (int i = 0; i < 120; ++i) made += create(i % 2 ? "2001:db8:1:2::5" : "2001:db8:1:2:abcd::9").status == 200;
    EXPECT_EQ(made, 120);
    const Answer refused = create("2001:db8:1:2::77");
    ASSERT_EQ(refused.status, 429);
    EXPECT_GT(std::stoi(refused.header("Retry-After")), 0);
    EXPECT_NE(refused.body.value("detail", "").find("다시 시도하세요"), std::string::npos);
    // Another /64, and an IPv4 address, have budgets of their own.
    EXPECT_EQ(create("2001:db8:1:3::5").status, 200);
    EXPECT_EQ(create("192.0.2.77").status, 200);
    // An hour brings back the hourly rate, no more.
    now_ += 3600 * 1000;
    made = 0;
    // The bucket was empty, and the hour has filled it to 120 again, so ten of these 130 are
    // refused.
    for (int i = 0; i < 130; ++i) made += create("2001:db8:1:2::5").status == 200;
    EXPECT_EQ(made, 120);
}

class UnlimitedCreatesTest : public ServiceApiTest {
protected:
    static ApiSettings unlimited() {
        ApiSettings settings;
        // Zero here turns the limit off; it does not mean a budget with nothing in it.
        settings.creates_per_address = {0, 0};
        return settings;
    }
    UnlimitedCreatesTest() : ServiceApiTest(unlimited()) {}
};

TEST_F(UnlimitedCreatesTest, ABudgetOfNoneLetsALoadTestStartEveryStreamer) {
    int made = 0;
    // 150 is past the 120 at which the default budget stops, and all of them come from one
    // address.
    for (int i = 0; i < 150; ++i)
        made += post("/shutdown/session/create", {{"streamer_name", "a"}, {"shutdown_delay_sec", 1}}).status == 200;
    EXPECT_EQ(made, 150);
}

TEST_F(TrustedProxyTest, CreatesAreCountedByTheClientBehindTheProxy) {
    auto create = [&](const std::string& client) {
        return call("POST", "/shutdown/session/create", R"({"streamer_name": "a", "shutdown_delay_sec": 1})",
                    {{"x-forwarded-for", client}}, "127.0.0.1")
            .status;
    };
    for (int i = 0; i < 120; ++i) ASSERT_EQ(create("203.0.113.5"), 200) << i;
    EXPECT_EQ(create("203.0.113.5"), 429);
    EXPECT_EQ(create("203.0.113.6"), 200);  // the proxy's other clients are not held up
}

// Free disk space as the test says it is.
class DiskFloorTest : public ServiceApiTest {
protected:
    static ApiSettings with_disk(const std::shared_ptr<std::atomic<std::uint64_t>>& free) {
        ApiSettings settings;
        settings.store_health.min_free_disk_bytes = 256ull << 20;
        // The lambda holds its own copy of the shared pointer and reads the number at each call,
        // so a test changes the free space under an API that is already running.
        settings.store_health.free_disk_bytes = [free]() -> std::optional<std::uint64_t> { return free->load(); };
        return settings;
    }
    // free_ can be passed here only because it is static: an ordinary member would not be
    // constructed until after the base class.
    DiskFloorTest() : ServiceApiTest(with_disk(free_)) {}
    inline static std::shared_ptr<std::atomic<std::uint64_t>> free_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // The counter is shared by all tests of this fixture, so each one starts by setting it back to
    // 10 GiB, well over the floor of 256 MiB.
    void SetUp() override { free_->store(10ull << 30); }
};

TEST_F(DiskFloorTest, BelowTheFloorCreatesAreRefusedWhileEverythingElseGoesOn) {
    const auto [token, code] = session();
    EXPECT_EQ(call("GET", "/healthz").status, 200);
    // 100 MiB, under the floor. The session above was opened while there was still room, so that
    // it can be followed through the shortage.
    free_->store(100ull << 20);
    now_ += 5000;  // the disk is asked again at most every few seconds
    const Answer refused = post("/shutdown/session/create", {{"streamer_name", "a"}, {"shutdown_delay_sec", 1}});
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body["detail"], "서버의 저장 공간이 부족해 새 세션을 시작할 수 없습니다. 잠시 후 다시 시도하세요.");
    // HEAD gets the same status and reason as GET from the API, so a monitor that uses either sees
    // the shortage.
    for (const std::string method : {"GET", "HEAD"}) {
        const Answer health = call(method, "/healthz");
        EXPECT_EQ(health.status, 503) << method;
        EXPECT_EQ(health.body["status"], "failing");
        EXPECT_EQ(health.body["reason"], "free disk space is below the floor");
    }
    // The sessions that run go on: polls, the manager's join and request, the consume.
    EXPECT_EQ(call("GET", "/shutdown/session/status?streamer_token=" + token).status, 200);
    const Answer joined = join(code, "198.51.100.7");
    ASSERT_EQ(joined.status, 200);
    const Answer asked = call("POST", "/api/manager/shutdown", "",
                              {{"authorization", "Bearer " + joined.body.value("manager_token", "")}});
    ASSERT_EQ(asked.status, 202);
    const Answer told = call("GET", "/shutdown/session/status?streamer_token=" + token);
    ASSERT_EQ(told.body["shutdown_requested"], true);
    EXPECT_EQ(post("/shutdown/consume",
                   {{"streamer_token", token}, {"request_id", told.body["shutdown_request_id"]}, {"result", "executed"}})
                  .status,
              200);
    // Refused creates were not charged: the whole budget is there once space is back.
    free_->store(10ull << 30);
    now_ += 5000;
    EXPECT_EQ(call("HEAD", "/healthz").status, 200);
    int made = 0;
    for (int i = 0; i < 120; ++i)
        made += post("/shutdown/session/create", {{"streamer_name", "a"}, {"shutdown_delay_sec", 1}}).status == 200;
    // The ten seconds the clock has moved do not disturb the count: at 120 an hour they bring back
    // a third of a create, so 119 and a third are there and 119 go through.
    EXPECT_EQ(made, 119);  // the session() above took one
}

// Which Origin the page's cookie calls must carry: the public URL's when it is set (a proxy
// may rewrite Host and send no X-Forwarded-Proto), or the one Host and the scheme make.
TEST_F(ServiceApiTest, CookieCallsNeedThePublicUrlsOriginWhenItIsSet) {
    struct Case {
        std::string public_url, origin, host, forwarded_proto, peer;
        int status;
    };
    const std::string proxy = "127.0.0.1", direct = "192.0.2.1";
    const Case cases[] = {
        {"", "http://svc.test", "svc.test", "", direct, 200},
        {"", "https://svc.test", "svc.test", "", direct, 403},
        {"", "https://svc.test", "svc.test", "https", proxy, 200},
        {"", "https://svc.test", "svc.test", "https", direct, 403},  // only a trusted proxy says https
        {"", "https://vantrel.example.org", "127.0.0.1:8787", "", proxy, 403},  // Host rewritten, nothing set
        {"https://vantrel.example.org", "https://vantrel.example.org", "127.0.0.1:8787", "", proxy, 200},
        {"https://vantrel.example.org", "https://vantrel.example.org", "", "", proxy, 200},
        {"https://vantrel.example.org", "http://127.0.0.1:8787", "127.0.0.1:8787", "", direct, 200},  // its own address
        {"https://vantrel.example.org", "http://127.0.0.1:8787", "vantrel.example.org", "", direct, 403},
        {"https://vantrel.example.org", "https://vantrel.example.org.evil.test", "vantrel.example.org", "", direct, 403},
        {"https://vantrel.example.org", "https://evil.test", "vantrel.example.org", "https", proxy, 403},
        {"https://vantrel.example.org", "null", "vantrel.example.org", "", direct, 403},
        {"https://vantrel.example.org", "", "vantrel.example.org", "", direct, 403},
        {"https://vantrel.example.org:443/vantrel", "https://vantrel.example.org", "x", "", proxy, 200},
        {"https://vantrel.example.org:8443", "https://vantrel.example.org:8443", "x", "", proxy, 200},
        {"https://vantrel.example.org:8443", "https://vantrel.example.org", "x", "", proxy, 403},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787", "127.0.0.1:8787", "", direct, 200},
    };
    ApiSettings settings;
    settings.proxies = *TrustedProxies::parse("127.0.0.1", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.public_url + " | " + c.origin + " | " + c.host + " | " + c.forwarded_proto + " | " + c.peer);
        settings.public_url = c.public_url;
        // The public URL is part of the settings an API is built with, so each case gets a new one
        // over the same store and sessions.
        api_ = std::make_unique<ServiceApi>(*sessions_, *store_, [this] { return now_; }, settings);
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty string in a case means the header is not sent at all. Origin goes in first, and
        // the last step of the loop counts on finding it at the front.
        if (!c.origin.empty()) headers.emplace_back("origin", c.origin);
        if (!c.host.empty()) headers.emplace_back("host", c.host);
        if (!c.forwarded_proto.empty()) headers.emplace_back("x-forwarded-proto", c.forwarded_proto);
        // A new session for each case, because a join that succeeds spends its code.
        const auto [token, code] = session();
        const Answer joined =
            call("POST", "/api/manager/join",
                 dump(Json{{"manager_code", code}, {"manager_name", "매니저"}, {"use_cookie", true}}), headers, c.peer);
        ASSERT_EQ(joined.status, c.status);
        // A refused join has set no cookie to go on with.
        if (c.status != 200) continue;
        // The same rule holds for the changes the cookie then makes.
        headers.emplace_back("cookie", joined.header("Set-Cookie").substr(0, joined.header("Set-Cookie").find(';')));
        EXPECT_EQ(call("POST", "/api/manager/shutdown", "", headers, c.peer).status, 202);
        // Replaces the Origin in place; every case that gets this far had one, so the front of the
        // list is that header and not Host. The cookie is still good, so the 403 that follows is
        // due to the origin alone.
        headers.front() = {"origin", "https://evil.test"};
        EXPECT_EQ(call("POST", "/api/manager/leave", "", headers, c.peer).status, 403);
    }
}

}  // namespace
}  // namespace vantrel::service
