// SPDX-License-Identifier: Apache-2.0
// The proxy without faults, in front of the session service's binary: whatever a client or
// a manager sends reaches the service as sent, and its answer comes back unchanged.

#include "manager_api.h"
#include "service_process.h"
#include "session_proxy.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using vantrel::sim::SessionProxy;
using vantrel::sim::Upstream;
using vantrel::test::ServiceProcess;

// Puts a SessionProxy in front of a running service process, sends HTTP requests with call() and
// checks what comes back as a Reply. ProxyTest starts the service first and builds the proxy from
// its host and port; direct() and proxied() then take the same request along the two roads so the
// replies can be compared. The other tests build their own proxies, for an upstream that is down
// or comes back, for the request log, for binding ports and for parsing upstream URLs. The order
// matters throughout: an Upstream is fixed when the proxy is constructed, so the port must be
// known by then.
struct Reply {
    int status = -1;  // -1: no answer at all
    std::string body;
    httplib::Headers headers;

    // The lookup ignores case, as httplib's header map does. A missing header reads as an empty
    // string, so one that is absent from both replies compares equal.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // Exceptions are off: a body that is not JSON gives a discarded value here. Calling value() on
    // that result still throws, because it is not an object.
    ordered_json json() const { return ordered_json::parse(body, nullptr, false); }
};

// Each call makes its own client, so no connection is carried over from one request to the next
// and a stopped server shows up at once as a failed call.
Reply call(const std::string& host, int port, const std::string& method, const std::string& target,
           const std::string& body = {}, const httplib::Headers& headers = {}) {
    httplib::Client client(host, port);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    // The target must leave exactly as written. With httplib's own encoding on, the tests could
    // not tell what the proxy does to a query from what the client did to it.
    client.set_url_encode(false);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = headers;
    req.body = body;
    // A body is sent as JSON unless the caller chose another type; a request without a body gets
    // no Content-Type from here.
    if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
    const auto res = client.send(req);
    Reply reply;
    // A failed connection, a timeout or a broken answer returns the untouched Reply, whose status
    // of -1 cannot be mistaken for an HTTP status.
    if (!res) return reply;
    reply.status = res->status;
    reply.body = res->body;
    reply.headers = res->headers;
    return reply;
}

class ProxyTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use proxy and port
    // without checking them again.
    void SetUp() override {
        ASSERT_TRUE(service.start()) << service.error();
        proxy = std::make_unique<SessionProxy>(Upstream{service.host(), service.port()});
        port = proxy->start();
        ASSERT_GT(port, 0);
    }

    Reply direct(const std::string& method, const std::string& target, const std::string& body = {},
                 const httplib::Headers& headers = {}) {
        return call(service.host(), service.port(), method, target, body, headers);
    }
    Reply proxied(const std::string& method, const std::string& target, const std::string& body = {},
                  const httplib::Headers& headers = {}) {
        return call("127.0.0.1", port, method, target, body, headers);
    }

    ServiceProcess service;
    // A pointer, because the proxy can be built only after the service has its port. Declared
    // after the service, it is destroyed first, so the proxy goes down while its upstream is still
    // there.
    std::unique_ptr<SessionProxy> proxy;
    int port = -1;
};

TEST_F(ProxyTest, AnswersComeBackAsTheServiceGaveThem) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
    };
    // Requests that change nothing on the service, so both roads can be taken.
    const Case cases[] = {
        {"GET", "/healthz", ""},
        {"GET", "/", ""},
        {"GET", "/app.js", ""},
        {"GET", "/nowhere", ""},
        {"POST", "/shutdown/session/create", "not json"},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"a\", \"shutdown_delay_sec\": 500}"},
        {"GET", "/shutdown/session/status", ""},
        {"GET", "/shutdown/session/status?streamer_token=nope", ""},
        {"POST", "/shutdown/session/status", "{}"},
        {"POST", "/shutdown/consume", "{\"streamer_token\": \"nope\", \"request_id\": 1, \"result\": \"executed\"}"},
        {"GET", "/api/manager/session", ""},
        {"POST", "/api/manager/shutdown", "{}"},
        {"POST", "/api/manager/join", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const Reply want = direct(c.method, c.target, c.body);
        const Reply got = proxied(c.method, c.target, c.body);
        // Guards the comparison below: if neither road gave an answer, both statuses would be -1
        // and would count as equal.
        ASSERT_GT(want.status, 0);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.body, want.body);
        // Only headers with a meaning to the client are compared. Others, such as Date, may differ
        // between two answers to the same request.
        for (const char* name : {"Content-Type", "Allow", "Content-Security-Policy", "Cache-Control",
                                 "X-Content-Type-Options", "X-Frame-Options"}) {
            EXPECT_EQ(got.header(name), want.header(name)) << name;
        }
    }
    // One case above is a consume report for an unknown token. It passed through the proxy, yet it
    // must leave no entry in the list.
    EXPECT_TRUE(proxy->consume_reports().empty());
}

