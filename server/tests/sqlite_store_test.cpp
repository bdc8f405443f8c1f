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

}  // namespace
}  // namespace vantrel::service
