#include "storage/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <tuple>

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

Digest digest(int seed) {
    Digest d;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(seed * 31 + i);
    return d;
}

auto fields(const RequestRecord& r) {
    return std::tie(r.id, r.actor, r.delay_sec, r.state, r.created_at, r.expires_at,
                    r.delivered_at, r.finished_at, r.cancel_reason);
}

auto fields(const SessionRecord& s) {
    return std::tie(s.id, s.streamer_token_hash, s.streamer_name, s.allow_shutdown, s.delay_sec,
                    s.created_at, s.code_hash, s.code_nonce, s.code_issued_at,
                    s.manager_token_hash, s.manager_name, s.manager_joined_at, s.last_seen_at);
}

void expect_same(const SessionRecord& expected, const SessionRecord& actual) {
    EXPECT_EQ(fields(expected), fields(actual));
    ASSERT_EQ(expected.request.has_value(), actual.request.has_value());
    if (expected.request) {
        EXPECT_EQ(fields(*expected.request), fields(*actual.request));
    }
}

SessionRecord session(int seed) {
    SessionRecord s;
    s.streamer_token_hash = digest(seed);
    s.streamer_name = "streamer " + std::to_string(seed);
    s.code_hash = digest(seed + 1000);
    s.manager_token_hash = digest(seed + 2000);
    s.created_at = 1'781'600'000'000;
    return s;
}

// The session as stored now, or nullopt.
std::optional<SessionRecord> find(SessionStore& store, SessionKey key, const Digest& hash) {
    std::optional<SessionRecord> found;
    store.update(key, hash, [&](SessionRecord& s) {
        found = s;
        return false;
    });
    return found;
}

SessionRecord must_find(SessionStore& store, const Digest& streamer_hash) {
    auto found = find(store, SessionKey::streamer_token, streamer_hash);
    if (!found) throw std::runtime_error("session not found");
    return *found;
}

void raw_exec(const fs::path& db_path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vantrel-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        data_ = root_ / "data";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path db_path() const { return data_ / "sessions.db"; }

    fs::path root_;
    fs::path data_;
};

// Every field survives both ways in (insert, and an update that fills in a bare session)
// and a reopen, including empty optionals, empty and non-ASCII text, and extreme numbers.
TEST_F(SqliteStoreTest, RoundTripsEveryField) {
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
    full.request = RequestRecord{0, "김매니저", 120, RequestState::executed, 1, 2, 3, far,
                                 CancelReason::none};
    table.push_back(full);

    SessionRecord code_only = session(3);
    code_only.manager_token_hash.reset();
    code_only.delay_sec = 0;
    code_only.request = RequestRecord{0, "", 0, RequestState::pending, 10, 70, 0, 0,
                                      CancelReason::none};
    table.push_back(code_only);

    SessionRecord manager_only = session(4);
    manager_only.code_hash.reset();
    manager_only.delay_sec = -1;
    manager_only.request = RequestRecord{0, "m", 5, RequestState::cancelled, 10, 70, 12, 20,
                                         CancelReason::manager_removed};
    table.push_back(manager_only);

    SessionRecord allow_off = session(5);
    allow_off.request = RequestRecord{0, "m", 5, RequestState::cancelled, 10, 70, 0, 30,
                                      CancelReason::allow_off};
    table.push_back(allow_off);

    for (const bool via_update : {false, true}) {
        SCOPED_TRACE(via_update ? "via update" : "via insert");
        const fs::path dir = data_ / (via_update ? "update" : "insert");
        std::vector<SessionRecord> stored = table;
        {
            SqliteStore store(dir.string());
            for (SessionRecord& record : stored) {
                if (!via_update) {
                    store.insert(record);
                } else {
                    SessionRecord shell;
                    shell.streamer_token_hash = record.streamer_token_hash;
                    store.insert(shell);
                    ASSERT_TRUE(store.update(SessionKey::streamer_token, shell.streamer_token_hash,
                                             [&](SessionRecord& s) {
                                                 const auto id = s.id;
                                                 s = record;
                                                 s.id = id;
                                                 return true;
                                             }));
                    record.id = shell.id;
                    if (record.request) record.request->id = must_find(store, record.streamer_token_hash).request->id;
                }
                EXPECT_GT(record.id, 0);
                if (record.request) {
                    EXPECT_GT(record.request->id, 0);
                }
            }
        }
        SqliteStore reopened(dir.string());
        for (const SessionRecord& record : stored)
            expect_same(record, must_find(reopened, record.streamer_token_hash));
    }
}

