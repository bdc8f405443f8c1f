// SPDX-License-Identifier: Apache-2.0
// The client's own service calls against the session service's binary: what the client sends
// is what the service understands, and the service's refusals reach the user as its text.

#include "manager_api.h"
#include "service/api_error.h"
#include "service/session_api.h"
#include "service_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using vantrel::ApiError;
using vantrel::Json;
using vantrel::SessionApi;
using vantrel::test::ManagerApi;
using vantrel::test::ServiceProcess;

// Drives the client's SessionApi over real HTTP against a running service. The first test takes
// one session from creation to a consumed request, with ManagerApi playing the manager; token,
// code and request id come from earlier answers, so its steps cannot be reordered. The second
// sends each refused request twice, through the client and through plain httplib, and compares the
// texts. GoogleTest builds a new fixture per test, so neither sees the other's session.
class ClientWireTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null api_.
    void SetUp() override {
        ASSERT_TRUE(service_.start()) << service_.error();
        api_ = std::make_unique<SessionApi>(vantrel::ServiceEndpoint{service_.url(), {}});
    }

    // Declared before api_, so it is destroyed after the client that talks to it.
    ServiceProcess service_;
    std::unique_ptr<SessionApi> api_;
};

TEST_F(ClientWireTest, RoundTripFromCreateToConsume) {
    // Korean travels as \u escapes; the service must decode it.
    const Json created = api_->create("스트리머", 20);
    const std::string token = created.at("streamer_token");
    EXPECT_EQ(created.at("allow_shutdown"), false);
    EXPECT_EQ(created.at("shutdown_delay_sec"), 20);

    const std::string code = api_->refresh_code(token).at("manager_code");
    EXPECT_NE(code, created.at("manager_code").get<std::string>());
    EXPECT_EQ(api_->status(token).at("manager_code"), code);
    // The manager's request below needs this: the service refuses it while the flag is off.
    EXPECT_EQ(api_->toggle(token, true).at("allow_shutdown"), true);
    // 7 differs from the 20 given at creation, so the later status check proves the change was
    // stored.
    EXPECT_EQ(api_->set_delay(token, 7).at("shutdown_delay_sec"), 7);

    ManagerApi manager(service_.host(), service_.port());
    const auto joined = manager.join(code, "매니저 김");
    ASSERT_EQ(joined.status, 200) << joined.body.dump();
    EXPECT_EQ(joined.body["session"]["streamer_name"], "스트리머");
    const auto requested = manager.shutdown();
    ASSERT_EQ(requested.status, 202) << requested.body.dump();

    // Reading the status also moves the request from "sent" to "delivered" on the manager's side.
    const Json pending = api_->status(token);
    EXPECT_EQ(pending.at("manager_connected"), true);
    EXPECT_EQ(pending.at("manager_name"), "매니저 김");
    EXPECT_EQ(pending.at("allow_shutdown"), true);
    EXPECT_EQ(pending.at("shutdown_requested"), true);
    EXPECT_EQ(pending.at("request_actor"), "매니저 김");
    EXPECT_EQ(pending.at("shutdown_delay_sec"), 7);
    // Kept as Json so that a number is not turned into text before it is sent back.
    const Json id = pending.at("shutdown_request_id");
    EXPECT_EQ(id, requested.request()["id"]);

    // The id goes back as the status gave it.
    const Json consumed = api_->consume(token, id);
    EXPECT_EQ(consumed.at("request_id"), id);
    EXPECT_EQ(consumed.at("result"), "executed");
    EXPECT_EQ(api_->status(token).at("shutdown_requested"), false);
    EXPECT_EQ(manager.session().request().value("state", ""), "executed");
}

TEST_F(ClientWireTest, ServiceRefusalsReachTheClientAsTheirDetail) {
    // The client shows ApiError's text as is, so it must be the service's own detail.
    const std::string token = api_->create("", 20).at("streamer_token");
    httplib::Client raw(service_.host(), service_.port());
    raw.set_read_timeout(5);
    // The bracketed placeholders make a missing answer or detail show up as a readable mismatch.
    auto detail_of = [](const httplib::Result& res) {
        if (!res) return std::string("(no answer)");
        return Json::parse(res->body, nullptr, false).value("detail", std::string("(no detail)"));
    };
    auto consume_body = [&](const Json& id) {
        return Json{{"streamer_token", token}, {"request_id", id}, {"result", "executed"}}.dump();
    };

    // same_call runs after call, so a refused call must leave the session unchanged for both to
    // meet the same refusal.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::function<httplib::Result()> same_call;
    };
    const Case cases[] = {
        {"consume without a pending request", [&] { api_->consume(token, Json(1)); },
         [&] { return raw.Post("/shutdown/consume", consume_body(1), "application/json"); }},
        {"status of an unknown session", [&] { api_->status("unknown-token"); },
         [&] { return raw.Get("/shutdown/session/status?streamer_token=unknown-token"); }},
        {"a start with a delay past the range", [&] { api_->create("스트리머", 500); },
         [&] {
             // The client has to pass 500 on as it is; a refusal of its own would carry a
             // different text.
             return raw.Post("/shutdown/session/create",
                             Json{{"streamer_name", "스트리머"}, {"shutdown_delay_sec", 500}}.dump(),
                             "application/json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        try {
            c.call();
            // Not fatal: the remaining cases still run, and shown stays empty.
            ADD_FAILURE() << "the call succeeded";
        } catch (const ApiError& e) {
            shown = e.what();
        }
        const std::string detail = detail_of(c.same_call());
        // Without this, two empty texts would count as equal.
        EXPECT_FALSE(detail.empty());
        EXPECT_EQ(shown, detail);
    }
}

}  // namespace
