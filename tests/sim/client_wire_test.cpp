// The client's own service calls against the simulator: what the client sends
// is what the simulator understands, and its errors reach the user as text.

#include "session_sim.h"
#include "service/api_error.h"
#include "service/session_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

namespace {

using vantrel::ApiError;
using vantrel::Json;
using vantrel::SessionApi;
using vantrel::sim::SessionSimulator;

class ClientWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = sim_.start();
        ASSERT_GT(port_, 0);
        api_ = std::make_unique<SessionApi>(
            vantrel::ServiceEndpoint{"http://127.0.0.1:" + std::to_string(port_), {}});
    }

    // The manager's side has no client code; plain HTTP stands in for the page.
    Json manager_post(const std::string& path, const Json& body) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(5);
        auto res = client.Post(path, body.dump(), "application/json");
        EXPECT_TRUE(res);
        if (!res) return Json();
        EXPECT_EQ(res->status, 200) << res->body;
        return Json::parse(res->body, nullptr, false);
    }

    SessionSimulator sim_;
    int port_ = -1;
    std::unique_ptr<SessionApi> api_;
};

TEST_F(ClientWireTest, RoundTripFromCreateToConsume) {
    // Korean travels as \u escapes; the simulator must decode it.
    const Json created = api_->create("스트리머", 500);
    const std::string token = created.at("streamer_token");
    EXPECT_EQ(created.at("allow_shutdown"), false);
    EXPECT_EQ(created.at("shutdown_delay_sec"), 120);

    const std::string code = api_->refresh_code(token).at("manager_code");
    EXPECT_EQ(api_->status(token).at("manager_code"), code);
    EXPECT_EQ(api_->toggle(token, true).at("allow_shutdown"), true);
    EXPECT_EQ(api_->set_delay(token, 7).at("shutdown_delay_sec"), 7);

    const Json joined = manager_post("/shutdown/manager/join",
                                     Json{{"manager_code", code}, {"manager_name", "매니저 김"}});
    EXPECT_EQ(joined.value("streamer_name", ""), "스트리머");
    const Json requested =
        manager_post("/shutdown/manager/request", Json{{"manager_token", joined.value("manager_token", "")}});

    const Json pending = api_->status(token);
    EXPECT_EQ(pending.at("manager_connected"), true);
    EXPECT_EQ(pending.at("manager_name"), "매니저 김");
    EXPECT_EQ(pending.at("shutdown_requested"), true);
    EXPECT_EQ(pending.at("request_actor"), "매니저 김");
    EXPECT_EQ(pending.at("shutdown_delay_sec"), 7);
    const Json id = pending.at("shutdown_request_id");
    EXPECT_EQ(id, requested.at("request_id"));

    api_->consume(token, id);
    const auto reports = sim_.consume_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dump(),
              Json({{"streamer_token", token}, {"request_id", id}, {"result", "executed"}}).dump());
    EXPECT_EQ(api_->status(token).at("shutdown_requested"), false);
}

TEST_F(ClientWireTest, ServiceRefusalsReachTheClientAsTheirDetail) {
    // The client shows ApiError's text as is, so it must be the Korean detail.
    const std::string token = api_->create("", 20).at("streamer_token");
    try {
        api_->consume(token, Json("req-1"));
        FAIL() << "consume without a pending request succeeded";
    } catch (const ApiError& e) {
        EXPECT_STREQ(e.what(), "대기 중인 종료 요청과 request_id가 일치하지 않습니다.");
    }
    try {
        api_->status("unknown-token");
        FAIL() << "status with an unknown token succeeded";
    } catch (const ApiError& e) {
        EXPECT_STREQ(e.what(), "세션을 찾을 수 없습니다. 시작 버튼으로 세션을 다시 만들어 주세요.");
    }
}

}  // namespace
