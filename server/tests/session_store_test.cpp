// SPDX-License-Identifier: Apache-2.0
// What every store must do, run against each of them: SQLite in a fresh folder and
// PostgreSQL in a fresh database of the test cluster.
#include "core/secrets.h"
#include "core/session_service.h"
#include "support/store_backends.h"
#include "support/store_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace vantrel::service {
namespace {

using namespace testing;

class SessionStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<StoreBackend> backend() const { return make_store_backend(GetParam()); }
    bool postgres() const { return GetParam() == "postgres"; }
};

INSTANTIATE_TEST_SUITE_P(Stores, SessionStoreTest, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return info.param; });

// Every field survives both ways in (insert, and an update that fills in a bare session)
// and a reopen, including empty optionals, empty and non-ASCII text, and extreme numbers.
TEST_P(SessionStoreTest, RoundTripsEveryField) {
    constexpr Millis far = std::numeric_limits<Millis>::max();
    std::vector<SessionRecord> table;

    SessionRecord bare;  // no code, no manager, no request, empty text
    bare.streamer_token_hash = digest(1);
    table.push_back(bare);

    SessionRecord full = session(2);
    full.streamer_name = "홍길동";
    full.allow_shutdown = true;
    full.delay_sec = std::numeric_limits<int>::max();
    full.code_nonce = std::string("n\0nce", 5);
    full.code_issued_at = 1'781'600'000'001;
    full.manager_name = "김매니저";
    full.manager_joined_at = 1'781'600'000'002;
    full.last_seen_at = far;
    full.request = RequestRecord{0, "김매니저", 120, RequestState::executed, 1, 2, 3, far, CancelReason::none};
    table.push_back(full);

    SessionRecord code_only = session(3);
    code_only.manager_token_hash.reset();
    code_only.delay_sec = 0;
    code_only.created_at = std::numeric_limits<Millis>::min();
    code_only.request = RequestRecord{0, "", 0, RequestState::pending, 10, 70, 0, 0, CancelReason::none};
    table.push_back(code_only);

    SessionRecord manager_only = session(4);
    manager_only.code_hash.reset();
    manager_only.delay_sec = -1;
    manager_only.request = RequestRecord{0, "m", 5, RequestState::cancelled, 10, 70, 12, 20,
                                         CancelReason::manager_removed};
    table.push_back(manager_only);

    SessionRecord allow_off = session(5);
    allow_off.request = RequestRecord{0, "m", 5, RequestState::cancelled, 10, 70, 0, 30, CancelReason::allow_off};
    table.push_back(allow_off);

    for (const bool via_update : {false, true}) {
        SCOPED_TRACE(via_update ? "via update" : "via insert");
        const auto db = backend();
        std::vector<SessionRecord> stored = table;
        {
            const auto store = db->open();
            for (SessionRecord& record : stored) {
                if (!via_update) {
                    store->insert(record);
                } else {
                    SessionRecord shell;
                    shell.streamer_token_hash = record.streamer_token_hash;
                    store->insert(shell);
                    ASSERT_TRUE(store->update(SessionKey::streamer_token, shell.streamer_token_hash,
                                              [&](SessionRecord& s) {
                                                  const auto id = s.id;
                                                  s = record;
                                                  s.id = id;
                                                  return true;
                                              }));
                    record.id = shell.id;
                    if (record.request)
                        record.request->id = must_find(*store, record.streamer_token_hash).request->id;
                }
                EXPECT_GT(record.id, 0);
                if (record.request) {
                    EXPECT_GT(record.request->id, 0);
                }
            }
        }
        const auto reopened = db->open();
        for (const SessionRecord& record : stored) expect_same(record, must_find(*reopened, record.streamer_token_hash));
    }
}

