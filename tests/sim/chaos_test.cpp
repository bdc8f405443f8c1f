// SPDX-License-Identifier: Apache-2.0
// The proxy's chaos mode: its options, its seeded schedule, and what each fault does on the
// wire as the client's own HTTP code reads it, in front of the session service's binary. A
// soak run judges the client by the proxy's log, so the log's word on whether an answer was
// readable, and on which request the client was given, must hold.

#include "chaos.h"
#include "manager_api.h"
#include "service/api_error.h"
#include "service/session_api.h"
#include "service_process.h"
#include "session_proxy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::ordered_json;
using vantrel::sim::ChaosSchedule;
using vantrel::sim::ChaosSettings;
using vantrel::sim::Endpoint;
using vantrel::sim::Fault;
using vantrel::sim::SessionProxy;
using vantrel::test::ManagerApi;
using vantrel::test::ServiceProcess;

constexpr Fault kAllFaults[] = {
    Fault::normal,       Fault::error_detail, Fault::error_bare,   Fault::reset,
    Fault::stall,        Fault::trickle,      Fault::trickle_past_total, Fault::cut,
    Fault::bad_chunk,    Fault::invalid_json, Fault::too_deep,     Fault::too_big,
    Fault::wrong_type,   Fault::new_request,  Fault::repeat_id,    Fault::consume_fails,
};

unsigned weight_of(const ChaosSettings& settings, Fault fault) {
    return settings.weights[static_cast<std::size_t>(fault)];
}

TEST(ChaosOptions, SeedIsPlainDecimalWithin64Bits) {
    EXPECT_EQ(vantrel::sim::parse_chaos_seed("0"), 0u);
    EXPECT_EQ(vantrel::sim::parse_chaos_seed("18446744073709551615"), 18446744073709551615ull);
    for (const char* bad : {"", "18446744073709551616", "99999999999999999999", "-1", "+1", " 1",
                            "1e3", "0x10", "１"}) {
        EXPECT_FALSE(vantrel::sim::parse_chaos_seed(bad)) << bad;
    }
}

TEST(ChaosOptions, WeightListChangesOnlyWhatItNamesAndRefusesTheRestWhole) {
    const ChaosSettings defaults = ChaosSettings::with_defaults(5);

    ChaosSettings settings = defaults;
    ASSERT_EQ(vantrel::sim::apply_chaos_weights(" stall = 0 ,reset=100", settings), std::nullopt);
    EXPECT_EQ(weight_of(settings, Fault::stall), 0u);
    EXPECT_EQ(weight_of(settings, Fault::reset), 100u);
    EXPECT_EQ(weight_of(settings, Fault::normal), weight_of(defaults, Fault::normal));
    EXPECT_EQ(settings.seed, 5u);

    struct Case {
        const char* list;
        const char* error_names;  // what the error must name
    };
    const Case bad[] = {
        {"", "종류=가중치"},
        {"stall", "stall"},
        {"stall=1,", "종류=가중치"},
        {"stal=1", "stal"},
        {"stall=1,stall=2", "stall"},
        {"stall=-1", "stall=-1"},
        {"stall=1.5", "stall=1.5"},
        {"stall=", "stall="},
        {"stall=1000001", "stall=1000001"},
        // Nothing left to draw for one side.
        {"normal=0,error_detail=0,error_bare=0,reset=0,stall=0,trickle=0,trickle_past_total=0,"
         "cut=0,bad_chunk=0,invalid_json=0,too_deep=0,too_big=0,wrong_type=0,new_request=0,"
         "repeat_id=0",
         "상태 요청"},
        {"normal=0,error_detail=0,error_bare=0,reset=0,stall=0,trickle=0,trickle_past_total=0,"
         "cut=0,bad_chunk=0,invalid_json=0,too_deep=0,too_big=0,wrong_type=0,consume_fails=0",
         "처리 보고"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.list);
        ChaosSettings kept = defaults;
        kept.weights[0] = 7;  // a list that fails must leave the settings as they were
        const auto error = vantrel::sim::apply_chaos_weights(c.list, kept);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.error_names), std::string::npos) << *error;
        EXPECT_EQ(kept.weights[0], 7u);
        EXPECT_EQ(weight_of(kept, Fault::stall), weight_of(defaults, Fault::stall));
    }
}