// Each secret finds its session, and only while the session holds it; a hash already held
// by another session is refused and the failed call leaves everything as it was.
TEST_F(SqliteStoreTest, FindsByEachKeyAndKeepsKeysUnique) {
    SqliteStore store(data_.string());
    SessionRecord a = session(1), b = session(2);
    store.insert(a);
    store.insert(b);
    ASSERT_NE(a.id, b.id);

    for (const auto& [key, hash] : {std::pair{SessionKey::streamer_token, b.streamer_token_hash},
                                    std::pair{SessionKey::manager_token, *b.manager_token_hash},
                                    std::pair{SessionKey::manager_code, *b.code_hash}}) {
        auto found = find(store, key, hash);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, b.id);
    }
    bool called = false;
    EXPECT_FALSE(store.update(SessionKey::manager_code, digest(99), [&](SessionRecord&) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);

    // b's code is spent and its manager leaves: those hashes no longer find it.
    ASSERT_TRUE(store.update(SessionKey::streamer_token, b.streamer_token_hash, [](SessionRecord& s) {
        s.code_hash.reset();
        s.manager_token_hash.reset();
        return true;
    }));
    EXPECT_FALSE(find(store, SessionKey::manager_code, *b.code_hash));
    EXPECT_FALSE(find(store, SessionKey::manager_token, *b.manager_token_hash));
    EXPECT_EQ(find(store, SessionKey::manager_code, *a.code_hash)->id, a.id);

    // Collisions: a new session with a's streamer hash, and b taking a's code.
    SessionRecord clash = session(3);
    clash.streamer_token_hash = a.streamer_token_hash;
    EXPECT_THROW(store.insert(clash), StoreError);
    EXPECT_EQ(clash.id, 0);
    EXPECT_THROW(store.update(SessionKey::streamer_token, b.streamer_token_hash,
                              [&](SessionRecord& s) {
                                  s.streamer_name = "changed";
                                  s.code_hash = a.code_hash;
                                  return true;
                              }),
                 StoreError);
    EXPECT_EQ(must_find(store, b.streamer_token_hash).streamer_name, b.streamer_name);
    EXPECT_TRUE(store.healthy());
}

// Nothing of a change is kept unless it returns true and every write succeeds.
TEST_F(SqliteStoreTest, WritesNothingUnlessTheWholeChangeSucceeds) {
    SqliteStore store(data_.string());
    SessionRecord original = session(1);
    original.request = RequestRecord{0, "m", 5, RequestState::pending, 10, 70, 0, 0,
                                     CancelReason::none};
    store.insert(original);

    auto edit = [](SessionRecord& s) {
        s.streamer_name = "changed";
        s.allow_shutdown = !s.allow_shutdown;
        s.request->state = RequestState::executed;
    };
    EXPECT_TRUE(store.update(SessionKey::streamer_token, original.streamer_token_hash,
                             [&](SessionRecord& s) {
                                 edit(s);
                                 s.request = RequestRecord{};  // a new one, were it written
                                 return false;
                             }));
    expect_same(original, must_find(store, original.streamer_token_hash));

    struct Refused {};
    EXPECT_THROW(store.update(SessionKey::streamer_token, original.streamer_token_hash,
                              [&](SessionRecord& s) -> bool {
                                  edit(s);
                                  throw Refused{};
                              }),
                 Refused);
    expect_same(original, must_find(store, original.streamer_token_hash));

    // The session row is written before the request; the request's write fails (no such
    // request) and must take the session row's write with it.
    EXPECT_THROW(store.update(SessionKey::streamer_token, original.streamer_token_hash,
                              [&](SessionRecord& s) {
                                  edit(s);
                                  s.request->id += 1000;
                                  return true;
                              }),
                 StoreError);
    expect_same(original, must_find(store, original.streamer_token_hash));

    // Calling back into the store from a change is refused rather than deadlocking.
    EXPECT_THROW(store.update(SessionKey::streamer_token, original.streamer_token_hash,
                              [&](SessionRecord& s) {
                                  find(store, SessionKey::streamer_token, s.streamer_token_hash);
                                  return true;
                              }),
                 std::logic_error);

    // And the store still works afterwards.
    EXPECT_TRUE(store.update(SessionKey::streamer_token, original.streamer_token_hash,
                             [&](SessionRecord& s) {
                                 edit(s);
                                 return true;
                             }));
    EXPECT_EQ(must_find(store, original.streamer_token_hash).request->state,
              RequestState::executed);
}

TEST_F(SqliteStoreTest, RequestIdsAreNeverReused) {
    SessionRecord s = session(1);
    s.request = RequestRecord{0, "m", 5, RequestState::pending, 10, 70, 0, 0, CancelReason::none};
    std::int64_t second_id = 0;
    {
        SqliteStore store(data_.string());
        store.insert(s);
        const std::int64_t first_id = s.request->id;
        ASSERT_GT(first_id, 0);
        ASSERT_TRUE(store.update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
            r.request = RequestRecord{0, "m", 5, RequestState::pending, 20, 80, 0, 0,
                                      CancelReason::none};
            return true;
        }));
        second_id = must_find(store, s.streamer_token_hash).request->id;
        EXPECT_GT(second_id, first_id);
    }
    raw_exec(db_path(), ("DELETE FROM requests WHERE id = " + std::to_string(second_id)).c_str());

    SqliteStore store(data_.string());
    EXPECT_EQ(must_find(store, s.streamer_token_hash).request->id, s.request->id)
        << "the newest remaining request is the session's request";
    ASSERT_TRUE(store.update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
        r.request = RequestRecord{0, "m", 5, RequestState::pending, 30, 90, 0, 0,
                                  CancelReason::none};
        return true;
    }));
    EXPECT_GT(must_find(store, s.streamer_token_hash).request->id, second_id);
}

