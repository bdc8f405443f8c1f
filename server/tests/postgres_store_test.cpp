// SPDX-License-Identifier: Apache-2.0
// What only the PostgreSQL store does: one database shared by several stores (as by several
// service instances), its migrations, its connections, and its errors.
#include "api/rate_limiter.h"
#include "core/secrets.h"
#include "core/session_service.h"
#include "storage/postgres_store.h"
#include "support/pg_cluster.h"
#include "support/store_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace vantrel::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The tables of a database and the schema versions it records.
std::string schema_of(const std::string& url) {
    PgConnection connection(url);
    std::string schema = connection
                             .query("SELECT string_agg(table_name, ',' ORDER BY table_name) "
                                    "FROM information_schema.tables WHERE table_schema = 'public'")
                             .value_or("");
    if (connection.query("SELECT to_regclass('vantrel_schema')::text"))
        schema += " " + connection.query("SELECT string_agg(version::text, ',') FROM vantrel_schema").value_or("");
    return schema;
}

class PostgresStoreTest : public ::testing::Test {
protected:
    ~PostgresStoreTest() override {
        try {
            cluster_.drop_database(url_);
        } catch (const std::exception&) {
        }
    }

    std::unique_ptr<PostgresStore> open(int connections = 4) {
        return std::make_unique<PostgresStore>(PostgresOptions{url_, connections});
    }
    std::string query(const std::string& sql) { return PgConnection(url_).query(sql).value_or(""); }
    Millis database_now() { return std::stoll(query("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint")); }

    // The message of the StoreError that `call` throws.
    template <class Call>
    std::string store_error(Call call) {
        try {
            call();
        } catch (const StoreError& error) {
            return error.what();
        }
        ADD_FAILURE() << "no StoreError";
        return {};
    }

    PgCluster& cluster_ = PgCluster::shared();
    std::string url_ = cluster_.create_database();
    std::string name_ = PgCluster::database_of(url_);
};

// Whatever the database's default isolation: the second instance must see the first one's
// migration once the lock is granted, not a snapshot from before it.
TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnce) {
    for (const char* isolation : {"read committed", "repeatable read", "serializable"}) {
        SCOPED_TRACE(isolation);
        const std::string url = cluster_.create_database();
        PgConnection(url).exec("ALTER DATABASE " + PgCluster::database_of(url) +
                               " SET default_transaction_isolation = '" + isolation + "'");
        constexpr int instances = 6;
        std::vector<std::unique_ptr<PostgresStore>> stores(instances);
        std::vector<std::string> errors(instances);
        std::latch start(instances);
        std::vector<std::thread> threads;
        for (int i = 0; i < instances; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    stores[i] = std::make_unique<PostgresStore>(PostgresOptions{url, 1});
                } catch (const std::exception& error) {
                    errors[i] = error.what();
                }
            });
        for (auto& thread : threads) thread.join();
        for (const std::string& error : errors) EXPECT_EQ(error, "");
        std::string every_version = "1";
        for (int version = 2; version <= PostgresStore::schema_version; ++version)
            every_version += "," + std::to_string(version);
        EXPECT_EQ(PgConnection(url).query("SELECT string_agg(version::text, ',' ORDER BY version) FROM vantrel_schema"),
                  every_version);
        ASSERT_TRUE(stores.front() && stores.back());
        SessionRecord s = session(1);
        stores.front()->insert(s);
        EXPECT_EQ(must_find(*stores.back(), s.streamer_token_hash).id, s.id);
        stores.clear();
        cluster_.drop_database(url);
    }
}