TEST_F(ProxyTest, ASessionAndItsManagerWorkThroughTheProxy) {
    const Reply created = proxied("POST", "/shutdown/session/create",
                                  ordered_json{{"streamer_name", "스트리머"}, {"shutdown_delay_sec", 15}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string token = created.json().value("streamer_token", "");
    const std::string code = created.json().value("manager_code", "");
    // The query goes on as written: every byte of the token percent-encoded still finds it.
    std::string encoded;
    // The unsigned type keeps bytes from 0x80 up from being sign-extended, which would print more
    // than two digits. The buffer holds the percent sign, two digits and the terminator: 'A' is
    // 0x41 and becomes "%41".
    for (unsigned char c : token) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
    }
    const Reply status = proxied("GET", "/shutdown/session/status?streamer_token=" + encoded);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.json()["manager_code"], code);
    // Shutdown is switched on for the session before the manager asks for one below, where 202 is
    // expected.
    ASSERT_EQ(proxied("POST", "/shutdown/session/toggle",
                      ordered_json{{"streamer_token", token}, {"allow_shutdown", true}}.dump())
                  .status,
              200);

    // The page's way: the cookie, and an Origin that must equal the origin the browser
    // sees, which is the proxy's; the Host header goes on for the service to compare.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const Reply joined = proxied("POST", "/api/manager/join",
                                 ordered_json{{"manager_code", code}, {"manager_name", "매니저"}, {"use_cookie", true}}.dump(),
                                 {{"Origin", origin}});
    ASSERT_EQ(joined.status, 200) << joined.body;
    // With use_cookie the token may travel only in the cookie, so the body must not show it to the
    // page's scripts; HttpOnly, checked next, keeps them from reading the cookie too.
    EXPECT_FALSE(joined.json().contains("manager_token"));
    const std::string set_cookie = joined.header("Set-Cookie");
    ASSERT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
    // Keeps what stands before the first semicolon: "name=value; HttpOnly" becomes "name=value",
    // which is the form a Cookie request header takes.
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    EXPECT_EQ(proxied("GET", "/api/manager/session", {}, {{"Cookie", cookie}}).status, 200);
    // The cookie is valid here and only the Origin differs from the proxy's, so the 403 shows that
    // the Origin header reached the service.
    EXPECT_EQ(proxied("POST", "/api/manager/shutdown", "{}", {{"Cookie", cookie}, {"Origin", "http://elsewhere.example"}}).status,
              403);
    const Reply requested = proxied("POST", "/api/manager/shutdown", "{}", {{"Cookie", cookie}, {"Origin", origin}});
    ASSERT_EQ(requested.status, 202) << requested.body;
    // Kept as a JSON value, so the id goes into the report and the comparisons with the type the
    // service gave it.
    const ordered_json id = requested.json()["request"]["id"];

    const Reply pending = proxied("GET", "/shutdown/session/status?streamer_token=" + token);
    EXPECT_EQ(pending.json()["shutdown_request_id"], id);
    // ordered_json keeps the keys in the order written here. The comparison of dumps further down
    // relies on that: it also checks that the proxy's stored report has its keys in the order they
    // were sent.
    const ordered_json report{{"streamer_token", token}, {"request_id", id}, {"result", "executed"}};
    const Reply consumed = proxied("POST", "/shutdown/consume", report.dump());
    EXPECT_EQ(consumed.status, 200) << consumed.body;
    // The same report again: the request is already settled, so a conflict is expected.
    EXPECT_EQ(proxied("POST", "/shutdown/consume", report.dump()).status, 409);
    const auto reports = proxy->consume_reports();
    ASSERT_EQ(reports.size(), 1u);  // the refused second one is not among them
    EXPECT_EQ(reports[0].dump(), report.dump());
    // The manager's view must now show the result that the report carried.
    EXPECT_EQ(proxied("GET", "/api/manager/session", {}, {{"Cookie", cookie}}).json()["request"]["state"], "executed");

    const Reply left = proxied("POST", "/api/manager/leave", "{}", {{"Cookie", cookie}, {"Origin", origin}});
    EXPECT_EQ(left.status, 200);
    // Max-Age=0 tells the browser to drop the cookie, so leaving must pass this second Set-Cookie
    // through as well.
    EXPECT_NE(left.header("Set-Cookie").find("Max-Age=0"), std::string::npos) << left.header("Set-Cookie");
}

