// The session simulator, driven over real HTTP on loopback, from both the
// streamer's and the manager's side.

#include "session_sim.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vantrel::sim::SessionSimulator;

struct Reply {
    int status = -1;  // -1: no response at all
    json body;        // discarded when the body is not JSON
    std::string content_type;
};

Reply to_reply(const httplib::Result& res) {
    Reply reply;
    if (!res) return reply;
    reply.status = res->status;
    reply.body = json::parse(res->body, nullptr, false);
    reply.content_type = res->get_header_value("Content-Type");
    return reply;
}

httplib::Client client_for(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    return client;
}

Reply post_raw(int port, const std::string& path, const std::string& body) {
    return to_reply(client_for(port).Post(path, body, "application/json"));
}

Reply post(int port, const std::string& path, const ordered_json& body) {
    return post_raw(port, path, body.dump());
}

Reply get(int port, const std::string& target) { return to_reply(client_for(port).Get(target)); }

// An error answer as the client needs it: a JSON object with a non-empty text detail.
void expect_detail(const Reply& reply, int status, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(reply.status, status);
    EXPECT_NE(reply.content_type.find("application/json"), std::string::npos) << reply.content_type;
    ASSERT_TRUE(reply.body.is_object()) << reply.body.dump();
    ASSERT_TRUE(reply.body.contains("detail"));
    ASSERT_TRUE(reply.body["detail"].is_string());
    EXPECT_FALSE(reply.body["detail"].get<std::string>().empty());
}

class SessionSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = sim_.start();
        ASSERT_GT(port_, 0);
    }

    Reply post(const std::string& path, const ordered_json& body) { return ::post(port_, path, body); }
    Reply get(const std::string& target) { return ::get(port_, target); }

    Reply create(const std::string& name, const ordered_json& delay) {
        return post("/shutdown/session/create",
                    ordered_json{{"streamer_name", name}, {"shutdown_delay_sec", delay}});
    }

    // A new session; returns its streamer token and fills in its code.
    std::string start_session(std::string* code = nullptr, int delay = 20) {
        Reply reply = create("스트리머", delay);
        EXPECT_EQ(reply.status, 200) << reply.body.dump();
        if (code) *code = reply.body.value("manager_code", "");
        return reply.body.value("streamer_token", "");
    }

    Reply status(const std::string& token) {
        return get("/shutdown/session/status?streamer_token=" + token);
    }

    Reply join(const std::string& code, const std::string& name) {
        return post("/shutdown/manager/join",
                    ordered_json{{"manager_code", code}, {"manager_name", name}});
    }

    std::string join_ok(const std::string& code, const std::string& name) {
        Reply reply = join(code, name);
        EXPECT_EQ(reply.status, 200) << reply.body.dump();
        return reply.body.value("manager_token", "");
    }

    Reply toggle(const std::string& token, bool allow) {
        return post("/shutdown/session/toggle",
                    ordered_json{{"streamer_token", token}, {"allow_shutdown", allow}});
    }

    Reply set_delay(const std::string& token, const ordered_json& delay) {
        return post("/shutdown/session/delay",
                    ordered_json{{"streamer_token", token}, {"shutdown_delay_sec", delay}});
    }

    Reply request_shutdown(const std::string& manager_token) {
        return post("/shutdown/manager/request", ordered_json{{"manager_token", manager_token}});
    }

    Reply manager_state(const std::string& manager_token) {
        return get("/shutdown/manager/state?manager_token=" + manager_token);
    }

    SessionSimulator sim_;
    int port_ = -1;
};

TEST_F(SessionSimTest, CreateIssuesTokenAndCodeAndStatusShowsNoManager) {
    Reply created = create("스트리머", 30);
    ASSERT_EQ(created.status, 200);
    const std::string token = created.body.value("streamer_token", "");
    const std::string code = created.body.value("manager_code", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{6}"))) << code;
    EXPECT_EQ(created.body["allow_shutdown"], false);
    EXPECT_EQ(created.body["shutdown_delay_sec"], 30);

    Reply s = status(token);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.body["manager_code"], code);
    EXPECT_EQ(s.body["manager_connected"], false);
    EXPECT_FALSE(s.body.contains("manager_name"));
    EXPECT_EQ(s.body["shutdown_requested"], false);
    EXPECT_FALSE(s.body.contains("shutdown_request_id"));
    EXPECT_FALSE(s.body.contains("request_actor"));
    EXPECT_EQ(s.body["shutdown_delay_sec"], 30);
}