TEST(ChaosSchedule, TheSeedFixesEveryDrawAndEveryRequestShape) {
    auto run = [](std::uint64_t seed) {
        ChaosSchedule schedule(ChaosSettings::with_defaults(seed));
        std::string trace;
        for (int i = 1; i <= 400; ++i) {
            trace += std::string(fault_name(schedule.draw(i % 3 ? Endpoint::status : Endpoint::consume)));
            const auto shape = schedule.request_shape(static_cast<std::uint64_t>(i));
            trace += shape.id.dump() + shape.id_kind + shape.actor_kind + shape.delay_kind + ";";
        }
        return trace;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

TEST(ChaosSchedule, DrawsFollowTheWeightsAndKeepEachKindToItsSide) {
    ChaosSettings settings = ChaosSettings::with_defaults(9);
    ASSERT_EQ(vantrel::sim::apply_chaos_weights("cut=0,normal=100", settings), std::nullopt);
    ChaosSchedule schedule(settings);
    for (Endpoint endpoint : {Endpoint::status, Endpoint::consume}) {
        SCOPED_TRACE(endpoint == Endpoint::status ? "status" : "consume");
        double total = 0;
        for (Fault f : kAllFaults) {
            if (fault_applies(f, endpoint)) total += weight_of(settings, f);
        }
        std::map<Fault, int> counts;
        constexpr int kDraws = 60000;
        for (int i = 0; i < kDraws; ++i) ++counts[schedule.draw(endpoint)];
        for (Fault f : kAllFaults) {
            SCOPED_TRACE(std::string(fault_name(f)));
            if (!fault_applies(f, endpoint) || weight_of(settings, f) == 0) {
                EXPECT_EQ(counts[f], 0);
                continue;
            }
            // Within a quarter of the expected count, and never less than a few: a kind
            // shifted by one in the walk over the weights lands far off.
            const double expected = kDraws * weight_of(settings, f) / total;
            EXPECT_NEAR(counts[f], expected, expected / 4 + 6);
        }
    }
}

TEST(ChaosSchedule, RequestIdsAreDistinctTruthyAndActorsCarryTheirTag) {
    ChaosSchedule schedule(ChaosSettings::with_defaults(3));
    std::set<std::string> ids, id_kinds, actor_kinds, delay_kinds;
    std::set<std::string> digits_as_text, digits_as_number;
    for (std::uint64_t serial = 1; serial <= 3000; ++serial) {
        const auto shape = schedule.request_shape(serial);
        SCOPED_TRACE(shape.id.dump());
        // The type is part of the id: "16" and 16 are two requests.
        EXPECT_TRUE(ids.insert(shape.id.dump()).second);
        const bool truthy = shape.id.is_string() ? !shape.id.get<std::string>().empty()
                                                 : shape.id.is_number() && shape.id != 0;
        EXPECT_TRUE(truthy);
        if (shape.id_kind == "digits_text") digits_as_text.insert(shape.id.get<std::string>());
        if (shape.id_kind == "number") digits_as_number.insert(shape.id.dump());
        const bool shown_text = shape.actor && shape.actor->is_string() &&
                                !shape.actor->get<std::string>().empty();
        EXPECT_EQ(!shape.tag.empty(), shown_text) << shape.actor_kind;
        if (shown_text) {
            EXPECT_EQ(shape.actor->get<std::string>().rfind(shape.tag + " ", 0), 0u);
            EXPECT_EQ(shape.tag, "c" + std::to_string(serial));
        }
        id_kinds.insert(shape.id_kind);
        actor_kinds.insert(shape.actor_kind);
        delay_kinds.insert(shape.delay_kind);
    }
    EXPECT_EQ(id_kinds.size(), 7u);
    EXPECT_EQ(actor_kinds.size(), 12u);
    EXPECT_EQ(delay_kinds.size(), 10u);
    // Some text ids share their digits with number ids.
    std::vector<std::string> shared;
    for (const auto& digits : digits_as_text) {
        if (digits_as_number.count(digits)) shared.push_back(digits);
    }
    EXPECT_FALSE(shared.empty());
}

#ifndef _WIN32

// The service, a proxy in chaos mode in front of it whose log the test reads, and the
// client's own calls through the proxy.
class ChaosWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start()) << service_.error();
        proxy_ = std::make_unique<SessionProxy>(vantrel::sim::Upstream{service_.host(), service_.port()});
        proxy_->set_chaos_log([this](const ordered_json& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }

    // Restarts the proxy with only `weights` (what it remembers survives a restart).
    void use(const std::string& weights) {
        proxy_->stop();
        ChaosSettings settings = ChaosSettings::with_defaults(11);
        settings.weights.fill(0);
        ASSERT_EQ(vantrel::sim::apply_chaos_weights(weights, settings), std::nullopt);
        proxy_->set_chaos(settings);
        port_ = proxy_->start("127.0.0.1", port_ > 0 ? port_ : 0);
        ASSERT_GT(port_, 0);
    }

    vantrel::SessionApi api() const {
        vantrel::HttpOptions options;
        // Shorter than the client's own bounds, so that stalls and the long trickle fail
        // quickly; still longer than the gaps of a trickle that is meant to be read.
        options.timeout = std::chrono::milliseconds(3000);
        options.total_timeout = std::chrono::milliseconds(12000);
        return vantrel::SessionApi(
            vantrel::ServiceEndpoint{"http://127.0.0.1:" + std::to_string(port_), options});
    }

    // A session that allows shutdown requests, made while every call is answered normally.
    std::string allowed_session(std::string* code = nullptr) {
        use("normal=1");
        const vantrel::Json created = api().create("스트리머", 20);
        if (code) *code = created.at("manager_code").get<std::string>();
        const std::string token = created.at("streamer_token");
        api().toggle(token, true);
        return token;
    }

    // The log record of the latest call; waits for it, since a given-up answer may still
    // be running out on the proxy.
    ordered_json last_record(std::size_t count_before) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (records_.size() > count_before) return records_.back();
            }
            if (std::chrono::steady_clock::now() > deadline) return ordered_json();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::size_t record_count() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

    // A status poll; its answer (nothing when the call failed) and its record.
    std::pair<std::optional<vantrel::Json>, ordered_json> poll(const std::string& token) {
        const std::size_t before = record_count();
        std::optional<vantrel::Json> answer;
        try {
            answer = api().status(token);
        } catch (const vantrel::ApiError&) {
        }
        return {answer, last_record(before)};
    }

    ServiceProcess service_;
    std::unique_ptr<SessionProxy> proxy_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<ordered_json> records_;
};