// Databases it cannot use are refused with a clear error and left as they were.
TEST_F(PostgresStoreTest, RefusesDatabasesItCannotUse) {
    struct Case {
        const char* name;
        const char* encoding;
        std::function<void(const std::string& url)> make;
        const char* message;
    };
    const Case cases[] = {
        {"another program's tables", "UTF8",
         [](const std::string& url) { PgConnection(url).exec("CREATE TABLE sessions (note TEXT)"); },
         "not a session database"},
        {"newer schema", "UTF8",
         [](const std::string& url) {
             PostgresStore store({url, 1});
             PgConnection(url).exec("INSERT INTO vantrel_schema (version) VALUES (" +
                                    std::to_string(PostgresStore::schema_version + 1) + ")");
         },
         "newer than this build knows"},
        {"not UTF8", "SQL_ASCII", [](const std::string&) {}, "not UTF8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = cluster_.create_database(c.encoding);
        c.make(url);
        const std::string before = schema_of(url);
        const std::string message = store_error([&] { PostgresStore store({url, 1}); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(schema_of(url), before);
        cluster_.drop_database(url);
    }
}

TEST_F(PostgresStoreTest, BadUrlsAndLoginsFailWithoutShowingThePassword) {
    struct Case {
        std::string url;
        const char* says;
        std::string secret;
    };
    const Case cases[] = {
        {cluster_.url(name_, "", "WrongPassword42"), "password authentication failed", "WrongPassword42"},
        {cluster_.url("no_such_database"), "does not exist", cluster_.password()},
        {"postgresql://vantrel_test:s3cr%zzet@/x?host=/nonexistent", "not a valid connection URI", "s3cr"},
        {"postgresql://vantrel_test:hunter@2@localhost/x", "percent-encode '@'", "hunter"},
        {"postgresql://vantrel_test:hunter/2@localhost/x", "port is not a number", "hunter"},
        {"mysql://vantrel_test:hunter2@localhost/x", "must start with postgresql://", "hunter2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const std::string message = store_error([&] { PostgresStore store({c.url, 1}); });
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    }
}

// A look that changes nothing (a status poll, mostly) takes no lock and writes nothing; a
// change waits for the session's lock and then works on what was committed meanwhile, the
// newest request included.
TEST_F(PostgresStoreTest, OnlyAChangeTakesTheLockAndItRereadsUnderIt) {
    const auto store = open();
    SessionRecord s = session(1);
    s.request = pending_request();
    store->insert(s);
    const std::string row_version = "SELECT xmin::text FROM sessions WHERE id = " + std::to_string(s.id);
    const std::string before = query(row_version);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(find(*store, SessionKey::streamer_token, s.streamer_token_hash));
    EXPECT_EQ(query(row_version), before) << "a look wrote the row";

    // Another instance is in the middle of a change of this session.
    PgConnection other(url_);
    const std::string id = std::to_string(s.id);
    other.exec("BEGIN; SELECT 1 FROM sessions WHERE id = " + id + " FOR UPDATE; " +
               "UPDATE sessions SET delay_sec = delay_sec + 100 WHERE id = " + id + "; " +
               "UPDATE requests SET state = 'executed' WHERE session_id = " + id);

    auto look = std::async(std::launch::async, [&] { return find(*store, SessionKey::streamer_token, s.streamer_token_hash); });
    ASSERT_EQ(look.wait_for(5s), std::future_status::ready) << "a look waited for the lock";
    EXPECT_EQ(look.get()->delay_sec, s.delay_sec);

    // What a consume does: execute the request if it is still pending.
    std::atomic<int> runs = 0;
    std::atomic<RequestState> last_seen = RequestState::pending;
    auto consume = std::async(std::launch::async, [&] {
        return store->update(SessionKey::streamer_token, s.streamer_token_hash, [&](SessionRecord& r) {
            ++runs;
            last_seen = r.request->state;
            if (r.request->state != RequestState::pending) return false;
            r.request->state = RequestState::executed;
            ++r.delay_sec;
            return true;
        });
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock'") != "1" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(consume.wait_for(0s), std::future_status::timeout) << "the change did not wait for the lock";
    other.exec("COMMIT");
    ASSERT_TRUE(consume.get());
    EXPECT_EQ(runs, 2) << "once without the lock, once under it";
    EXPECT_EQ(last_seen, RequestState::executed) << "the request was read from before the lock";
    const SessionRecord after = must_find(*store, s.streamer_token_hash);
    EXPECT_EQ(after.delay_sec, s.delay_sec + 100) << "written twice";
}

TEST_F(PostgresStoreTest, ChangesOfOneSessionFollowEachOtherAcrossStoresAndRetryConflicts) {
    // Under SERIALIZABLE, a change that meets a concurrent one fails with a serialization
    // failure; the store tries it again.
    PgConnection(url_).exec("ALTER DATABASE " + name_ + " SET default_transaction_isolation = 'serializable'");
    ASSERT_EQ(query("SHOW default_transaction_isolation"), "serializable");
    const auto a = open(2), b = open(2);
    SessionRecord s = session(1);
    s.delay_sec = 0;
    a->insert(s);
    constexpr int per_store = 2, rounds = 100;
    std::atomic<int> runs = 0, failures = 0;
    std::vector<std::thread> workers;
    for (SessionStore* store : {static_cast<SessionStore*>(a.get()), static_cast<SessionStore*>(b.get())})
        for (int t = 0; t < per_store; ++t)
            workers.emplace_back([&, store] {
                for (int i = 0; i < rounds; ++i) {
                    try {
                        store->update(SessionKey::streamer_token, s.streamer_token_hash, [&](SessionRecord& r) {
                            ++runs;
                            ++r.delay_sec;
                            return true;
                        });
                    } catch (const StoreError&) {
                        ++failures;
                    }
                }
            });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
    constexpr int total = 2 * per_store * rounds;
    EXPECT_EQ(must_find(*b, s.streamer_token_hash).delay_sec, total);
    EXPECT_GT(runs, 2 * total) << "no conflict was retried";
}

TEST_F(PostgresStoreTest, ReconnectsAfterItsConnectionsDie) {
    const auto store = open(2);
    SessionRecord s = session(1);
    store->insert(s);
    PgConnection admin(cluster_.url("postgres"));
    auto end_connections = [&] {
        return admin.query("SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                           "WHERE datname = '" + name_ + "' AND application_name = 'vantrel-session-service') t");
    };
    auto bump = [&] {
        return store->update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
            ++r.delay_sec;
            return true;
        });
    };

    // The server restarted, say: connections that died while idle are replaced by the call
    // that finds them dead.
    ASSERT_NE(end_connections(), "0");
    EXPECT_TRUE(bump());
    EXPECT_TRUE(store->healthy());

    // The database refuses connections for a while: calls fail with the reason, then work again.
    admin.exec("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS false");
    end_connections();
    EXPECT_FALSE(store->healthy());
    const std::string message = store_error(bump);
    EXPECT_NE(message.find("cannot connect to the database"), std::string::npos) << message;
    EXPECT_EQ(message.find(cluster_.password()), std::string::npos) << message;
    admin.exec("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true");
    EXPECT_TRUE(store->healthy());
    EXPECT_TRUE(bump());
    EXPECT_EQ(must_find(*store, s.streamer_token_hash).delay_sec, s.delay_sec + 2);
}

// A restart of the server ends every pooled connection at once: the retry of a call that met
// a dead one must not take another from the same pool. A consume lost so is never sent again.
TEST_F(PostgresStoreTest, AfterAServerRestartTheRetryTakesANewConnection) {
    const auto store = open(4);
    SessionRecord s = session(1);
    s.request = pending_request();
    store->insert(s);
    // Two connections open: a second call made while the first is inside its change.
    store->update(SessionKey::streamer_token, s.streamer_token_hash, [&](SessionRecord&) {
        std::thread([&] { EXPECT_TRUE(find(*store, SessionKey::streamer_token, s.streamer_token_hash)); }).join();
        return false;
    });
    EXPECT_EQ(query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND application_name = 'vantrel-session-service'"),
              "2");

    cluster_.restart();
    SessionRecord t = session(2);
    EXPECT_NO_THROW(store->insert(t));
    cluster_.restart();
    bool executed = false;
    EXPECT_NO_THROW(executed = store->update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
        r.request->state = RequestState::executed;
        return true;
    }));
    EXPECT_TRUE(executed);
    EXPECT_EQ(must_find(*store, s.streamer_token_hash).request->state, RequestState::executed);
    EXPECT_EQ(must_find(*store, t.streamer_token_hash).id, t.id);
}

// Text that PostgreSQL cannot hold as text is refused whole rather than cut (the service's
// names never carry it).
TEST_F(PostgresStoreTest, RefusesTextItCannotHold) {
    const auto store = open();
    SessionRecord s = session(1);
    store->insert(s);
    for (const std::string& name : {std::string("\xFF\xFE"), std::string("a\0b", 3)}) {
        const std::string message = store_error([&] {
            store->update(SessionKey::streamer_token, s.streamer_token_hash, [&](SessionRecord& r) {
                r.manager_name = name;
                r.delay_sec = 99;
                return true;
            });
        });
        EXPECT_NE(message.find("cannot write a session"), std::string::npos) << message;
        expect_same(s, must_find(*store, s.streamer_token_hash));
    }
}

// The shared bucket counts as RateLimiter's does, and every store on the database takes from
// the one bucket.
TEST_F(PostgresStoreTest, SharedBucketCountsAsTheLimiterAndIsOneForAllStores) {
    const auto a = open(), b = open();
    const RateLimiter::Settings settings{3, 3600};  // three, then one a second
    RateLimiter reference(settings);
    // The steps span a minute around the database's clock, within what the bucket trusts.
    const Millis base = database_now() - 30'000;
    const auto on_a = a->bucket("failed_joins", settings.capacity, settings.per_hour);
    const auto on_b = b->bucket("failed_joins", settings.capacity, settings.per_hour);
    struct Step {
        Millis at;
        bool take;  // else refund
    };
    const Step steps[] = {{0, true},     {0, true},      {100, true},    {200, true},   {300, false},
                          {300, true},   {400, true},    {1500, true},   {1600, true},  {2600, true},
                          {2500, true},  {60'000, false}, {60'000, true}, {60'000, true}, {60'000, true},
                          {60'000, true}};
    int refused = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        SharedBucket& bucket = i % 2 ? *on_b : *on_a;
        if (steps[i].take) {
            const int expected = reference.take("", steps[i].at);
            refused += expected > 0;
            EXPECT_EQ(bucket.take(base + steps[i].at), expected);
        } else {
            reference.refund("", steps[i].at);
            bucket.refund(base + steps[i].at);
        }
    }
    EXPECT_GE(refused, 3) << "the steps never ran the bucket dry";
    // Another name is another bucket.
    EXPECT_EQ(a->bucket("other", 1, 60)->take(base + 60'000), 0);
}

// The shared bucket against clocks gone wrong: an instance a day ahead, a row left a day
// ahead, a row deleted by hand. None may leave the wrong-code budget empty for everyone
// until real time catches up, nor refuse every join.
TEST_F(PostgresStoreTest, SharedBucketSurvivesSkewedClocksAndAMissingRow) {
    constexpr Millis day = 86'400'000, minute = 60'000;
    const auto a = open(), b = open();
    struct Case {
        const char* name;
        Millis a_offset;        // instance A's clock against the database's
        const char* tamper;     // SQL run behind the stores' backs after A emptied the bucket
        Millis b_after;         // when B asks, against the database's clock
        int b_wait_at_most;     // seconds
        bool ask_a = false;     // A asks instead of B
    };
    const Case cases[] = {
        // A's clock counts as at most a minute ahead; B waits that, not a day.
        {"A a day ahead", day, "", 0, 62},
        {"A a day behind", -day, "", 2'000, 0},
        // What an older build on a wrong clock left: the row's time is taken as now.
        {"row a day ahead", 0, "UPDATE attempt_budgets SET updated_at = updated_at + 86400000", 2'000, 0},
        {"row deleted", 0, "DELETE FROM attempt_budgets", 0, 0, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "joins_" + std::to_string(++round);
        const auto on_a = a->bucket(name, 3, 3600), on_b = b->bucket(name, 3, 3600);  // then one a second
        const Millis start = database_now();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(on_a->take(start + c.a_offset), 0);
        EXPECT_GT(on_a->take(start + c.a_offset), 0) << "A did not empty the bucket";
        if (*c.tamper) PgConnection(url_).exec(c.tamper);
        int wait = -1;
        ASSERT_NO_THROW(wait = (c.ask_a ? *on_a : *on_b).take(database_now() + c.b_after));
        EXPECT_LE(wait, c.b_wait_at_most);
        const Millis row_ahead = std::stoll(query("SELECT updated_at FROM attempt_budgets WHERE name = '" + name +
                                                  "'")) - database_now();
        EXPECT_LE(row_ahead, minute + 1'000) << "the row's time runs ahead of the database's";
    }
}

// The rules judge expiry, a code's lifetime and "online" by the clock of the instance that
// handles the call. Instances whose clocks differ by a few seconds (NTP keeps them far closer)
// still agree on each step of a request; the docs name the skew this tolerates.
TEST_F(PostgresStoreTest, InstancesAFewSecondsApartAgreeOnEveryStep) {
    const auto a = open(), b = open();
    std::atomic<Millis> now = 1'800'000'000'000;
    constexpr Millis skew = 2'000;
    const CodeKey key{};
    SessionService ahead(*a, [&] { return now.load() + skew; }, ServiceSettings{}, key);
    SessionService behind(*b, [&] { return now.load() - skew; }, ServiceSettings{}, key);
    for (auto [first, second] : {std::pair{&ahead, &behind}, std::pair{&behind, &ahead}}) {
        const Created created = std::get<Created>(first->create("하늘", 0));
        ASSERT_TRUE(std::holds_alternative<bool>(first->toggle(created.streamer_token, true)));
        const auto joined = second->join(created.manager_code, "매니저");
        ASSERT_TRUE(std::holds_alternative<Joined>(joined)) << "a fresh code refused on the other instance";
        const std::string manager = std::get<Joined>(joined).manager_token;
        const auto asked = second->request_shutdown(manager);
        ASSERT_TRUE(std::holds_alternative<RequestView>(asked));
        now += 3'000;
        const auto status = first->status(created.streamer_token);
        ASSERT_TRUE(std::holds_alternative<StreamerStatus>(status));
        const auto& pending = std::get<StreamerStatus>(status).pending;
        ASSERT_TRUE(pending) << "a fresh request not handed out by the other instance";
        first->flush_presence();
        const auto seen = second->view(manager);
        ASSERT_TRUE(std::holds_alternative<ManagerView>(seen));
        EXPECT_TRUE(std::get<ManagerView>(seen).client_online) << "a client that just polled shown offline";
        now += 40'000;
        EXPECT_TRUE(std::holds_alternative<std::int64_t>(first->consume(created.streamer_token, pending->id)))
            << "a request executed within its minute refused";
    }
}

TEST_F(PostgresStoreTest, EveryInstanceMustUseTheSameCodeKey) {
    const auto a = open();
    SessionRecord open_code = session(1);
    a->insert(open_code);
    const Digest key = digest(50), other_key = digest(51);

    const auto first = a->adopt_code_key(key);
    EXPECT_EQ(first.outcome, PostgresStore::KeyCheck::adopted);
    EXPECT_EQ(first.forgotten, 1) << "a code hashed under no key it knows stays open";
    const auto b = open();
    EXPECT_EQ(b->adopt_code_key(key).outcome, PostgresStore::KeyCheck::same);
    EXPECT_EQ(b->adopt_code_key(other_key).outcome, PostgresStore::KeyCheck::different);
    EXPECT_EQ(query("SELECT count(*) FROM code_key_check"), "1");

    // An operator who lost the key starts over: with the fingerprint gone, the next key is taken.
    PgConnection(url_).exec("DELETE FROM code_key_check");
    EXPECT_EQ(b->adopt_code_key(other_key).outcome, PostgresStore::KeyCheck::adopted);
    EXPECT_EQ(a->adopt_code_key(key).outcome, PostgresStore::KeyCheck::different);
}

// The rules on two stores, as on two instances: a consume sent to both at once is taken once.
TEST_F(PostgresStoreTest, ConsumeThroughTwoInstancesAtOnceIsTakenOnce) {
    const auto a = open(), b = open();
    std::atomic<Millis> now = 1'800'000'000'000;
    const CodeKey key{};
    SessionService on_a(*a, [&] { return now.load(); }, ServiceSettings{}, key);
    SessionService on_b(*b, [&] { return now.load(); }, ServiceSettings{}, key);
    const Created created = std::get<Created>(on_a.create("", 0));
    ASSERT_TRUE(std::holds_alternative<bool>(on_a.toggle(created.streamer_token, true)));
    const auto joined = on_b.join(created.manager_code, "매니저");
    ASSERT_TRUE(std::holds_alternative<Joined>(joined));
    const std::string manager = std::get<Joined>(joined).manager_token;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto asked = on_b.request_shutdown(manager);
        ASSERT_TRUE(std::holds_alternative<RequestView>(asked));
        const auto status = on_a.status(created.streamer_token);
        ASSERT_TRUE(std::holds_alternative<StreamerStatus>(status));
        const auto& pending = std::get<StreamerStatus>(status).pending;
        ASSERT_TRUE(pending);
        ASSERT_EQ(pending->id, std::get<RequestView>(asked).id) << "B's request not seen through A";

        std::latch go(2);
        std::atomic<int> accepted = 0, refused = 0;
        auto consume = [&](SessionService& service) {
            go.arrive_and_wait();
            const auto outcome = service.consume(created.streamer_token, pending->id);
            (std::holds_alternative<std::int64_t>(outcome) ? accepted : refused)++;
        };
        std::thread first(consume, std::ref(on_a)), second(consume, std::ref(on_b));
        first.join();
        second.join();
        EXPECT_EQ(accepted, 1);
        EXPECT_EQ(refused, 1);
        now += 1000;
    }
}

// A database an earlier version made is brought up to date with its sessions.
TEST_F(PostgresStoreTest, BringsADatabaseOfTheFirstSchemaUpToDateWithItsSessions) {
    SessionRecord s = session(1);
    s.request = pending_request();
    open()->insert(s);
    PgConnection(url_).exec(
        "DROP INDEX sessions_by_spent_code, sessions_by_last_poll, sessions_spent_codes_by_age; "
        "ALTER TABLE sessions DROP COLUMN spent_code_hash, DROP COLUMN code_spent_at; "
        "DELETE FROM vantrel_schema WHERE version > 1");
    const auto store = open();
    EXPECT_EQ(query("SELECT string_agg(version::text, ',' ORDER BY version) FROM vantrel_schema"), "1,2");
    const SessionRecord found = must_find(*store, s.streamer_token_hash);
    EXPECT_EQ(found.id, s.id);
    ASSERT_TRUE(found.request);
    EXPECT_EQ(found.request->id, s.request->id);
    EXPECT_FALSE(found.spent_code_hash);
    EXPECT_EQ(found.code_spent_at, 0);
}

// Several instances share the database: one sweeps at a time (the others' batches do
// nothing and say so at once), and a session a call holds is skipped, not waited for.
TEST_F(PostgresStoreTest, HousekeepingRunsOnOneInstanceAtATimeAndSkipsHeldRows) {
    const auto store = open();
    std::vector<SessionRecord> stale_sessions;
    for (int seed = 1; seed <= 4; ++seed) {
        SessionRecord s = session(seed);
        s.request = pending_request();
        store->insert(s);
        stale_sessions.push_back(s);
    }
    const Staleness stale{0, stale_sessions.front().created_at + 1, 0};  // created and never polled
    const std::string sweeping_lock = std::to_string(0x564E545200000002);
    PgConnection other(url_);
    other.exec("SELECT pg_advisory_lock(" + sweeping_lock + ")");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store->delete_stale(stale, 10), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited for the other instance";
    EXPECT_EQ(query("SELECT count(*) FROM sessions"), "4");

    other.exec("SELECT pg_advisory_unlock(" + sweeping_lock + "); BEGIN; SELECT id FROM sessions WHERE id = " +
               std::to_string(stale_sessions.front().id) + " FOR UPDATE");
    EXPECT_EQ(store->delete_stale(stale, 10), 3);
    other.exec("COMMIT");
    EXPECT_EQ(store->delete_stale(stale, 10), 1);
    EXPECT_EQ(query("SELECT count(*) FROM sessions") + "/" + query("SELECT count(*) FROM requests"), "0/0");
}

}  // namespace
}  // namespace vantrel::service