TEST_F(SessionSimTest, DelayIsClampedOnCreateAndOnUpdate) {
    struct Case {
        ordered_json sent;
        int stored;
    };
    const std::vector<Case> cases = {
        {-5, 0}, {0, 0}, {45, 45}, {120, 120}, {121, 120}, {500, 120},
        {ordered_json(std::uint64_t{18446744073709551615ULL}), 120},
        {ordered_json(std::int64_t{-9223372036854775807LL - 1}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.dump());
        // An empty name is a valid session, too.
        Reply created = create("", c.sent);
        ASSERT_EQ(created.status, 200) << created.body.dump();
        EXPECT_EQ(created.body["shutdown_delay_sec"], c.stored);
        const std::string token = created.body["streamer_token"];
        EXPECT_EQ(status(token).body["shutdown_delay_sec"], c.stored);

        Reply updated = set_delay(start_session(), c.sent);
        ASSERT_EQ(updated.status, 200) << updated.body.dump();
        EXPECT_EQ(updated.body["shutdown_delay_sec"], c.stored);
    }
}

TEST_F(SessionSimTest, TokensAndCodesAreUniqueAcrossSessions) {
    std::set<std::string> tokens, codes;
    for (int i = 0; i < 200; ++i) {
        std::string code;
        tokens.insert(start_session(&code));
        codes.insert(code);
    }
    EXPECT_EQ(tokens.size(), 200u);
    EXPECT_EQ(codes.size(), 200u);
}

TEST_F(SessionSimTest, JoinShowsManagerInStatusAndNewestJoinTakesOver) {
    std::string code;
    const std::string token = start_session(&code);

    // Typed codes are forgiven their case and surrounding blanks.
    std::string typed = " " + code + " ";
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string first = join_ok(typed, "매니저 김");
    Reply s = status(token);
    EXPECT_EQ(s.body["manager_connected"], true);
    EXPECT_EQ(s.body["manager_name"], "매니저 김");
    EXPECT_EQ(s.body["manager_code"], code);

    const std::string second = join_ok(code, "매니저 박");
    EXPECT_NE(first, second);
    EXPECT_EQ(status(token).body["manager_name"], "매니저 박");
    expect_detail(manager_state(first), 401, "replaced manager");
    EXPECT_EQ(manager_state(second).status, 200);

    Reply left = post("/shutdown/manager/leave", ordered_json{{"manager_token", second}});
    EXPECT_EQ(left.status, 200);
    s = status(token);
    EXPECT_EQ(s.body["manager_connected"], false);
    EXPECT_FALSE(s.body.contains("manager_name"));

    std::string unknown = code;
    unknown[0] = unknown[0] == 'A' ? 'B' : 'A';
    Reply refused = join(unknown, "누군가");
    expect_detail(refused, 404, "unknown code");
    // Korean text for the manager: the detail holds bytes beyond ASCII.
    const std::string detail = refused.body.value("detail", "");
    EXPECT_TRUE(std::any_of(detail.begin(), detail.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
}

TEST_F(SessionSimTest, ShutdownRequestFollowsAllowFlag) {
    std::string code;
    const std::string token = start_session(&code);
    const std::string manager = join_ok(code, "매니저 김");

    Reply refused = request_shutdown(manager);
    expect_detail(refused, 403, "allow off at start");
    EXPECT_EQ(status(token).body["shutdown_requested"], false);
    EXPECT_FALSE(manager_state(manager).body.contains("last_request"));

    Reply on = toggle(token, true);
    ASSERT_EQ(on.status, 200);
    EXPECT_EQ(on.body, json({{"ok", true}, {"allow_shutdown", true}}));
    EXPECT_EQ(manager_state(manager).body["allow_shutdown"], true);
    Reply accepted = request_shutdown(manager);
    ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
    const std::string id = accepted.body.value("request_id", "");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(post("/shutdown/consume", ordered_json{{"streamer_token", token},
                                                     {"request_id", id},
                                                     {"result", "executed"}})
                  .status,
              200);

    Reply off = toggle(token, false);
    EXPECT_EQ(off.body, json({{"ok", true}, {"allow_shutdown", false}}));
    expect_detail(request_shutdown(manager), 403, "allow turned off again");
    EXPECT_EQ(status(token).body["shutdown_requested"], false);
}

TEST_F(SessionSimTest, PendingRequestCarriesActorAndDelayUntilConsumed) {
    std::string code;
    const std::string token = start_session(&code, 20);
    ASSERT_EQ(set_delay(token, 45).body["shutdown_delay_sec"], 45);
    ASSERT_EQ(toggle(token, true).status, 200);
    const std::string manager = join_ok(code, "매니저 김");

    const std::string first = request_shutdown(manager).body.value("request_id", "");
    ASSERT_FALSE(first.empty());
    // The request keeps the delay it was made with.
    ASSERT_EQ(set_delay(token, 10).status, 200);
    Reply s = status(token);
    EXPECT_EQ(s.body["shutdown_requested"], true);
    EXPECT_EQ(s.body["shutdown_request_id"], first);
    EXPECT_EQ(s.body["request_actor"], "매니저 김");
    EXPECT_EQ(s.body["shutdown_delay_sec"], 45);
    EXPECT_EQ(manager_state(manager).body["last_request"]["state"], "pending");
    // A second press while one is pending must not mint a second id.
    expect_detail(request_shutdown(manager), 409, "request while pending");

    // Only the pending id is accepted, compared as a JSON value.
    for (const ordered_json& wrong : {ordered_json("req-999999"), ordered_json(first + " "),
                                      ordered_json(std::stoi(first.substr(first.find('-') + 1)))}) {
        Reply r = post("/shutdown/consume", ordered_json{{"streamer_token", token},
                                                         {"request_id", wrong},
                                                         {"result", "executed"}});
        expect_detail(r, 409, "consume " + wrong.dump());
    }
    EXPECT_EQ(status(token).body["shutdown_request_id"], first);
    EXPECT_TRUE(sim_.consume_reports().empty());

    const ordered_json report{{"streamer_token", token}, {"request_id", first}, {"result", "executed"}};
    Reply consumed = post("/shutdown/consume", report);
    ASSERT_EQ(consumed.status, 200);
    EXPECT_EQ(consumed.body, json({{"ok", true}}));
    const auto reports = sim_.consume_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dump(), report.dump());  // as received, member order included

    s = status(token);
    EXPECT_EQ(s.body["shutdown_requested"], false);
    EXPECT_FALSE(s.body.contains("shutdown_request_id"));
    EXPECT_FALSE(s.body.contains("request_actor"));
    EXPECT_EQ(s.body["shutdown_delay_sec"], 10);
    EXPECT_EQ(manager_state(manager).body["last_request"]["state"], "executed");
    expect_detail(post("/shutdown/consume", report), 409, "consume twice");

    Reply again = request_shutdown(manager);
    ASSERT_EQ(again.status, 200);
    const std::string second = again.body.value("request_id", "");
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    s = status(token);
    EXPECT_EQ(s.body["shutdown_request_id"], second);
    EXPECT_EQ(s.body["shutdown_delay_sec"], 10);
}

TEST_F(SessionSimTest, RequestIdsDifferAcrossSessions) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        std::string code;
        const std::string token = start_session(&code);
        ASSERT_EQ(toggle(token, true).status, 200);
        ids.insert(request_shutdown(join_ok(code, "m")).body.value("request_id", ""));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.count(""));
}

