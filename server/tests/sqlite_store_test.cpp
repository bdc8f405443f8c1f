// SPDX-License-Identifier: Apache-2.0
// What only the SQLite store does: its files, their modes, its lock and its log. What every
// store must do is in session_store_test.cpp.
#include "storage/sqlite_store.h"
#include "support/store_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
using namespace testing;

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

// SQLite refuses to change the sync mode inside a transaction, and says so only in a return
// code. Every connection this process opens gets an authorizer that refuses the next
// `full_sync_refusals` attempts to set FULL (as such a transaction would), and the newest
// connection is kept, to read its mode.
std::atomic<int> full_sync_refusals = 0;
std::atomic<sqlite3*> newest_connection = nullptr;

int refuse_full_sync(void*, int action, const char* pragma, const char* value, const char*, const char*) {
    if (action == SQLITE_PRAGMA && pragma && value && sqlite3_stricmp(pragma, "synchronous") == 0 &&
        sqlite3_stricmp(value, "FULL") == 0 && full_sync_refusals > 0) {
        --full_sync_refusals;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

int watch_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    newest_connection = db;
    sqlite3_set_authorizer(db, refuse_full_sync, nullptr);
    return SQLITE_OK;
}

// A presence batch relaxes the sync mode for itself; every commit after it reaches the disk
// again, even when the mode cannot be set back on that connection (then on a new one).
TEST_F(SqliteStoreTest, FullSyncIsBackAfterEveryPresenceBatch) {
    const auto hook = reinterpret_cast<void (*)()>(watch_connection);
    ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
    struct Unhook {
        void (*hook)();
        ~Unhook() {
            sqlite3_cancel_auto_extension(hook);
            full_sync_refusals = 0;
        }
    } unhook{hook};

    SqliteStore store(data_.string());
    SessionRecord s = session(1);
    store.insert(s);
    auto sync_mode = [] {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(newest_connection, "PRAGMA synchronous", -1, &stmt, nullptr) != SQLITE_OK) return -1;
        const int mode = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return mode;
    };
    ASSERT_EQ(sync_mode(), 2);
    struct Case {
        int refusals;
        bool batch_fails;  // the mode could be set neither on the connection nor on a new one
    };
    // Refused once: set again on the same connection; twice: on a new one; three times: the
    // batch fails and the next call opens a new one.
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}};
    Millis at = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusals);
        full_sync_refusals = c.refusals;
        if (c.batch_fails)
            EXPECT_THROW(store.record_seen({{s.id, ++at}}), StoreError);
        else
            EXPECT_NO_THROW(store.record_seen({{s.id, ++at}}));
        EXPECT_EQ(full_sync_refusals, 0);
        ASSERT_NO_THROW(store.update(SessionKey::streamer_token, s.streamer_token_hash, [](SessionRecord& r) {
            ++r.delay_sec;
            return true;
        }));
        EXPECT_EQ(sync_mode(), 2) << "commits no longer reach the disk";
    }
    EXPECT_EQ(must_find(store, s.streamer_token_hash).delay_sec, s.delay_sec + 4);
}

// The first schema, as databases made by builds before spent codes and housekeeping hold it.
constexpr const char* kFirstSchema = R"sql(
CREATE TABLE sessions (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    streamer_token_hash BLOB    NOT NULL CHECK (length(streamer_token_hash) = 32),
    streamer_name       TEXT    NOT NULL,
    allow_shutdown      INTEGER NOT NULL CHECK (allow_shutdown IN (0, 1)),
    delay_sec           INTEGER NOT NULL,
    created_at          INTEGER NOT NULL,
    code_hash           BLOB             CHECK (code_hash IS NULL OR length(code_hash) = 32),
    code_nonce          TEXT    NOT NULL,
    code_issued_at      INTEGER NOT NULL,
    manager_token_hash  BLOB             CHECK (manager_token_hash IS NULL
                                                OR length(manager_token_hash) = 32),
    manager_name        TEXT    NOT NULL,
    manager_joined_at   INTEGER NOT NULL,
    last_seen_at        INTEGER NOT NULL
);
CREATE UNIQUE INDEX sessions_by_streamer_token ON sessions (streamer_token_hash);
CREATE UNIQUE INDEX sessions_by_manager_token ON sessions (manager_token_hash)
    WHERE manager_token_hash IS NOT NULL;
CREATE UNIQUE INDEX sessions_by_code ON sessions (code_hash) WHERE code_hash IS NOT NULL;
CREATE TABLE requests (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id    INTEGER NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
    actor         TEXT    NOT NULL,
    delay_sec     INTEGER NOT NULL,
    state         TEXT    NOT NULL,
    created_at    INTEGER NOT NULL,
    expires_at    INTEGER NOT NULL,
    delivered_at  INTEGER NOT NULL,
    finished_at   INTEGER NOT NULL,
    cancel_reason TEXT    NOT NULL
);
CREATE INDEX requests_by_session ON requests (session_id, id);
PRAGMA application_id = 1447973970;
PRAGMA user_version = 1;
)sql";