// Each secret finds its session, and only while the session holds it; a hash already held
// by another session is refused and the failed call leaves everything as it was.
TEST_P(SessionStoreTest, FindsByEachKeyAndKeepsKeysUnique) {
    const auto db = backend();
    const auto store = db->open();
    SessionRecord a = session(1), b = session(2);
    store->insert(a);
    store->insert(b);
    ASSERT_NE(a.id, b.id);

    for (const auto& [key, hash] : {std::pair{SessionKey::streamer_token, b.streamer_token_hash},
                                    std::pair{SessionKey::manager_token, *b.manager_token_hash},
                                    std::pair{SessionKey::manager_code, *b.code_hash}}) {
        auto found = find(*store, key, hash);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, b.id);
    }
    bool called = false;
    EXPECT_FALSE(store->update(SessionKey::manager_code, digest(99), [&](SessionRecord&) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);

    // b's code is spent and its manager leaves: those hashes no longer find it.
    ASSERT_TRUE(store->update(SessionKey::streamer_token, b.streamer_token_hash, [](SessionRecord& s) {
        s.code_hash.reset();
        s.manager_token_hash.reset();
        return true;
    }));
    EXPECT_FALSE(find(*store, SessionKey::manager_code, *b.code_hash));
    EXPECT_FALSE(find(*store, SessionKey::manager_token, *b.manager_token_hash));
    EXPECT_EQ(find(*store, SessionKey::manager_code, *a.code_hash)->id, a.id);

    // Collisions: a new session with a's streamer hash, and b taking a's code.
    SessionRecord clash = session(3);
    clash.streamer_token_hash = a.streamer_token_hash;
    EXPECT_THROW(store->insert(clash), StoreError);
    EXPECT_EQ(clash.id, 0);
    EXPECT_THROW(store->update(SessionKey::streamer_token, b.streamer_token_hash,
                               [&](SessionRecord& s) {
                                   s.streamer_name = "changed";
                                   s.code_hash = a.code_hash;
                                   return true;
                               }),
                 StoreError);
    EXPECT_EQ(must_find(*store, b.streamer_token_hash).streamer_name, b.streamer_name);
    EXPECT_TRUE(store->healthy());
}

// Nothing of a change is kept unless it returns true and every write succeeds.
TEST_P(SessionStoreTest, WritesNothingUnlessTheWholeChangeSucceeds) {
    const auto db = backend();
    const auto store = db->open();
    SessionRecord original = session(1);
    original.request = RequestRecord{0, "m", 5, RequestState::pending, 10, 70, 0, 0, CancelReason::none};
    store->insert(original);

    auto edit = [](SessionRecord& s) {
        s.streamer_name = "changed";
        s.allow_shutdown = !s.allow_shutdown;
        s.request->state = RequestState::executed;
    };
    EXPECT_TRUE(store->update(SessionKey::streamer_token, original.streamer_token_hash, [&](SessionRecord& s) {
        edit(s);
        s.request = RequestRecord{};  // a new one, were it written
        return false;
    }));
    expect_same(original, must_find(*store, original.streamer_token_hash));

    struct Refused {};
    EXPECT_THROW(store->update(SessionKey::streamer_token, original.streamer_token_hash,
                               [&](SessionRecord& s) -> bool {
                                   edit(s);
                                   throw Refused{};
                               }),
                 Refused);
    expect_same(original, must_find(*store, original.streamer_token_hash));

    // The session row is written before the request; the request's write fails (no such
    // request) and must take the session row's write with it.
    EXPECT_THROW(store->update(SessionKey::streamer_token, original.streamer_token_hash,
                               [&](SessionRecord& s) {
                                   edit(s);
                                   s.request->id += 1000;
                                   return true;
                               }),
                 StoreError);
    expect_same(original, must_find(*store, original.streamer_token_hash));

    // Calling back into the store from a change is refused rather than deadlocking.
    EXPECT_THROW(store->update(SessionKey::streamer_token, original.streamer_token_hash,
                               [&](SessionRecord& s) {
                                   find(*store, SessionKey::streamer_token, s.streamer_token_hash);
                                   return true;
                               }),
                 std::logic_error);

    // And the store still works afterwards.
    EXPECT_TRUE(store->update(SessionKey::streamer_token, original.streamer_token_hash, [&](SessionRecord& s) {
        edit(s);
        return true;
    }));
    EXPECT_EQ(must_find(*store, original.streamer_token_hash).request->state, RequestState::executed);
}

TEST_P(SessionStoreTest, RequestIdsAreNeverReused) {
    const auto db = backend();
    SessionRecord s = session(1);
    s.request = pending_request(10);
    std::int64_t second_id = 0;
    {
        const auto store = db->open();
        store->insert(s);
        const std::int64_t first_id = s.request->id;
        ASSERT_GT(first_id, 0);
        ASSERT_TRUE(store->update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
            r.request = pending_request(20);
            return true;
        }));
        second_id = must_find(*store, s.streamer_token_hash).request->id;
        EXPECT_GT(second_id, first_id);
    }
    db->exec("DELETE FROM requests WHERE id = " + std::to_string(second_id));

    const auto store = db->open();
    EXPECT_EQ(must_find(*store, s.streamer_token_hash).request->id, s.request->id)
        << "the newest remaining request is the session's request";
    ASSERT_TRUE(store->update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
        r.request = pending_request(30);
        return true;
    }));
    EXPECT_GT(must_find(*store, s.streamer_token_hash).request->id, second_id);
}