TEST_F(ProxyTest, TheServicesLimitsComeBackWithTheirRetryAfter) {
    // Under wine one service serves every test of the program: spending its join limit here
    // would refuse the joins of the tests that follow.
    if (ServiceProcess::control_refused()) {
        GTEST_SKIP() << "the session service is shared by the whole test program here; its join limit stays unspent";
    }
    // Every request reaches the service from the proxy's address: wrong codes count there.
    Reply last;
    // The status starts at -1, so at least one join is sent, and the loop ends at the first 429.
    // If 20 wrong codes do not reach the limit, the last status is still 403 and the assertion
    // after the loop fails.
    for (int i = 0; i < 20 && last.status != 429; ++i) {
        last = proxied("POST", "/api/manager/join",
                       ordered_json{{"manager_code", "22222-22222"}, {"manager_name", "m"}}.dump());
        ASSERT_TRUE(last.status == 403 || last.status == 429) << last.status << " " << last.body;
    }
    ASSERT_EQ(last.status, 429);
    EXPECT_FALSE(last.header("Retry-After").empty());
    EXPECT_FALSE(last.json().value("detail", "").empty());
}

// With no service to answer, the 502 and its JSON detail must come from the proxy itself, for a
// GET as well as a POST.
TEST(ProxyUpstream, AServiceThatCannotBeReachedIs502WithADetail) {
    // A port that was served a moment ago and is closed now.
    SessionProxy placeholder(Upstream{"127.0.0.1", 9});
    // No request is sent to this proxy, so its own upstream is not contacted; it serves only to
    // obtain a port number that nothing listens on after stop().
    const int closed = placeholder.start();
    ASSERT_GT(closed, 0);
    placeholder.stop();
    SessionProxy proxy(Upstream{"127.0.0.1", closed});
    const int port = proxy.start();
    ASSERT_GT(port, 0);
    for (const char* method : {"GET", "POST"}) {
        const Reply reply = call("127.0.0.1", port, method, "/shutdown/session/status?streamer_token=x", "{}");
        EXPECT_EQ(reply.status, 502) << method;
        EXPECT_NE(reply.header("Content-Type").find("application/json"), std::string::npos);
        EXPECT_FALSE(reply.json().value("detail", "").empty()) << reply.body;
    }
}

// The same proxy object stays up through the kill and the restart, so it has to connect anew by
// itself. The session made before the kill must be found again, with its delay of 5.
TEST(ProxyUpstream, AServiceBackAfterACrashIsReachedAgainWithItsSessions) {
    if (const auto reason = ServiceProcess::control_refused()) GTEST_SKIP() << *reason;
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.error();
    SessionProxy proxy(Upstream{service.host(), service.port()});
    const int port = proxy.start();
    ASSERT_GT(port, 0);
    const Reply created = call("127.0.0.1", port, "POST", "/shutdown/session/create",
                               ordered_json{{"streamer_name", ""}, {"shutdown_delay_sec", 5}}.dump());
    const std::string target = "/shutdown/session/status?streamer_token=" + created.json().value("streamer_token", "");

    // The proxy holds on to this port. A service that comes back on a different one is out of its
    // reach, so the number is compared after the restart.
    const int service_port = service.port();
    ASSERT_TRUE(service.kill_hard());
    EXPECT_EQ(call("127.0.0.1", port, "GET", target).status, 502);
    ASSERT_TRUE(service.restart()) << service.error();
    if (service.port() != service_port) {
        GTEST_SKIP() << "port " << service_port << " was taken by another program while the service was down";
    }
    const Reply again = call("127.0.0.1", port, "GET", target);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["shutdown_delay_sec"], 5);
}

