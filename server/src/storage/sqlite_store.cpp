// SPDX-License-Identifier: Apache-2.0
#include "storage/sqlite_store.h"

#include "storage/stored_enums.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vantrel::service {
namespace {

// "VNTR": marks the file as ours, so a foreign SQLite file in the data directory is refused
// rather than migrated.
constexpr int application_id = 0x564E5452;

struct Migration {
    int version;
    const char* sql;  // ends by setting user_version to `version`
};

// Append only: a migration that has shipped is never edited, since databases out there
// already hold its result. Each runs in one transaction together with its version bump.
constexpr Migration migrations[] = {
    {1, R"sql(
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

-- AUTOINCREMENT: a request id is never handed out twice, even after the newest row is gone,
-- so a client's report for an old id can never hit a new request.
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
)sql"},
    // Spent codes kept a few minutes as hashes; what housekeeping finds stale sessions and
    // old spent codes by, without reading the whole table.
    {2, R"sql(
ALTER TABLE sessions ADD COLUMN spent_code_hash BLOB
    CHECK (spent_code_hash IS NULL OR length(spent_code_hash) = 32);
ALTER TABLE sessions ADD COLUMN code_spent_at INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX sessions_by_spent_code ON sessions (spent_code_hash)
    WHERE spent_code_hash IS NOT NULL;
CREATE INDEX sessions_by_last_poll ON sessions (last_seen_at, created_at);
CREATE INDEX sessions_spent_codes_by_age ON sessions (code_spent_at)
    WHERE spent_code_hash IS NOT NULL;
PRAGMA user_version = 2;
)sql"},
};
static_assert(std::size(migrations) == SqliteStore::schema_version);

[[noreturn]] void fail(const std::string& what) { throw StoreError("session store: " + what); }

// SQLite's messages name tables and columns, never bound values, so they are safe to pass on.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    fail(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

[[noreturn]] void fail_errno(const std::string& what, int err) {
    fail(what + ": " + std::generic_category().message(err));
}


// ---- statements ---------------------------------------------------------------------------

// A statement prepared once and kept for the connection's lifetime.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK)
            fail(db, "cannot prepare a statement");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3* db() const { return db_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One use of a cached statement: binds in order, steps, reads columns. Resetting on the way
// out (also on a throw) leaves the statement holding no lock and no value.
class Use {
public:
    Use(const Statement& statement, const char* what)
        : db_(statement.db()), stmt_(statement.get()), what_(what) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(std::int64_t value) { return check(sqlite3_bind_int64(stmt_, ++index_, value)); }
    Use& bind(int value) { return check(sqlite3_bind_int64(stmt_, ++index_, value)); }
    Use& bind(bool value) { return check(sqlite3_bind_int(stmt_, ++index_, value ? 1 : 0)); }
    Use& bind(std::string_view text) {
        return check(sqlite3_bind_text64(stmt_, ++index_, text.data(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    Use& bind(const char* text) { return bind(std::string_view(text)); }
    Use& bind(const std::string& text) { return bind(std::string_view(text)); }
    Use& bind(const Digest& digest) {
        return check(sqlite3_bind_blob64(stmt_, ++index_, digest.data(), digest.size(),
                                         SQLITE_TRANSIENT));
    }
    Use& bind(const std::optional<Digest>& digest) {
        if (digest) return bind(*digest);
        return check(sqlite3_bind_null(stmt_, ++index_));
    }

    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, what_);
    }

    // Runs a statement that returns no rows; the number of rows it changed.
    int run() {
        while (step()) {
        }
        return sqlite3_changes(db_);
    }

    std::int64_t integer(int column) const {
        expect_type(column, SQLITE_INTEGER);
        return sqlite3_column_int64(stmt_, column);
    }
    int small_integer(int column) const {
        const std::int64_t value = integer(column);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            malformed();
        return static_cast<int>(value);
    }
    bool flag(int column) const {
        const std::int64_t value = integer(column);
        if (value != 0 && value != 1) malformed();
        return value == 1;
    }
    std::string text(int column) const {
        expect_type(column, SQLITE_TEXT);
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        const int size = sqlite3_column_bytes(stmt_, column);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    Digest digest(int column) const {
        expect_type(column, SQLITE_BLOB);
        Digest digest;
        if (sqlite3_column_bytes(stmt_, column) != static_cast<int>(digest.size())) malformed();
        std::memcpy(digest.data(), sqlite3_column_blob(stmt_, column), digest.size());
        return digest;
    }
    std::optional<Digest> optional_digest(int column) const {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        return digest(column);
    }

private:
    Use& check(int rc) {
        if (rc != SQLITE_OK) fail(db_, std::string(what_) + " (binding a value)");
        return *this;
    }
    void expect_type(int column, int type) const {
        if (sqlite3_column_type(stmt_, column) != type) malformed();
    }
    [[noreturn]] void malformed() const {
        fail(std::string(what_) + ": a stored row does not have the expected form");
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    const char* what_;
    int index_ = 0;
};

constexpr const char* session_columns =
    "id, streamer_token_hash, streamer_name, allow_shutdown, delay_sec, created_at, "
    "code_hash, code_nonce, code_issued_at, manager_token_hash, manager_name, "
    "manager_joined_at, last_seen_at, spent_code_hash, code_spent_at";

struct Statements {
    explicit Statements(sqlite3* db)
        : begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          by_streamer_token(db, (std::string("SELECT ") + session_columns +
                                 " FROM sessions WHERE streamer_token_hash = ?")
                                    .c_str()),
          by_manager_token(db, (std::string("SELECT ") + session_columns +
                                " FROM sessions WHERE manager_token_hash = ?")
                                   .c_str()),
          by_code(db, (std::string("SELECT ") + session_columns +
                       " FROM sessions WHERE code_hash = ?")
                          .c_str()),
          by_spent_code(db, (std::string("SELECT ") + session_columns +
                             " FROM sessions WHERE spent_code_hash = ?")
                                .c_str()),
          newest_request(db,
                         "SELECT id, actor, delay_sec, state, created_at, expires_at, "
                         "delivered_at, finished_at, cancel_reason FROM requests "
                         "WHERE session_id = ? ORDER BY id DESC LIMIT 1"),
          insert_session(db,
                         "INSERT INTO sessions (streamer_token_hash, streamer_name, "
                         "allow_shutdown, delay_sec, created_at, code_hash, code_nonce, "
                         "code_issued_at, manager_token_hash, manager_name, manager_joined_at, "
                         "last_seen_at, spent_code_hash, code_spent_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          update_session(db,
                         "UPDATE sessions SET streamer_token_hash = ?, streamer_name = ?, "
                         "allow_shutdown = ?, delay_sec = ?, created_at = ?, code_hash = ?, "
                         "code_nonce = ?, code_issued_at = ?, manager_token_hash = ?, "
                         "manager_name = ?, manager_joined_at = ?, last_seen_at = ?, "
                         "spent_code_hash = ?, code_spent_at = ? WHERE id = ?"),
          insert_request(db,
                         "INSERT INTO requests (actor, delay_sec, state, created_at, expires_at, "
                         "delivered_at, finished_at, cancel_reason, session_id) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          update_request(db,
                         "UPDATE requests SET actor = ?, delay_sec = ?, state = ?, "
                         "created_at = ?, expires_at = ?, delivered_at = ?, finished_at = ?, "
                         "cancel_reason = ? WHERE session_id = ? AND id = ?"),
          record_seen(db,
                      "UPDATE sessions SET last_seen_at = max(last_seen_at, ?) WHERE id = ?"),
          forget_codes(db, "UPDATE sessions SET code_hash = NULL WHERE code_hash IS NOT NULL"),
          ping(db, "SELECT 1"),
          count_sessions(db, "SELECT count(*) FROM sessions"),
          // Both halves are ranges of sessions_by_last_poll. Requests go with their session
          // (ON DELETE CASCADE, through requests_by_session).
          delete_stale(db,
                       "DELETE FROM sessions WHERE id IN ("
                       "SELECT id FROM sessions WHERE last_seen_at = 0 AND created_at < ?1 "
                       "UNION ALL "
                       "SELECT id FROM sessions WHERE last_seen_at > 0 AND last_seen_at < ?2 "
                       "LIMIT ?3)"),
          forget_spent(db,
                       "UPDATE sessions SET spent_code_hash = NULL WHERE id IN ("
                       "SELECT id FROM sessions WHERE spent_code_hash IS NOT NULL "
                       "AND code_spent_at < ?1 LIMIT ?2)") {}

    const Statement& lookup(SessionKey key) const {
        switch (key) {
            case SessionKey::streamer_token: return by_streamer_token;
            case SessionKey::manager_token: return by_manager_token;
            case SessionKey::manager_code: return by_code;
            case SessionKey::spent_code: return by_spent_code;
        }
        fail("unknown session key");
    }

    Statement begin, commit, rollback;
    Statement by_streamer_token, by_manager_token, by_code, by_spent_code, newest_request;
    Statement insert_session, update_session, insert_request, update_request;
    Statement record_seen, forget_codes, ping, count_sessions, delete_stale, forget_spent;
};

// ---- opening ------------------------------------------------------------------------------

std::filesystem::path make_data_dir(const std::string& data_dir) {
    if (data_dir.empty()) fail("no data directory given");
    std::filesystem::path dir = std::filesystem::path(data_dir).lexically_normal();
    if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // "a/b/"
    if (dir.has_parent_path()) {
        std::error_code ignored;  // a failure shows in the mkdir below
        std::filesystem::create_directories(dir.parent_path(), ignored);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail_errno("cannot create the data directory " + dir.string(), errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) fail_errno("cannot use the data directory " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) fail("the data directory " + dir.string() + " is not a directory");
    return dir;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Two services writing one database would each believe its own answers; the second is
// refused while the first holds this lock. The kernel drops it when the holder dies.
FileDescriptor lock_data_dir(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "lock";
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail_errno("cannot open the lock file " + path.string(), errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fail("the data directory " + dir.string() +
                 " is in use by another running service (its lock file is held)");
        fail_errno("cannot lock " + path.string(), errno);
    }
    return fd;
}

// Creates the database file ourselves so that it is private from the first byte (SQLite
// gives its -wal and -shm files the same mode), and makes its name durable.
void create_private_file(const std::filesystem::path& dir, const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) {
        FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0)
            fail_errno("cannot make the new database file durable", errno);
        return;
    }
    if (errno != EEXIST) fail_errno("cannot create the database file " + path.string(), errno);
    FileDescriptor existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (existing.get() < 0 || ::fstat(existing.get(), &st) != 0)
        fail_errno("cannot open the database file " + path.string(), errno);
    if (!S_ISREG(st.st_mode)) fail("the database file " + path.string() + " is not a regular file");
    if ((st.st_mode & 077) != 0 && ::fchmod(existing.get(), 0600) != 0)
        fail_errno("cannot make the database file private", errno);
}

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// Runs a fixed statement (never one built from values) and returns its first column.
std::optional<std::string> query_text(sqlite3* db, const char* sql, const char* what) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, what);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(db, what);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    return std::string(text ? text : "");
}

std::int64_t query_integer(sqlite3* db, const char* sql, const char* what) {
    const auto text = query_text(db, sql, what);
    if (!text) fail(std::string(what) + ": no answer");
    try {
        return std::stoll(*text);
    } catch (const std::exception&) {
        fail(std::string(what) + ": unexpected answer");
    }
}

void migrate(sqlite3* db) {
    for (const Migration& migration : migrations) {
        const auto version = query_integer(db, "PRAGMA user_version", "cannot read the schema version");
        if (version >= migration.version) continue;
        const std::string what = "schema migration " + std::to_string(migration.version) + " failed";
        try {
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
                sqlite3_exec(db, migration.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                fail(db, what);
            if (query_integer(db, "PRAGMA user_version", what.c_str()) != migration.version ||
                query_integer(db, "PRAGMA application_id", what.c_str()) != application_id)
                fail(what + ": it did not mark the database as expected");
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
        } catch (...) {
            if (sqlite3_get_autocommit(db) == 0)
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

// A data folder whose code key is there once had a database: a sessions.db that is missing,
// empty or without tables beside it was lost (a failed disk, a restore that left it out, a
// mistyped --data), and a silent fresh start would turn every streamer away with no word why.
// Refused unless the operator says a new database is what they want.
void refuse_lost_database(const std::filesystem::path& path, const SqliteOptions* options, const char* state) {
    if (!options || options->accept_new_database || options->evidence_file.empty()) return;
    std::error_code error;
    if (!std::filesystem::exists(options->evidence_file, error)) return;
    fail("the database " + path.string() + " is " + state + ", but the code key " + options->evidence_file +
         " is there: the sessions it held are lost. Restore " + path.filename().string() +
         " from a backup, or start once with --accept-new-database (VANTREL_ACCEPT_NEW_DATABASE=1) to begin "
         "with no sessions (every streamer then presses Start again)");
}

Database open_database(const std::filesystem::path& dir, const SqliteOptions* first_open) {
    const std::filesystem::path path = dir / "sessions.db";
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT) refuse_lost_database(path, first_open, "missing");
    } else if (S_ISREG(before.st_mode) && before.st_size == 0) {
        refuse_lost_database(path, first_open, "empty (zero bytes)");
    }
    create_private_file(dir, path);

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) fail(raw, "cannot open the database " + path.string());
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);

    // Judge the file before writing anything to it: reading the header is where a file that
    // is not a database shows, and a newer schema must be left exactly as it is.
    const std::string where = "the database " + path.string();
    const auto app_id = query_integer(raw, "PRAGMA application_id", ("cannot read " + where).c_str());
    const auto version = query_integer(raw, "PRAGMA user_version", ("cannot read " + where).c_str());
    if (app_id != 0 && app_id != application_id)
        fail(where + " belongs to another program");
    if (version > SqliteStore::schema_version)
        fail(where + " has schema version " + std::to_string(version) +
             ", newer than this build knows (" + std::to_string(SqliteStore::schema_version) +
             "); refusing to open it");
    const bool has_tables =
        query_text(raw, "SELECT 1 FROM sqlite_master LIMIT 1", ("cannot read " + where).c_str()).has_value();
    if (version == 0 && has_tables) fail(where + " holds tables but is not a session database");
    if (version == 0) {
        refuse_lost_database(path, first_open, "empty (it holds no tables)");
        // Before the first table, this needs no VACUUM: freed pages can then be given back.
        if (sqlite3_exec(raw, "PRAGMA auto_vacuum = INCREMENTAL", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(raw, "cannot configure " + where);
    }

    if (query_text(raw, "PRAGMA journal_mode = WAL", "cannot set the journal mode") != "wal")
        fail("cannot switch " + where + " to write-ahead logging");
    // The log is cut back to this size after a checkpoint, not left at its largest.
    // Checkpoints are the checkpointer's (see below), never a commit's.
    if (sqlite3_exec(raw, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; "
                          "PRAGMA trusted_schema = OFF; PRAGMA journal_size_limit = 4194304; "
                          "PRAGMA wal_autocheckpoint = 0",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(raw, "cannot configure the database connection");
    if (query_integer(raw, "PRAGMA synchronous", "cannot read the sync mode") != 2 ||
        query_integer(raw, "PRAGMA foreign_keys", "cannot read foreign key enforcement") != 1)
        fail("the SQLite library refused full sync or foreign keys");

    migrate(raw);
    // A database made before space was given back keeps its freed pages for ever: one VACUUM
    // (atomic, through the log) switches it. It needs as much free disk again as the file.
    if (query_integer(raw, "PRAGMA auto_vacuum", "cannot read the vacuum mode") != 2) {
        if (sqlite3_exec(raw, "PRAGMA auto_vacuum = INCREMENTAL; VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(raw, "cannot switch " + where + " to incremental vacuum");
        if (query_integer(raw, "PRAGMA auto_vacuum", "cannot read the vacuum mode") != 2)
            fail("cannot switch " + where + " to incremental vacuum");
    }
    return db;
}

// BEGIN IMMEDIATE takes the write lock up front, so a transaction never fails half-way for
// want of it. Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(const Statements& statements) : statements_(statements) {
        sqlite3* db = statements.begin.db();
        if (sqlite3_get_autocommit(db) == 0) rollback();  // left over from a failed rollback
        Use(statements.begin, "cannot start a transaction").run();
    }
    ~Transaction() {
        if (!committed_) rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        Use(statements_.commit, "cannot commit").run();
        committed_ = true;
    }

private:
    void rollback() noexcept {
        // SQLite has already rolled back after some errors (disk full, I/O).
        if (sqlite3_get_autocommit(statements_.rollback.db()) != 0) return;
        sqlite3_stmt* stmt = statements_.rollback.get();
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }

    const Statements& statements_;
    bool committed_ = false;
};

void bind_session(Use& use, const SessionRecord& s) {
    use.bind(s.streamer_token_hash)
        .bind(s.streamer_name)
        .bind(s.allow_shutdown)
        .bind(s.delay_sec)
        .bind(s.created_at)
        .bind(s.code_hash)
        .bind(s.code_nonce)
        .bind(s.code_issued_at)
        .bind(s.manager_token_hash)
        .bind(s.manager_name)
        .bind(s.manager_joined_at)
        .bind(s.last_seen_at)
        .bind(s.spent_code_hash)
        .bind(s.code_spent_at);
}

void bind_request(Use& use, const RequestRecord& r) {
    use.bind(r.actor)
        .bind(r.delay_sec)
        .bind(to_text(r.state))
        .bind(r.created_at)
        .bind(r.expires_at)
        .bind(r.delivered_at)
        .bind(r.finished_at)
        .bind(to_text(r.cancel_reason));
}

}  // namespace

// ---- the store ----------------------------------------------------------------------------

// Copies the log into the database file, every second, on a connection of its own and outside
// the store's lock. A checkpoint waits for the disk; done by a commit, as SQLite does by
// default, it would hold the store meanwhile, and with it every event loop whose request
// waits for the store. A passive checkpoint never blocks a reader or a writer.
class Checkpointer {
public:
    explicit Checkpointer(std::filesystem::path file) : file_(std::move(file)), thread_([this] { run(); }) {}
    ~Checkpointer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        sqlite3_close(db_);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

private:
    static constexpr std::chrono::seconds kInterval{1};

    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; })) {
            lock.unlock();
            checkpoint();
            lock.lock();
        }
    }

    void checkpoint() {
        if (!db_) {
            // The connection learns that the file is in WAL mode only once it reads it.
            if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
                sqlite3_exec(db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close(db_);  // tried again next time
                db_ = nullptr;
                return;
            }
        }
        int log_frames = 0;
        const int result = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, nullptr);
        // Busy: another checkpoint runs. No log: the connection does not see the file in WAL mode.
        if ((result != SQLITE_OK && result != SQLITE_BUSY) || log_frames < 0) {
            sqlite3_close(db_);  // a fresh connection next time
            db_ = nullptr;
        }
    }

    const std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    sqlite3* db_ = nullptr;
    std::thread thread_;  // last: starts once the rest is ready
};

struct SqliteStore::Impl {
    Impl(const std::string& data_dir, const SqliteOptions& options)
        : dir(make_data_dir(data_dir)),
          lock(lock_data_dir(dir)),
          db(open_database(dir, &options)),
          statements(std::make_unique<Statements>(db.get())) {
        check_integrity();
        checkpointer.emplace(dir / "sessions.db");
    }

    // Holds the store for one call; refuses a call from inside `change`, which would
    // otherwise deadlock on the mutex.
    class Hold {
    public:
        explicit Hold(Impl& impl) : impl_(impl) {
            if (impl.holder.load() == std::this_thread::get_id())
                throw std::logic_error("session store called from inside a change");
            lock_ = std::unique_lock(impl.mutex);
            // A connection given up on (its sync mode could not be restored) is replaced first.
            if (!impl.statements) impl.reopen();
            impl.holder.store(std::this_thread::get_id());
        }
        ~Hold() { impl_.holder.store(std::thread::id()); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Impl& impl_;
        std::unique_lock<std::mutex> lock_;
    };

    std::optional<SessionRecord> load(SessionKey key, const Digest& hash) {
        SessionRecord s;
        {
            Use use(statements->lookup(key), "cannot read a session");
            use.bind(hash);
            if (!use.step()) return std::nullopt;
            s.id = use.integer(0);
            s.streamer_token_hash = use.digest(1);
            s.streamer_name = use.text(2);
            s.allow_shutdown = use.flag(3);
            s.delay_sec = use.small_integer(4);
            s.created_at = use.integer(5);
            s.code_hash = use.optional_digest(6);
            s.code_nonce = use.text(7);
            s.code_issued_at = use.integer(8);
            s.manager_token_hash = use.optional_digest(9);
            s.manager_name = use.text(10);
            s.manager_joined_at = use.integer(11);
            s.last_seen_at = use.integer(12);
            s.spent_code_hash = use.optional_digest(13);
            s.code_spent_at = use.integer(14);
        }
        Use use(statements->newest_request, "cannot read a session's request");
        use.bind(s.id);
        if (use.step()) {
            RequestRecord& r = s.request.emplace();
            r.id = use.integer(0);
            r.actor = use.text(1);
            r.delay_sec = use.small_integer(2);
            r.state = state_from_text(use.text(3));
            r.created_at = use.integer(4);
            r.expires_at = use.integer(5);
            r.delivered_at = use.integer(6);
            r.finished_at = use.integer(7);
            r.cancel_reason = reason_from_text(use.text(8));
        }
        return s;
    }

    std::int64_t insert_request(std::int64_t session_id, const RequestRecord& r) {
        Use use(statements->insert_request, "cannot store a request");
        bind_request(use, r);
        use.bind(session_id);
        use.run();
        return sqlite3_last_insert_rowid(db.get());
    }

    // Every commit after a presence batch must reach the disk again. PRAGMA synchronous
    // cannot change inside a transaction (one a failed rollback left open, say), and its
    // failure is otherwise silent: check it, and when the mode cannot be brought back on this
    // connection, replace the connection (a new one starts at FULL). Throws StoreError when
    // that fails too; the next call then tries again, and no call runs without full sync.
    void restore_full_sync() {
        sqlite3* raw = db.get();
        auto full = [&] {
            if (sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
            try {
                return query_integer(raw, "PRAGMA synchronous", "cannot read the sync mode") == 2;
            } catch (const StoreError&) {
                return false;
            }
        };
        if (full()) return;
        if (sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        if (full()) return;
        reopen();
    }

    void reopen() {
        statements.reset();
        db.reset();
        db = open_database(dir, nullptr);
        statements = std::make_unique<Statements>(db.get());
    }

    std::filesystem::path dir;
    FileDescriptor lock;
    Database db;
    std::unique_ptr<Statements> statements;  // declared after db: finalized before it closes
    std::optional<Checkpointer> checkpointer;  // stops before the store's connection closes
    std::mutex mutex;
    std::atomic<std::thread::id> holder{};

    // ---- health ----
    // What SQLite's quick check found at open; empty: nothing. A damaged file is still served
    // (much of it may read), but the store reports itself failing and the log names the file.
    std::string damage;
    std::chrono::steady_clock::time_point probed{};
    bool probe_ok = false;

    void check_integrity() {
        const std::filesystem::path path = dir / "sessions.db";
        sqlite3_stmt* raw = nullptr;
        std::string found;
        if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check(3)", -1, &raw, nullptr) == SQLITE_OK) {
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
                const std::string line = text ? text : "";
                if (line != "ok") found += (found.empty() ? "" : "; ") + line;
            }
            if (rc != SQLITE_DONE) found += (found.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db.get()));
        } else {
            found = sqlite3_errmsg(db.get());
        }
        sqlite3_finalize(raw);
        if (found.empty()) return;
        damage = found.substr(0, 500);
        std::cerr << "the database " << path.string() << " failed its integrity check (" << damage
                  << "): the service runs, /healthz reports it failing; restore the file from a backup" << std::endl;
    }

    // Whether a write reaches the file: the user version written over with itself, in a
    // transaction of its own. At most every two seconds, whoever asks how often, since each
    // is a synced commit.
    bool probe_write() {
        const auto now = std::chrono::steady_clock::now();
        if (probed != std::chrono::steady_clock::time_point{} && now - probed < std::chrono::seconds(2))
            return probe_ok;
        probed = now;
        sqlite3* raw = db.get();
        probe_ok = false;
        try {
            const std::string write = "PRAGMA user_version = " +
                                      std::to_string(query_integer(raw, "PRAGMA user_version", "cannot read the schema version"));
            probe_ok = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                       sqlite3_exec(raw, write.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                       sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        } catch (const StoreError&) {
        }
        if (sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        return probe_ok;
    }
};

SqliteStore::SqliteStore(const std::string& data_dir, const SqliteOptions& options)
    : impl_(std::make_unique<Impl>(data_dir, options)) {}

SqliteStore::~SqliteStore() = default;

void SqliteStore::insert(SessionRecord& session) {
    Impl::Hold hold(*impl_);
    Transaction transaction(*impl_->statements);
    std::int64_t session_id = 0;
    {
        Use use(impl_->statements->insert_session, "cannot store a session");
        bind_session(use, session);
        use.run();
        session_id = sqlite3_last_insert_rowid(impl_->db.get());
    }
    const std::int64_t request_id =
        session.request ? impl_->insert_request(session_id, *session.request) : 0;
    transaction.commit();
    // Only once it is on disk does the record learn its ids.
    session.id = session_id;
    if (session.request) session.request->id = request_id;
}

bool SqliteStore::update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                         const std::function<void(const SessionRecord&)>& written) {
    Impl::Hold hold(*impl_);
    Transaction transaction(*impl_->statements);
    std::optional<SessionRecord> session = impl_->load(key, hash);
    if (!session) {
        transaction.commit();
        return false;
    }
    // The row is written under the id it was read with, whatever `change` does to the field.
    const std::int64_t session_id = session->id;
    if (!change(*session)) {
        transaction.commit();
        return true;
    }
    {
        Use use(impl_->statements->update_session, "cannot write a session");
        bind_session(use, *session);
        use.bind(session_id);
        if (use.run() != 1) fail("the session to write is no longer stored");
    }
    // A request dropped from the record stays stored: only housekeeping deletes one.
    if (RequestRecord* request = session->request ? &*session->request : nullptr) {
        if (request->id == 0) {
            request->id = impl_->insert_request(session_id, *request);
        } else {
            Use use(impl_->statements->update_request, "cannot write a request");
            bind_request(use, *request);
            use.bind(session_id).bind(request->id);
            if (use.run() != 1) fail("the request to write is not stored with its session");
        }
    }
    transaction.commit();
    if (written) written(*session);
    return true;
}

void SqliteStore::record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) {
    // Presence is a hint, written every few seconds for every session that polled: in small
    // batches, so that the polls waiting on the store between them are not held up long, and
    // without waiting for the disk (a later synced commit takes these pages along; one lost
    // to a power cut only makes a client look offline until its next poll).
    // In the order of the rows, so that each batch rewrites a few neighbouring pages and each
    // page is written once, not once per batch that happens to touch it.
    std::vector<std::pair<std::int64_t, Millis>> sorted(seen);
    std::sort(sorted.begin(), sorted.end());
    constexpr std::size_t kBatch = 256;
    for (std::size_t first = 0; first < sorted.size(); first += kBatch) {
        Impl::Hold hold(*impl_);
        sqlite3* db = impl_->db.get();
        if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db, "cannot relax the sync mode for presence");
        try {
            Transaction transaction(*impl_->statements);
            for (std::size_t i = first; i < std::min(sorted.size(), first + kBatch); ++i) {
                Use use(impl_->statements->record_seen, "cannot record a status poll");
                use.bind(sorted[i].second).bind(sorted[i].first);
                use.run();
            }
            transaction.commit();
        } catch (...) {
            try {
                impl_->restore_full_sync();
            } catch (const StoreError&) {
                // The batch's own failure is the one to report; the next call reopens.
            }
            throw;
        }
        impl_->restore_full_sync();
        // A lock is not fair: without a pause, this thread would take the store again before
        // a request waiting for it, and an event loop would wait for the whole flush.
        if (first + kBatch < sorted.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int SqliteStore::forget_open_codes() {
    Impl::Hold hold(*impl_);
    Transaction transaction(*impl_->statements);
    Use use(impl_->statements->forget_codes, "cannot forget the open codes");
    const int forgotten = use.run();
    transaction.commit();
    return forgotten;
}

std::optional<std::int64_t> SqliteStore::count_sessions() {
    Impl::Hold hold(*impl_);
    Use use(impl_->statements->count_sessions, "cannot count the sessions");
    if (!use.step()) return std::nullopt;
    return use.integer(0);
}

bool SqliteStore::healthy() {
    try {
        Impl::Hold hold(*impl_);
        if (!impl_->damage.empty()) return false;
        {
            Use use(impl_->statements->ping, "the database does not answer");
            if (!use.step()) return false;
        }
        return impl_->probe_write();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vantrel::service

namespace vantrel::service {

int SqliteStore::delete_stale(const Staleness& stale, int limit) {
    Impl::Hold hold(*impl_);
    Transaction transaction(*impl_->statements);
    int deleted = 0;
    {
        Use use(impl_->statements->delete_stale, "cannot delete stale sessions");
        use.bind(stale.unpolled_before).bind(stale.idle_before).bind(limit);
        deleted = use.run();
    }
    {
        Use use(impl_->statements->forget_spent, "cannot forget old spent codes");
        use.bind(stale.spent_before).bind(limit);
        use.run();
    }
    transaction.commit();
    return deleted;
}

void SqliteStore::reclaim_space() {
    Impl::Hold hold(*impl_);
    sqlite3* db = impl_->db.get();
    // Free pages go back to the file system, then the log is written into the file and cut
    // to nothing: the file and its log shrink to what the live sessions need.
    if (sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, "cannot give freed pages back");
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        fail(db, "cannot checkpoint the write-ahead log");
}

}  // namespace vantrel::service