TEST_P(SessionStoreTest, RecordSeenOnlyMovesForward) {
    const auto db = backend();
    const auto store = db->open();
    SessionRecord a = session(1), b = session(2);
    a.last_seen_at = b.last_seen_at = 1000;
    store->insert(a);
    store->insert(b);
    store->record_seen({});
    store->record_seen({{a.id, 2000}, {b.id, 500}, {b.id + 100, 3000}});
    EXPECT_EQ(must_find(*store, a.streamer_token_hash).last_seen_at, 2000);
    EXPECT_EQ(must_find(*store, b.streamer_token_hash).last_seen_at, 1000);
    // One session twice in a batch: the newest time counts.
    store->record_seen({{a.id, 4000}, {a.id, 2500}});
    EXPECT_EQ(must_find(*store, a.streamer_token_hash).last_seen_at, 4000);
}

// A flush covers every session that polled: more than the store writes in one go, out of
// order, one session's times falling on both sides of a cut.
TEST_P(SessionStoreTest, RecordSeenWritesABatchOfManySessionsWhole) {
    const auto db = backend();
    const auto store = db->open();
    std::vector<SessionRecord> sessions;
    for (int seed = 1; seed <= 700; ++seed) {
        SessionRecord s = session(seed);
        // Hashes unique beyond the 256 seeds that session()'s differ in.
        s.streamer_token_hash[0] = static_cast<unsigned char>(seed & 0xff);
        s.streamer_token_hash[1] = static_cast<unsigned char>(seed >> 8);
        s.code_hash.reset();
        s.manager_token_hash.reset();
        s.last_seen_at = 1000;
        store->insert(s);
        sessions.push_back(s);
    }
    std::vector<std::pair<std::int64_t, Millis>> seen;
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) seen.emplace_back(it->id, 5000 + it->id);
    for (int i = 0; i < 600; ++i) seen.emplace_back(sessions[300].id, 100 + i);
    seen.emplace_back(sessions[300].id, 90'000);
    store->record_seen(seen);
    for (const SessionRecord& s : sessions) {
        const Millis expected = s.id == sessions[300].id ? 90'000 : 5000 + s.id;
        ASSERT_EQ(must_find(*store, s.streamer_token_hash).last_seen_at, expected) << "session " << s.id;
    }
}

TEST_P(SessionStoreTest, ForgetsOnlyOpenCodes) {
    const auto db = backend();
    const auto store = db->open();
    SessionRecord open = session(1), spent = session(2);
    spent.code_hash.reset();
    store->insert(open);
    store->insert(spent);
    EXPECT_EQ(store->forget_open_codes(), 1);
    EXPECT_FALSE(find(*store, SessionKey::manager_code, *session(1).code_hash));
    EXPECT_FALSE(must_find(*store, open.streamer_token_hash).code_hash);
    EXPECT_EQ(store->forget_open_codes(), 0);
}

// The hash of a spent code is kept with its time, finds its session, and stops finding it
// once cleared.
TEST_P(SessionStoreTest, KeepsAndFindsBySpentCode) {
    const auto db = backend();
    auto store = db->open();
    SessionRecord s = session(1);
    s.spent_code_hash = digest(3000);
    s.code_spent_at = std::numeric_limits<Millis>::max();
    store->insert(s);
    store.reset();
    store = db->open();
    auto found = find(*store, SessionKey::spent_code, digest(3000));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, s.id);
    EXPECT_EQ(found->code_spent_at, s.code_spent_at);
    EXPECT_FALSE(find(*store, SessionKey::spent_code, *s.code_hash)) << "an open code is not a spent one";

    store->update(SessionKey::spent_code, digest(3000), [](SessionRecord& r) {
        r.spent_code_hash = digest(3001);
        r.code_spent_at = 7;
        return true;
    });
    EXPECT_FALSE(find(*store, SessionKey::spent_code, digest(3000)));
    found = find(*store, SessionKey::spent_code, digest(3001));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->code_spent_at, 7);
    store->update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
        r.spent_code_hash.reset();
        return true;
    });
    EXPECT_FALSE(find(*store, SessionKey::spent_code, digest(3001)));
}