TEST_F(SessionSimTest, RefreshCodeDisconnectsManagerAndRetiresOldCode) {
    std::string old_code;
    const std::string token = start_session(&old_code);
    ASSERT_EQ(toggle(token, true).status, 200);
    const std::string manager = join_ok(old_code, "매니저 김");

    Reply refreshed = post("/shutdown/session/refresh-code", ordered_json{{"streamer_token", token}});
    ASSERT_EQ(refreshed.status, 200);
    const std::string new_code = refreshed.body.value("manager_code", "");
    EXPECT_TRUE(std::regex_match(new_code, std::regex("[A-HJ-NP-Z2-9]{6}"))) << new_code;
    EXPECT_NE(new_code, old_code);

    Reply s = status(token);
    EXPECT_EQ(s.body["manager_code"], new_code);
    EXPECT_EQ(s.body["manager_connected"], false);
    expect_detail(request_shutdown(manager), 401, "request after refresh");
    expect_detail(manager_state(manager), 401, "state after refresh");
    EXPECT_EQ(status(token).body["shutdown_requested"], false);
    expect_detail(join(old_code, "매니저 김"), 404, "old code");

    join_ok(new_code, "매니저 박");
    EXPECT_EQ(status(token).body["manager_name"], "매니저 박");
}

TEST_F(SessionSimTest, MalformedInputsAnswerJsonDetailAndServerKeepsServing) {
    std::string code;
    const std::string token = start_session(&code);
    const std::string manager = join_ok(code, "m");
    auto with_token = [&](std::string text) {
        for (auto at = text.find("{T}"); at != std::string::npos; at = text.find("{T}")) {
            text.replace(at, 3, token);
        }
        return text;
    };

    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string named;  // member the detail must name, if any
    };
    const std::vector<Case> cases = {
        {"POST", "/shutdown/session/create", "not json", 400, ""},
        {"POST", "/shutdown/session/create", "", 400, ""},
        {"POST", "/shutdown/session/create", "[1, 2]", 400, ""},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"a\"", 400, ""},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"\xff\", \"shutdown_delay_sec\": 1}", 400, ""},
        {"POST", "/shutdown/session/create", std::string(20000, '[') + std::string(20000, ']'), 400, ""},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"" + std::string(70000, 'x') + "\"}", 413, ""},
        {"POST", "/shutdown/session/create", "{\"shutdown_delay_sec\": 5}", 422, "streamer_name"},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": 5, \"shutdown_delay_sec\": 5}", 422, "streamer_name"},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"a\"}", 422, "shutdown_delay_sec"},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"a\", \"shutdown_delay_sec\": \"20\"}", 422, "shutdown_delay_sec"},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"a\", \"shutdown_delay_sec\": 12.5}", 422, "shutdown_delay_sec"},
        {"POST", "/shutdown/session/create", "{\"streamer_name\": \"a\", \"shutdown_delay_sec\": null}", 422, "shutdown_delay_sec"},
        {"POST", "/shutdown/session/toggle", "{\"streamer_token\": \"{T}\", \"allow_shutdown\": \"true\"}", 422, "allow_shutdown"},
        {"POST", "/shutdown/session/toggle", "{\"streamer_token\": \"{T}\", \"allow_shutdown\": 1}", 422, "allow_shutdown"},
        {"POST", "/shutdown/session/toggle", "{\"allow_shutdown\": true}", 422, "streamer_token"},
        {"POST", "/shutdown/session/toggle", "{\"streamer_token\": \"nope\", \"allow_shutdown\": true}", 401, ""},
        {"POST", "/shutdown/session/delay", "{\"streamer_token\": \"{T}\", \"shutdown_delay_sec\": [5]}", 422, "shutdown_delay_sec"},
        {"POST", "/shutdown/session/refresh-code", "{\"streamer_token\": 7}", 422, "streamer_token"},
        {"POST", "/shutdown/session/refresh-code", "{\"streamer_token\": \"\"}", 401, ""},
        {"GET", "/shutdown/session/status", "", 422, "streamer_token"},
        {"GET", "/shutdown/session/status?streamer_token=nope", "", 401, ""},
        {"POST", "/shutdown/consume", "{\"streamer_token\": \"{T}\", \"result\": \"executed\"}", 422, "request_id"},
        {"POST", "/shutdown/consume", "{\"streamer_token\": \"{T}\", \"request_id\": \"req-1\"}", 422, "result"},
        {"POST", "/shutdown/consume", "{\"streamer_token\": \"nope\", \"request_id\": \"req-1\", \"result\": \"executed\"}", 401, ""},
        {"POST", "/shutdown/manager/join", "{\"manager_code\": \"" + code + "\"}", 422, "manager_name"},
        // A streamer token is no manager token.
        {"POST", "/shutdown/manager/request", "{\"manager_token\": \"{T}\"}", 401, ""},
        {"GET", "/shutdown/manager/state?manager_token={T}", "", 401, ""},
        {"POST", "/shutdown/unknown", "{}", 404, ""},
        {"GET", "/nowhere", "", 404, ""},
        {"GET", "/shutdown/session/create", "", 405, ""},
        {"POST", "/shutdown/session/status", "{}", 405, ""},
    };
    for (const Case& c : cases) {
        const std::string target = with_token(c.target);
        const std::string context = c.method + " " + c.target + " " + c.body.substr(0, 60);
        Reply reply = c.method == "GET" ? get(target) : post_raw(port_, target, with_token(c.body));
        expect_detail(reply, c.status, context);
        if (!c.named.empty() && reply.body.is_object()) {
            EXPECT_NE(reply.body.value("detail", "").find(c.named), std::string::npos)
                << context << " -> " << reply.body.dump();
        }
    }

    // Nothing above touched the session, and the server still answers.
    Reply s = status(token);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.body["manager_code"], code);
    EXPECT_EQ(s.body["manager_connected"], true);
    EXPECT_EQ(manager_state(manager).status, 200);
    EXPECT_EQ(create("다음", 5).status, 200);
}

