// SPDX-License-Identifier: Apache-2.0
// Housekeeping against each real store (a SQLite file, a PostgreSQL database), by a clock the
// test moves: what goes, what stays, and in what steps.
#include "config/settings.h"
#include "core/retention.h"
#include "core/secrets.h"
#include "core/session_service.h"
#include "storage/sqlite_store.h"
#include "support/store_backends.h"
#include "support/store_records.h"
#include "support/temp_dir.h"
#include "support/outcomes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace vantrel::service {
namespace {

using namespace testing;

constexpr Millis kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;

class Retention : public ::testing::TestWithParam<std::string> {
protected:
    explicit Retention(RetentionSettings settings = {}) : settings_(settings) {}

    // A client's poll, written to the store as the presence writer does.
    void poll(const Created& session) {
        ok(sessions_.status(session.streamer_token));
        sessions_.flush_presence();
    }
    bool stored(const Created& session) { return refused(sessions_.status(session.streamer_token)) != 404; }

    // How many rows `from` (FROM ... WHERE ...) reads: the count is put in a column that
    // takes only `expected`, so the statement fails when it differs.
    void expect_rows(const std::string& from, int expected) {
        EXPECT_NO_THROW(backend_->exec("CREATE TEMP TABLE counted (n INTEGER CHECK (n = " +
                                       std::to_string(expected) + ")); INSERT INTO counted SELECT count(*) " + from))
            << "not " << expected << " rows " << from;
    }

    TempDir dir_;
    Millis now_ = 1'800'000'000'000;
    std::unique_ptr<StoreBackend> backend_ = make_store_backend(GetParam());
    std::unique_ptr<SessionStore> store_ = backend_->open();
    SessionService sessions_{*store_, [this] { return now_; }, ServiceSettings{},
                             load_or_create_code_key(dir_.str() + "/code.key")};
    RetentionSettings settings_;
    int reported_ = 0;
    RetentionSweeper sweeper_{*store_, [this] { return now_; }, settings_, [this](int n) { reported_ += n; }};
};

INSTANTIATE_TEST_SUITE_P(Stores, Retention, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return info.param; });

// An answer kept in memory goes with its session: the client polling a deleted session is
// told it is gone, as it would be without the kept answer. Wired as the service wires it.
TEST_P(Retention, AKeptAnswerGoesWithItsSession) {
    RetentionSweeper sweeper{*store_, [this] { return now_; }, settings_, [this](int) { sessions_.forget_kept_answers(); }};
    const StatusWriter write = [](const StreamerStatus& status) { return std::to_string(status.delay_sec); };
    const Created gone = ok(sessions_.create("떠난 스트리머", 20));
    EXPECT_EQ(*ok(sessions_.status_answer(gone.streamer_token, write)), "20");
    sessions_.flush_presence();
    now_ += settings_.idle_lifetime + kDay;
    EXPECT_EQ(sweeper.sweep(), 1);
    EXPECT_EQ(refused(sessions_.status_answer(gone.streamer_token, write)), 404);
}

// A session nobody polls goes with its requests: within the hour when its client never
// polled, after the retention time when it did; one still polled stays however old.
TEST_P(Retention, DeletesWhatNoClientPollsAndKeepsTheRest) {
    const Created never = ok(sessions_.create("한 번도 안 옴", 20));
    const Created left = ok(sessions_.create("떠난 스트리머", 20));
    const Created regular = ok(sessions_.create("단골", 20));
    poll(left);
    poll(regular);
    // The one that leaves had a manager and a request carried out.
    ok(sessions_.toggle(left.streamer_token, true));
    const std::string manager = ok(sessions_.join(left.manager_code, "매니저")).manager_token;
    const auto request = ok(sessions_.request_shutdown(manager));
    poll(left);
    ok(sessions_.consume(left.streamer_token, request.id));
    expect_rows("FROM requests", 1);

    now_ += settings_.unpolled_lifetime - kMinute;
    EXPECT_EQ(sweeper_.sweep(), 0);
    EXPECT_TRUE(stored(never));
    now_ += 2 * kMinute;
    EXPECT_EQ(sweeper_.sweep(), 1);
    EXPECT_FALSE(stored(never));

    // The regular polls every day; the other's last poll was at the start.
    const Millis left_polled_at = now_ - settings_.unpolled_lifetime - kMinute;
    while (now_ + kDay < left_polled_at + settings_.idle_lifetime - kHour) {
        now_ += kDay;
        poll(regular);
        EXPECT_EQ(sweeper_.sweep(), 0);
    }
    ok(sessions_.view(manager));  // still there, so is its manager
    now_ = left_polled_at + settings_.idle_lifetime + kMinute;
    EXPECT_EQ(sweeper_.sweep(), 1);
    EXPECT_EQ(refused(sessions_.view(manager)), 401);
    EXPECT_FALSE(stored(left));
    EXPECT_TRUE(stored(regular));
    expect_rows("FROM sessions", 1);
    expect_rows("FROM requests", 0);
    EXPECT_EQ(reported_, 2);
}