TEST_F(ChaosWireTest, EachFaultFailsTheClientsCallExactlyWhenTheLogSaysItIsNotRead) {
    const std::string token = allowed_session();
    for (Fault fault : kAllFaults) {
        if (!fault_applies(fault, Endpoint::status)) continue;
        SCOPED_TRACE(std::string(fault_name(fault)));
        use(std::string(fault_name(fault)) + "=1,consume_fails=1");
        const std::size_t before = record_count();
        std::optional<vantrel::Json> answer;
        std::string failure;
        try {
            answer = api().status(token);
        } catch (const vantrel::ApiError& e) {
            failure = e.what();
        }
        // Given-up answers end on the proxy only when their own time is up.
        proxy_->stop();
        const ordered_json record = last_record(before);
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record["fault"], fault_name(fault));
        EXPECT_EQ(record["upstream"], 200);
        EXPECT_FALSE(record.contains("connection_not_found"));
        EXPECT_EQ(record.dump().find(token), std::string::npos);  // tokens stay out of logs
        EXPECT_EQ(record["read"].get<bool>(), answer.has_value()) << failure;
        EXPECT_EQ(vantrel::sim::fault_is_read(fault), answer.has_value()) << failure;
        if (answer) {
            // The log names the pending request the client was given, as the client got it.
            const ordered_json pending = answer->value("shutdown_requested", false)
                                             ? (*answer)["shutdown_request_id"]
                                             : ordered_json();
            EXPECT_EQ(record["pending"], pending);
        }
    }
}