TEST_F(SessionSimTest, ManagerPageIsSelfContained) {
    for (const std::string path : {"/", "/manager"}) {
        SCOPED_TRACE(path);
        auto res = client_for(port_).Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
        EXPECT_NE(res->body.find("종료 요청"), std::string::npos);
        EXPECT_NE(res->body.find("/shutdown/manager/request"), std::string::npos);
        EXPECT_EQ(res->body.find("http://"), std::string::npos);
        EXPECT_EQ(res->body.find("https://"), std::string::npos);
        // Names come from strangers; the page must not render them as markup.
        EXPECT_EQ(res->body.find("innerHTML"), std::string::npos);
    }
}

TEST(SessionSimLifecycle, RequestLogCarriesMethodAndPathButNoToken) {
    std::mutex mutex;
    std::vector<std::string> lines;
    SessionSimulator sim;
    sim.set_request_log([&](const std::string& method, const std::string& path, int status) {
        std::lock_guard lock(mutex);
        lines.push_back(method + " " + path + " " + std::to_string(status));
    });
    const int port = sim.start();
    ASSERT_GT(port, 0);

    Reply created = post(port, "/shutdown/session/create",
                         ordered_json{{"streamer_name", "s"}, {"shutdown_delay_sec", 5}});
    const std::string token = created.body.value("streamer_token", "");
    const std::string code = created.body.value("manager_code", "");
    ASSERT_FALSE(token.empty());
    Reply joined = post(port, "/shutdown/manager/join",
                        ordered_json{{"manager_code", code}, {"manager_name", "m"}});
    const std::string manager = joined.body.value("manager_token", "");
    ASSERT_FALSE(manager.empty());
    get(port, "/shutdown/session/status?streamer_token=" + token);
    get(port, "/shutdown/manager/state?manager_token=" + manager);
    post(port, "/shutdown/session/toggle", ordered_json{{"streamer_token", token}, {"allow_shutdown", 1}});

    auto count = [&] {
        std::lock_guard lock(mutex);
        return lines.size();
    };
    // The log runs after the answer has gone out, so it may trail the client.
    ASSERT_TRUE(vantrel::test::wait_until([&] { return count() >= 5; }));
    sim.stop();
    std::lock_guard lock(mutex);
    const std::set<std::string> logged(lines.begin(), lines.end());
    EXPECT_TRUE(logged.count("POST /shutdown/session/create 200"));
    EXPECT_TRUE(logged.count("GET /shutdown/session/status 200"));
    EXPECT_TRUE(logged.count("GET /shutdown/manager/state 200"));
    EXPECT_TRUE(logged.count("POST /shutdown/session/toggle 422"));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(manager), std::string::npos) << line;
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
    }
}

TEST(SessionSimLifecycle, StopFreesThePortAndSessionsSurviveARestart) {
    SessionSimulator sim;
    sim.stop();  // before any start: harmless
    const int port = sim.start();
    ASSERT_GT(port, 0);
    EXPECT_EQ(sim.start(), port);  // already running: same port

    SessionSimulator rival;
    EXPECT_EQ(rival.start("127.0.0.1", port), -1);
    EXPECT_EQ(rival.start("127.0.0.1", 70000), -1);

    Reply created = post(port, "/shutdown/session/create",
                         ordered_json{{"streamer_name", "s"}, {"shutdown_delay_sec", 5}});
    const std::string token = created.body.value("streamer_token", "");
    ASSERT_FALSE(token.empty());

    // An idle keep-alive connection must not hold stop() up for long.
    httplib::Client idle = client_for(port);
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/"));
    const auto before = std::chrono::steady_clock::now();
    sim.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(get(port, "/").status, -1);

    // The freed port can be taken again, and the session is still there.
    const int again = sim.start("127.0.0.1", port);
    ASSERT_EQ(again, port);
    Reply s = get(again, "/shutdown/session/status?streamer_token=" + token);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body["shutdown_delay_sec"], 5);
}

}  // namespace