std::int64_t pragma(const fs::path& db_path, const char* sql) {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

// A database of the first schema is brought up to date in place with its sessions, and from
// then on what housekeeping deletes goes back to the file system: the file and its log shrink
// to the size of what is left.
// Commits never checkpoint (that would hold the store while the disk syncs); the log is still
// written back and cut to its limit by the store's own checkpoints while writes go on.
TEST_F(SqliteStoreTest, TheLogIsWrittenBackAndCutWhileWritesGoOn) {
    SqliteStore store(data_.string());
    std::vector<std::pair<std::int64_t, Millis>> seen;
    for (int i = 0; i < 100; ++i) {
        SessionRecord s = session(i);
        store.insert(s);
        seen.emplace_back(s.id, 0);
    }
    Millis at = 1'800'000'000'000;
    auto write_round = [&] {
        for (auto& entry : seen) entry.second = ++at;
        store.record_seen(seen);
    };
    // Well over the 1,000 pages after which SQLite would checkpoint on its own, and over the
    // log's size limit.
    for (int i = 0; i < 600; ++i) write_round();
    const fs::path log = data_ / "sessions.db-wal";
    constexpr std::uintmax_t kLimit = 4 * 1024 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::uintmax_t size = fs::file_size(log);
    while (size > kLimit && std::chrono::steady_clock::now() < deadline) {
        write_round();  // a writer restarts a log that is all written back
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size = fs::file_size(log);
    }
    EXPECT_LE(size, kLimit) << "the log was not written back";
    EXPECT_EQ(must_find(store, session(42).streamer_token_hash).last_seen_at, at - 100 + 43);
}

TEST_F(SqliteStoreTest, MigratesAnOlderDatabaseAndGivesSpaceBackFromThenOn) {
    fs::create_directories(data_);
    raw_exec(db_path(), "PRAGMA journal_mode = WAL");
    raw_exec(db_path(), kFirstSchema);
    // One session polled recently, and thousands created long ago and never polled.
    raw_exec(db_path(),
             "INSERT INTO sessions VALUES (NULL, zeroblob(32), '남는 세션', 1, 20, 100, NULL, '', 0, NULL, '', 0, "
             "5000);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
             "INSERT INTO sessions SELECT NULL, randomblob(32), 'stale ' || i, 0, 20, 100, randomblob(32), "
             "hex(randomblob(16)), 100, NULL, '', 0, 0 FROM n;"
             "INSERT INTO requests SELECT NULL, id, 'm', 5, 'executed', 1, 2, 3, 4, 'none' FROM sessions;");
    ASSERT_EQ(pragma(db_path(), "PRAGMA auto_vacuum"), 0);

    SqliteStore store(data_.string());
    EXPECT_EQ(pragma(db_path(), "PRAGMA user_version"), SqliteStore::schema_version);
    EXPECT_EQ(pragma(db_path(), "PRAGMA auto_vacuum"), 2) << "incremental";
    EXPECT_EQ(must_find(store, Digest{}).streamer_name, "남는 세션");
    store.reclaim_space();
    const auto full = fs::file_size(db_path());

    const Staleness stale{1000, 1000, 1000};
    int deleted = 0;
    for (int batch; (batch = store.delete_stale(stale, 500)) > 0;) {
        EXPECT_LE(batch, 500);
        deleted += batch;
    }
    EXPECT_EQ(deleted, 4000);
    store.reclaim_space();
    EXPECT_LT(fs::file_size(db_path()) * 8, full) << full << " bytes before";
    EXPECT_EQ(fs::file_size(data_ / "sessions.db-wal"), 0u);
    const SessionRecord kept = must_find(store, Digest{});
    ASSERT_TRUE(kept.request);
    EXPECT_EQ(kept.request->actor, "m");
    EXPECT_EQ(pragma(db_path(), "SELECT count(*) FROM requests"), 1);
    EXPECT_EQ(pragma(db_path(), "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
}

// A code key says the folder had a database: one missing, empty or without tables beside it
// was lost, and is refused (and left as it is) unless the operator accepts a new one. A new
// folder starts as ever.
TEST_F(SqliteStoreTest, ADatabaseLostBesideItsCodeKeyIsRefusedUnlessAccepted) {
    enum class Db { missing, zero_bytes, no_tables };
    struct Case {
        const char* name;
        Db db;
        bool key;
        bool accept;
        const char* refused;  // part of the message; nullptr: it opens
    };
    const Case cases[] = {
        {"missing", Db::missing, true, false, "is missing"},
        {"zero bytes", Db::zero_bytes, true, false, "is empty (zero bytes)"},
        {"no tables", Db::no_tables, true, false, "is empty (it holds no tables)"},
        {"missing, accepted", Db::missing, true, true, nullptr},
        {"zero bytes, accepted", Db::zero_bytes, true, true, nullptr},
        {"no tables, accepted", Db::no_tables, true, true, nullptr},
        {"a new folder", Db::missing, false, false, nullptr},
        {"a new file", Db::zero_bytes, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root_ / c.name;
        fs::create_directories(dir);
        if (c.db == Db::zero_bytes) std::ofstream(dir / "sessions.db").flush();
        if (c.db == Db::no_tables) raw_exec(dir / "sessions.db", "CREATE TABLE t (x); DROP TABLE t");
        const fs::path key = dir / "code.key";
        if (c.key) std::ofstream(key) << std::string(32, 'k');
        const bool existed = fs::exists(dir / "sessions.db");
        const std::string before = existed ? read_file(dir / "sessions.db") : "";
        SqliteOptions options{key.string(), c.accept};
        try {
            SqliteStore store(dir.string(), options);
            EXPECT_FALSE(c.refused) << "opened";
            SessionRecord s = session(1);
            store.insert(s);
            EXPECT_EQ(must_find(store, s.streamer_token_hash).id, s.id);
        } catch (const StoreError& e) {
            const std::string message = e.what();
            ASSERT_TRUE(c.refused) << message;
            for (const std::string& part : {std::string(c.refused), (dir / "sessions.db").string(), key.string(),
                                            std::string("--accept-new-database")})
                EXPECT_NE(message.find(part), std::string::npos) << part << " not in: " << message;
            EXPECT_EQ(fs::exists(dir / "sessions.db"), existed);
            if (existed) {
                EXPECT_EQ(read_file(dir / "sessions.db"), before);
            }
        }
    }
}

}  // namespace
}  // namespace vantrel::service