TEST_F(ChaosWireTest, AMadeUpRequestStaysPendingUntilAReportIsReadAndMayComeBack) {
    const std::string token = allowed_session();

    use("new_request=1,consume_fails=1");
    const vantrel::Json first = api().status(token);
    ASSERT_EQ(first.value("shutdown_requested", false), true) << first.dump();
    const vantrel::Json id = first.at("shutdown_request_id");

    // Plain answers go on reporting it; a failed report leaves it pending and unrecorded.
    use("normal=1,consume_fails=1");
    EXPECT_EQ(api().status(token).at("shutdown_request_id"), id);
    std::size_t before = record_count();
    EXPECT_THROW(api().consume(token, id), vantrel::ApiError);
    EXPECT_EQ(last_record(before)["recorded"], false);
    EXPECT_EQ(last_record(before)["request_id"], id);
    EXPECT_EQ(api().status(token).at("shutdown_request_id"), id);
    EXPECT_TRUE(proxy_->consume_reports().empty());

    // A report that is read is recorded by the proxy, which made the request up: the
    // service never hears of it.
    use("normal=1");
    before = record_count();
    const vantrel::Json answer = api().consume(token, id);
    EXPECT_EQ(answer.at("request_id"), id);
    const ordered_json record = last_record(before);
    EXPECT_EQ(record["recorded"], true);
    EXPECT_EQ(record["made_up"], true);
    EXPECT_FALSE(record.contains("upstream"));
    ASSERT_EQ(proxy_->consume_reports().size(), 1u);
    EXPECT_EQ(api().status(token).value("shutdown_requested", true), false);
    // Once recorded it is no longer pending.
    EXPECT_THROW(api().consume(token, id), vantrel::ApiError);
    EXPECT_EQ(proxy_->consume_reports().size(), 1u);

    // The same id again, as a service that lost the report would send it.
    use("repeat_id=1,normal=1");
    const vantrel::Json again = api().status(token);
    EXPECT_EQ(again.value("shutdown_requested", false), true);
    EXPECT_EQ(again.at("shutdown_request_id"), id);

    // A new one replaces it, with an id of its own.
    use("new_request=1,normal=1");
    const vantrel::Json next = api().status(token);
    EXPECT_NE(next.at("shutdown_request_id").dump(), id.dump());
}

TEST_F(ChaosWireTest, NoRequestIsMadeUpWhileTheSessionDoesNotAllowIt) {
    use("normal=1");
    const std::string token = api().create("스트리머", 20).at("streamer_token");
    use("new_request=1,repeat_id=1,consume_fails=1");
    for (int i = 0; i < 5; ++i) {
        const auto [answer, record] = poll(token);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("shutdown_requested", true), false);
        EXPECT_EQ(record["fault"], "normal");
        EXPECT_TRUE(record.contains("not_allowed"));
        EXPECT_FALSE(record.contains("issued"));
    }
}

TEST_F(ChaosWireTest, AMadeUpRequestIsWithdrawnWhenTheStreamerTurnsTheFlagOff) {
    const std::string token = allowed_session();
    use("new_request=1,consume_fails=1");
    const vantrel::Json id = api().status(token).at("shutdown_request_id");

    // The toggle goes to the service as it is; the next answer says the flag is off.
    use("normal=1");
    api().toggle(token, false);
    const auto [answer, record] = poll(token);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("shutdown_requested", true), false);
    EXPECT_EQ(record["withdrawn"], id);
    EXPECT_TRUE(record["pending"].is_null());
    EXPECT_THROW(api().consume(token, id), vantrel::ApiError);
    EXPECT_TRUE(proxy_->consume_reports().empty());

    // Allowed again, it does not come back by itself.
    api().toggle(token, true);
    EXPECT_EQ(api().status(token).value("shutdown_requested", true), false);
}