class RetentionInBatches : public Retention {
protected:
    static RetentionSettings small_batches() {
        RetentionSettings settings;
        settings.batch = 3;
        return settings;
    }
    RetentionInBatches() : Retention(small_batches()) {}
};

INSTANTIATE_TEST_SUITE_P(Stores, RetentionInBatches, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return info.param; });

// Each call deletes at most one batch; a sweep calls until a batch is not full. Spent codes'
// hashes are forgotten once their window has passed, and not before.
TEST_P(RetentionInBatches, DeletesInBatchesAndForgetsSpentCodes) {
    for (int i = 0; i < 7; ++i) ok(sessions_.create("지나가는 사람", 0));
    const Created joined = ok(sessions_.create("스트리머", 0));
    poll(joined);
    ok(sessions_.join(joined.manager_code, "매니저"));
    expect_rows("FROM sessions WHERE spent_code_hash IS NOT NULL", 1);

    now_ += settings_.spent_code_window - kMinute;
    poll(joined);
    EXPECT_EQ(sweeper_.sweep(), 0);
    expect_rows("FROM sessions WHERE spent_code_hash IS NOT NULL", 1);

    now_ += settings_.unpolled_lifetime;
    poll(joined);
    const Millis now = now_;
    const Staleness stale{now - settings_.idle_lifetime, now - settings_.unpolled_lifetime,
                          now - settings_.spent_code_window};
    EXPECT_EQ(store_->delete_stale(stale, 3), 3);
    EXPECT_EQ(sweeper_.sweep(), 4);
    EXPECT_EQ(sweeper_.sweep(), 0);
    expect_rows("FROM sessions", 1);
    expect_rows("FROM sessions WHERE spent_code_hash IS NOT NULL", 0);
    EXPECT_TRUE(stored(joined));
}

// In the service the sweep has a thread of its own: it sweeps at once when started, and
// stop() ends it without waiting out the interval.
TEST(RetentionThread, SweepsAtStartAndStopsAtOnce) {
    TempDir dir;
    SqliteStore store((dir.path() / "data").string());
    SessionRecord never_polled = session(1);
    store.insert(never_polled);
    RetentionSettings settings;
    settings.interval = std::chrono::hours(1);
    std::atomic<int> deleted = 0;
    RetentionSweeper sweeper(store, [&] { return never_polled.created_at + settings.unpolled_lifetime + 1; },
                             settings, [&](int n) { deleted += n; });
    sweeper.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (deleted == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(find(store, SessionKey::streamer_token, never_polled.streamer_token_hash));
    const auto stopping = std::chrono::steady_clock::now();
    sweeper.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
}

// The settings that bound what is kept, as an operator gives them.
TEST(RetentionSettings, AreReadWithTheirBounds) {
    struct Case {
        std::vector<const char*> args;
        std::map<std::string, std::string> env;
        int days, unpolled;
        bool accept;
        const char* error;  // part of the message; nullptr: accepted
    };
    const Case cases[] = {
        {{}, {}, 30, 3600, false, nullptr},
        {{"--retention-days", "7", "--unpolled-lifetime=600"}, {}, 7, 600, false, nullptr},
        {{}, {{"VANTREL_RETENTION_DAYS", "90"}, {"VANTREL_ACCEPT_NEW_DATABASE", "1"}}, 90, 3600, true, nullptr},
        {{"--accept-new-database"}, {}, 30, 3600, true, nullptr},
        {{"--accept-new-database=no"}, {{"VANTREL_ACCEPT_NEW_DATABASE", "yes"}}, 30, 3600, false, nullptr},
        {{"--retention-days", "0"}, {}, 0, 0, false, "--retention-days expects whole days"},
        {{"--retention-days", "3651"}, {}, 0, 0, false, "--retention-days expects whole days"},
        {{"--unpolled-lifetime", "60"}, {}, 0, 0, false, "--unpolled-lifetime expects whole seconds"},
        {{}, {{"VANTREL_ACCEPT_NEW_DATABASE", "maybe"}}, 0, 0, false, "VANTREL_ACCEPT_NEW_DATABASE expects"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"vantrel-session-service"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "environment");
        const auto parsed = parse_settings(static_cast<int>(argv.size()), argv.data(),
                                           [&](const char* name) -> std::optional<std::string> {
                                               const auto it = c.env.find(name);
                                               if (it == c.env.end()) return std::nullopt;
                                               return it->second;
                                           });
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos) << std::get<std::string>(parsed);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << std::get<std::string>(parsed);
        const Settings& settings = std::get<Settings>(parsed);
        EXPECT_EQ(settings.retention_days, c.days);
        EXPECT_EQ(settings.unpolled_lifetime_sec, c.unpolled);
        EXPECT_EQ(settings.accept_new_database, c.accept);
    }
}

}  // namespace
}  // namespace vantrel::service