TEST(ProxyLifecycle, RequestLogCarriesMethodAndPathButNoToken) {
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.error();
    // The log callback refers to both of these and may run on a thread of the proxy, hence the
    // lock. They are declared before the proxy and so outlive it.
    std::mutex mutex;
    std::vector<std::string> lines;
    SessionProxy proxy(Upstream{service.host(), service.port()});
    proxy.set_request_log([&](const std::string& method, const std::string& path, int status) {
        std::lock_guard lock(mutex);
        lines.push_back(method + " " + path + " " + std::to_string(status));
    });
    const int port = proxy.start();
    ASSERT_GT(port, 0);

    const Reply created = call("127.0.0.1", port, "POST", "/shutdown/session/create",
                               ordered_json{{"streamer_name", "s"}, {"shutdown_delay_sec", 5}}.dump());
    const std::string token = created.json().value("streamer_token", "");
    ASSERT_FALSE(token.empty());
    vantrel::test::ManagerApi manager("127.0.0.1", port);
    ASSERT_EQ(manager.join(created.json().value("manager_code", ""), "m").status, 200);
    call("127.0.0.1", port, "GET", "/shutdown/session/status?streamer_token=" + token);
    manager.session();
    // The number 1 stands where a boolean belongs, so the service should refuse it. That puts a
    // failed request in the log too.
    call("127.0.0.1", port, "POST", "/shutdown/session/toggle",
         ordered_json{{"streamer_token", token}, {"allow_shutdown", 1}}.dump());

    auto count = [&] {
        std::lock_guard lock(mutex);
        return lines.size();
    };
    // The log runs after the answer has gone out, so it may trail the client.
    ASSERT_TRUE(vantrel::test::wait_until([&] { return count() >= 5; }));
    // Stopped before the lock is taken, because a log call still running needs the same mutex to
    // finish.
    proxy.stop();
    std::lock_guard lock(mutex);
    // A set, because the lines may arrive in another order than the requests were sent; only their
    // presence is checked.
    const std::set<std::string> logged(lines.begin(), lines.end());
    EXPECT_TRUE(logged.count("POST /shutdown/session/create 200"));
    EXPECT_TRUE(logged.count("POST /api/manager/join 200"));
    EXPECT_TRUE(logged.count("GET /shutdown/session/status 200"));
    EXPECT_TRUE(logged.count("GET /api/manager/session 200"));
    EXPECT_TRUE(logged.count("POST /shutdown/session/toggle 400") || logged.count("POST /shutdown/session/toggle 422"));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(manager.token()), std::string::npos) << line;
        // Stricter than the token checks: no query may appear at all. The status request above had
        // one, and its line must end at the path.
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
    }
}

TEST(ProxyLifecycle, StopFreesThePortAndAStartTakesItAgain) {
    // Nothing behind it is needed to bind, stop and bind again.
    SessionProxy proxy(Upstream{"127.0.0.1", 9});
    proxy.stop();  // before any start: harmless
    const int port = proxy.start();
    ASSERT_GT(port, 0);
    EXPECT_EQ(proxy.start(), port);  // already running: same port

    SessionProxy rival(Upstream{"127.0.0.1", 9});
    // A fixed port that is in use gives -1 and no substitute port. The next line expects the same
    // for 70000, which lies above the highest port, 65535.
    EXPECT_EQ(rival.start("127.0.0.1", port), -1);
    EXPECT_EQ(rival.start("127.0.0.1", 70000), -1);

    // An idle keep-alive connection must not hold stop() up for long.
    httplib::Client idle("127.0.0.1", port);
    idle.set_keep_alive(true);
    // Any answer will do, since httplib's result is true for every status, an error from the proxy
    // included. What counts is that the connection is now open and idle.
    ASSERT_TRUE(idle.Get("/healthz"));
    const auto before = std::chrono::steady_clock::now();
    proxy.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // A status of -1 means that nothing answered, so the listening socket is gone and not merely
    // refusing requests.
    EXPECT_EQ(call("127.0.0.1", port, "GET", "/healthz").status, -1);
    EXPECT_EQ(proxy.start("127.0.0.1", port), port);
}

TEST(ProxyOptions, UpstreamIsAPlainHttpOriginWithAPort) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        int port;
    };
    // The edges of the port range are covered from both sides: 1 and 65535 pass, 0 and 65536 do
    // not. A lone trailing slash is accepted but a path is not, and an IPv6 host comes back
    // without its brackets.
    const Case cases[] = {
        {"http://127.0.0.1:8787", "127.0.0.1", 8787},
        {"http://127.0.0.1:8787/", "127.0.0.1", 8787},
        {"http://localhost:1", "localhost", 1},
        {"http://[::1]:65535", "::1", 65535},
        {"http://127.0.0.1", nullptr, 0},
        {"http://127.0.0.1:", nullptr, 0},
        {"http://127.0.0.1:0", nullptr, 0},
        {"http://127.0.0.1:65536", nullptr, 0},
        {"http://127.0.0.1:80a", nullptr, 0},
        {"https://127.0.0.1:8787", nullptr, 0},
        {"http://127.0.0.1:8787/api", nullptr, 0},
        {"http://user@127.0.0.1:8787", nullptr, 0},
        {"http://[::1:8787", nullptr, 0},
        {"http://:8787", nullptr, 0},
        {"127.0.0.1:8787", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto upstream = vantrel::sim::parse_upstream(c.url);
        // A null host marks a URL that must be refused; the port in such a row is not looked at.
        if (!c.host) {
            EXPECT_FALSE(upstream);
            continue;
        }
        ASSERT_TRUE(upstream);
        EXPECT_EQ(upstream->host, c.host);
        EXPECT_EQ(upstream->port, c.port);
    }
}

}  // namespace