TEST_F(ChaosWireTest, TheServicesOwnRequestGoesThroughTheFaultsAndItsReportToTheService) {
    std::string code;
    const std::string token = allowed_session(&code);
    ManagerApi manager(service_.host(), service_.port());
    ASSERT_EQ(manager.join(code, "매니저").status, 200);
    const auto requested = manager.shutdown();
    ASSERT_EQ(requested.status, 202) << requested.body.dump();
    const auto id = requested.request()["id"];

    // A plain answer carries the service's request as the service gave it.
    const auto [answer, record] = poll(token);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("shutdown_request_id"), id);
    EXPECT_EQ(record["pending"], id);
    EXPECT_EQ(manager.session().request()["state"], "delivered");

    // A report that fails on the way is not forwarded: the service still waits for it.
    use("new_request=1,consume_fails=1");  // no status poll comes here
    std::size_t before = record_count();
    EXPECT_THROW(api().consume(token, id), vantrel::ApiError);
    EXPECT_EQ(last_record(before)["recorded"], false);
    EXPECT_FALSE(last_record(before).contains("upstream"));
    EXPECT_EQ(manager.session().request()["state"], "delivered");

    // One that is read goes to the service, which takes it.
    use("normal=1");
    before = record_count();
    EXPECT_EQ(api().consume(token, id).at("request_id"), id);
    EXPECT_EQ(last_record(before)["upstream"], 200);
    EXPECT_EQ(last_record(before)["recorded"], true);
    EXPECT_FALSE(last_record(before).contains("made_up"));
    EXPECT_EQ(manager.session().request()["state"], "executed");
    ASSERT_EQ(proxy_->consume_reports().size(), 1u);
    EXPECT_EQ(proxy_->consume_reports()[0]["request_id"], id);
}

TEST_F(ChaosWireTest, TheSameSeedAndCallsGiveTheSameFaultsAndRequests) {
    // Each run: a proxy of its own in front of the same service, a new session, the same
    // calls. Quick kinds only; the draws are the same for the slow ones.
    auto run = [&](std::uint64_t seed) {
        ChaosSettings settings = ChaosSettings::with_defaults(seed);
        EXPECT_EQ(vantrel::sim::apply_chaos_weights(
                      "stall=0,trickle=0,trickle_past_total=0,too_big=0,new_request=200,repeat_id=100",
                      settings),
                  std::nullopt);
        proxy_ = std::make_unique<SessionProxy>(vantrel::sim::Upstream{service_.host(), service_.port()});
        proxy_->set_chaos_log([this](const ordered_json& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
        proxy_->set_chaos(settings);
        port_ = proxy_->start();
        EXPECT_GT(port_, 0);
        const std::string token = api().create("스트리머", 20).at("streamer_token");
        api().toggle(token, true);
        std::string trace;
        for (int i = 0; i < 40; ++i) {
            const auto [answer, record] = poll(token);
            trace += record.value("fault", "?") + " " + record["pending"].dump() + " " +
                     (record.contains("issued") ? record["issued"].value("actor_kind", "") : "") + ";";
            if (answer && answer->value("shutdown_requested", false)) {
                const std::size_t before = record_count();
                try {
                    api().consume(token, answer->at("shutdown_request_id"));
                } catch (const vantrel::ApiError&) {
                }
                const ordered_json report = last_record(before);
                trace += "consume " + report.value("fault", "?") + " " + report["recorded"].dump() + ";";
            }
        }
        return trace;
    };
    const std::string first = run(77);
    EXPECT_NE(first.find("new_request"), std::string::npos);
    EXPECT_NE(first.find("consume normal true"), std::string::npos);
    EXPECT_EQ(run(77), first);
    EXPECT_NE(run(78), first);
}

#endif  // _WIN32

}  // namespace