TEST_F(SqliteStoreTest, RecordSeenOnlyMovesForward) {
    SqliteStore store(data_.string());
    SessionRecord a = session(1), b = session(2);
    a.last_seen_at = b.last_seen_at = 1000;
    store.insert(a);
    store.insert(b);
    store.record_seen({});
    store.record_seen({{a.id, 2000}, {b.id, 500}, {b.id + 100, 3000}});
    EXPECT_EQ(must_find(store, a.streamer_token_hash).last_seen_at, 2000);
    EXPECT_EQ(must_find(store, b.streamer_token_hash).last_seen_at, 1000);
}

// A call that has returned is on disk: a process killed right after it loses nothing.
TEST_F(SqliteStoreTest, KeepsWhatWasAnsweredWhenKilled) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const Digest streamer = digest(7);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        try {
            SqliteStore store(data_.string());
            SessionRecord s = session(7);
            store.insert(s);
            store.update(SessionKey::streamer_token, streamer, [](SessionRecord& r) {
                r.delay_sec = 77;
                r.request = RequestRecord{0, "m", 77, RequestState::pending, 1, 2, 0, 0,
                                          CancelReason::none};
                return true;
            });
            const char done = 'x';
            if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(2);
            for (;;) ::pause();  // the store stays open: no clean close, no checkpoint
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(pipe_fds[1]);
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, 20'000);
    char done = 0;
    const bool answered = polled == 1 && ::read(pipe_fds[0], &done, 1) == 1;
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(answered) << "the child did not finish its calls; exit status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_GT(fs::file_size(data_ / "sessions.db-wal"), 0u) << "the commits wait in the log";

    SqliteStore reopened(data_.string());
    const SessionRecord found = must_find(reopened, streamer);
    EXPECT_EQ(found.delay_sec, 77);
    ASSERT_TRUE(found.request);
    EXPECT_EQ(found.request->delay_sec, 77);
}

TEST_F(SqliteStoreTest, OneStorePerDataDirectoryAndItsFilesArePrivate) {
    {
        SqliteStore first(data_.string());
        EXPECT_EQ(fs::status(data_).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(db_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        try {
            SqliteStore second(data_.string());
            ADD_FAILURE() << "a second store opened the same directory";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("in use by another"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(first.healthy());
    }
    EXPECT_NO_THROW(SqliteStore again(data_.string()));
}

// Files it cannot use are refused with a clear error and left byte for byte as they were.
TEST_F(SqliteStoreTest, RefusesDatabasesItCannotUse) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> make;
        const char* message;
    };
    const Case cases[] = {
        {"not a database",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             std::ofstream(dir / "sessions.db") << std::string(8192, 'x');
         },
         "not a database"},
        {"another program's database",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             raw_exec(dir / "sessions.db", "CREATE TABLE notes (text TEXT)");
         },
         "not a session database"},
        {"newer schema",
         [](const fs::path& dir) {
             { SqliteStore store(dir.string()); }
             raw_exec(dir / "sessions.db",
                      ("PRAGMA user_version = " + std::to_string(SqliteStore::schema_version + 1))
                          .c_str());
         },
         "newer than this build knows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = data_ / c.name;
        c.make(dir);
        const std::string before = read_file(dir / "sessions.db");
        try {
            SqliteStore store(dir.string());
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(dir / "sessions.db"), before);
    }
}

// Rows that do not read back as a record (damaged, or written by hand) are an error, not a
// guess.
TEST_F(SqliteStoreTest, RefusesMalformedRows) {
    for (const char* damage : {"UPDATE requests SET state = 'paused'",
                               "UPDATE requests SET cancel_reason = ''",
                               "UPDATE sessions SET code_hash = x'00'",
                               "UPDATE sessions SET delay_sec = 'twenty'"}) {
        SCOPED_TRACE(damage);
        const fs::path dir = data_ / std::to_string(std::hash<std::string>{}(damage));
        SessionRecord s = session(1);
        s.request = RequestRecord{};
        { SqliteStore store(dir.string()); store.insert(s); }
        raw_exec(dir / "sessions.db", ("PRAGMA ignore_check_constraints = ON; " + std::string(damage)).c_str());
        SqliteStore store(dir.string());
        EXPECT_THROW(find(store, SessionKey::streamer_token, s.streamer_token_hash), StoreError);
    }
}

TEST_F(SqliteStoreTest, ConcurrentUpdatesLoseNothing) {
    SqliteStore store(data_.string());
    SessionRecord s = session(1);
    s.delay_sec = 0;
    store.insert(s);
    constexpr int threads = 4, rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
                store.update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
                    ++r.delay_sec;
                    return true;
                });
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(must_find(store, s.streamer_token_hash).delay_sec, threads * rounds);
}

}  // namespace
}  // namespace vantrel::service