// Rows that do not read back as a record (damaged, or written by hand) are an error, not a
// guess.
TEST_P(SessionStoreTest, RefusesMalformedRows) {
    const std::vector<std::string> damages =
        postgres() ? std::vector<std::string>{
                         "UPDATE requests SET state = 'paused'",
                         "UPDATE requests SET cancel_reason = ''",
                         "ALTER TABLE sessions DROP CONSTRAINT sessions_code_hash_check; "
                         "UPDATE sessions SET code_hash = '\\x00'",
                         "ALTER TABLE sessions ALTER COLUMN delay_sec TYPE text",
                     }
                   : std::vector<std::string>{
                         "PRAGMA ignore_check_constraints = ON; UPDATE requests SET state = 'paused'",
                         "PRAGMA ignore_check_constraints = ON; UPDATE requests SET cancel_reason = ''",
                         "PRAGMA ignore_check_constraints = ON; UPDATE sessions SET code_hash = x'00'",
                         "PRAGMA ignore_check_constraints = ON; UPDATE sessions SET delay_sec = 'twenty'",
                     };
    for (const std::string& damage : damages) {
        SCOPED_TRACE(damage);
        const auto db = backend();
        SessionRecord s = session(1);
        s.request = RequestRecord{};
        db->open()->insert(s);
        db->exec(damage);
        const auto store = db->open();
        try {
            find(*store, SessionKey::streamer_token, s.streamer_token_hash);
            ADD_FAILURE() << "read a damaged row";
        } catch (const StoreError& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.find("unknown") != std::string::npos ||
                        message.find("does not have the expected form") != std::string::npos)
                << message;
        }
    }
}

TEST_P(SessionStoreTest, ConcurrentUpdatesLoseNothing) {
    const auto db = backend();
    const auto store = db->open();
    SessionRecord s = session(1);
    s.delay_sec = 0;
    store->insert(s);
    constexpr int threads = 4, rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
                store->update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
                    ++r.delay_sec;
                    return true;
                });
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(must_find(*store, s.streamer_token_hash).delay_sec, threads * rounds);
}

// A store that lets another instance's call land right after a change that stored a new
// request has committed, before the caller does anything more.
class InterleavingStore final : public SessionStore {
public:
    explicit InterleavingStore(SessionStore& inner) : inner_(inner) {}

    std::function<void()> after_new_request;

    void insert(SessionRecord& session) override { inner_.insert(session); }
    using SessionStore::update;
    bool update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                const std::function<void(const SessionRecord&)>& written) override {
        bool new_request = false;
        const bool found = inner_.update(
            key, hash,
            [&](SessionRecord& session) {
                const bool write = change(session);
                new_request = write && session.request && session.request->id == 0;
                return write;
            },
            written);
        if (new_request && after_new_request) std::exchange(after_new_request, nullptr)();
        return found;
    }
    void record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) override { inner_.record_seen(seen); }
    int forget_open_codes() override { return inner_.forget_open_codes(); }
    bool healthy() override { return inner_.healthy(); }

private:
    SessionStore& inner_;
};

// A stored shutdown request is answered from the transaction that stored it: a new manager
// code (which withdraws the request) coming in right after must not turn a request that was
// stored into a 503.
TEST_P(SessionStoreTest, AStoredRequestIsAnsweredFromItsOwnTransaction) {
    const auto backend = this->backend();
    const auto store = backend->open();
    InterleavingStore interleaving(*store);
    const Millis now = 1'800'000'000'000;
    const CodeKey key{};
    SessionService manager_side(interleaving, [&] { return now; }, ServiceSettings{}, key);
    SessionService streamer_side(*store, [&] { return now; }, ServiceSettings{}, key);
    const Created created = std::get<Created>(streamer_side.create("하늘", 15));
    ASSERT_TRUE(std::holds_alternative<bool>(streamer_side.toggle(created.streamer_token, true)));
    const auto joined = manager_side.join(created.manager_code, "매니저");
    ASSERT_TRUE(std::holds_alternative<Joined>(joined));

    interleaving.after_new_request = [&] {
        EXPECT_TRUE(std::holds_alternative<std::string>(streamer_side.refresh_code(created.streamer_token)));
    };
    const auto asked = manager_side.request_shutdown(std::get<Joined>(joined).manager_token);
    EXPECT_FALSE(interleaving.after_new_request) << "the new code never came in between";
    ASSERT_TRUE(std::holds_alternative<RequestView>(asked)) << std::get<Problem>(asked).detail;
    const RequestView& view = std::get<RequestView>(asked);
    const SessionRecord stored = must_find(*store, sha256(created.streamer_token));
    ASSERT_TRUE(stored.request);
    EXPECT_EQ(view.id, stored.request->id);
    EXPECT_EQ(view.state, "sent");
    EXPECT_EQ(view.delay_sec, 15);
    EXPECT_EQ(stored.request->state, RequestState::cancelled) << "the new code withdrew it";
}

}  // namespace
}  // namespace vantrel::service
