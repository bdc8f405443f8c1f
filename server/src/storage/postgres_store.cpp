// SPDX-License-Identifier: Apache-2.0
#include "storage/postgres_store.h"

#include "storage/stored_enums.h"

#include "core/secrets.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vantrel::service {
namespace {

// Held (per transaction) by whoever migrates, so that instances starting together on a new
// database migrate it once: "VNTR" and 1.
constexpr std::int64_t migration_lock = 0x564E545200000001;
// Held (per transaction) by the instance whose housekeeping runs a batch; the others skip
// theirs rather than wait: "VNTR" and 2.
constexpr std::int64_t housekeeping_lock = 0x564E545200000002;

struct Migration {
    int version;
    const char* sql;
};

// Append only: a migration that has shipped is never edited, since databases out there
// already hold its result. Each runs in one transaction together with its row in
// vantrel_schema. The tables mean what SQLite's do; identity columns never hand out a
// number twice, so a client's report for an old request id can never hit a new request.
constexpr Migration migrations[] = {
    {1, R"sql(
CREATE TABLE sessions (
    id                  BIGINT  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    streamer_token_hash BYTEA   NOT NULL CHECK (octet_length(streamer_token_hash) = 32),
    streamer_name       TEXT    NOT NULL,
    allow_shutdown      BOOLEAN NOT NULL,
    delay_sec           INTEGER NOT NULL,
    created_at          BIGINT  NOT NULL,
    code_hash           BYTEA            CHECK (octet_length(code_hash) = 32),
    code_nonce          BYTEA   NOT NULL,
    code_issued_at      BIGINT  NOT NULL,
    manager_token_hash  BYTEA            CHECK (octet_length(manager_token_hash) = 32),
    manager_name        TEXT    NOT NULL,
    manager_joined_at   BIGINT  NOT NULL,
    last_seen_at        BIGINT  NOT NULL
);
CREATE UNIQUE INDEX sessions_by_streamer_token ON sessions (streamer_token_hash);
CREATE UNIQUE INDEX sessions_by_manager_token ON sessions (manager_token_hash)
    WHERE manager_token_hash IS NOT NULL;
CREATE UNIQUE INDEX sessions_by_code ON sessions (code_hash) WHERE code_hash IS NOT NULL;

CREATE TABLE requests (
    id            BIGINT  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    session_id    BIGINT  NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
    actor         TEXT    NOT NULL,
    delay_sec     INTEGER NOT NULL,
    state         TEXT    NOT NULL,
    created_at    BIGINT  NOT NULL,
    expires_at    BIGINT  NOT NULL,
    delivered_at  BIGINT  NOT NULL,
    finished_at   BIGINT  NOT NULL,
    cancel_reason TEXT    NOT NULL
);
CREATE INDEX requests_by_session ON requests (session_id, id);

-- Token buckets that every instance shares (the budget of wrong manager codes).
CREATE TABLE attempt_budgets (
    name       TEXT             PRIMARY KEY,
    tokens     DOUBLE PRECISION NOT NULL,
    updated_at BIGINT           NOT NULL
);

-- An HMAC under the code key of the first instance: the others must use the same key.
CREATE TABLE code_key_check (
    id          SMALLINT PRIMARY KEY CHECK (id = 1),
    fingerprint BYTEA    NOT NULL CHECK (octet_length(fingerprint) = 32)
);
)sql"},
    // Spent codes kept a few minutes as hashes; what housekeeping finds stale sessions and
    // old spent codes by, without reading the whole table.
    {2, R"sql(
ALTER TABLE sessions
    ADD COLUMN spent_code_hash BYTEA CHECK (octet_length(spent_code_hash) = 32),
    ADD COLUMN code_spent_at BIGINT NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX sessions_by_spent_code ON sessions (spent_code_hash)
    WHERE spent_code_hash IS NOT NULL;
CREATE INDEX sessions_by_last_poll ON sessions (last_seen_at, created_at);
CREATE INDEX sessions_spent_codes_by_age ON sessions (code_spent_at)
    WHERE spent_code_hash IS NOT NULL;
)sql"},
};
static_assert(std::size(migrations) == PostgresStore::schema_version);

constexpr const char* our_tables[] = {"sessions", "requests", "attempt_budgets", "code_key_check"};

using Deadline = std::chrono::steady_clock::time_point;

// The longest one store call may take, waiting for a pooled connection, connecting and every
// statement included (retries after conflicts too). Store calls run on the HTTP loops' threads:
// a database that stops answering must turn into a 503 within a few seconds, never hold a loop.
// (A setting would fit here: database_timeout, in seconds.)
constexpr auto call_deadline = std::chrono::seconds(4);
// Starting waits longer: another instance may be migrating, and this one waits for its lock.
constexpr auto start_deadline = std::chrono::seconds(30);
// After a call ran out of time, calls fail at once for this long; then one call at a time
// asks again. A dead database so costs each request nothing, not a loop's thread for seconds.
constexpr auto unreachable_pause = std::chrono::seconds(2);
// Ending a transaction left open by a failure.
constexpr auto rollback_deadline = std::chrono::seconds(1);

[[noreturn]] void fail(const std::string& what) { throw StoreError("session store: " + what); }

// Two kinds of failure that the call runner handles before they become StoreError.
struct ConnectionLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Conflict : std::runtime_error {  // serialization failure or deadlock: try again
    using std::runtime_error::runtime_error;
};
// The database did not answer in time: the connection is in an unknown state and is dropped.
struct TimedOut : ConnectionLost {
    using ConnectionLost::ConnectionLost;
};


// ---- libpq plumbing -----------------------------------------------------------------------

// The built-in types' OIDs (fixed in PostgreSQL's catalog).
constexpr Oid bool_oid = 16, bytea_oid = 17, int8_oid = 20, int4_oid = 23,
              text_oid = 25, float8_oid = 701, int8_array_oid = 1016;

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return text;
}

// Waits until the connection's socket is ready for `events` (POLLIN, POLLOUT); false when the
// deadline passes first. A socket error counts as ready: libpq then reports it.
bool wait_socket(PGconn* conn, short events, Deadline deadline) {
    const int fd = PQsocket(conn);
    if (fd < 0) return true;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;
    }
}

std::string seconds_text(std::chrono::steady_clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

// Sends what `sent` queued (PQsend*, on a non-blocking connection) and collects its results by
// the deadline: the last one, or the first error (as PQexec does). Nothing when the sending
// failed; TimedOut at the deadline.
Result finish_exchange(PGconn* conn, bool sent, Deadline deadline, const std::string& what) {
    auto timed_out = [&] {
        return TimedOut(what + ": the database did not answer in time");
    };
    if (!sent) return Result();
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed == 0) break;
        if (flushed < 0) return Result();
        if (!wait_socket(conn, POLLIN | POLLOUT, deadline)) throw timed_out();
        if (!PQconsumeInput(conn)) return Result();
    }
    Result kept;
    for (;;) {
        while (PQisBusy(conn)) {
            if (!wait_socket(conn, POLLIN, deadline)) throw timed_out();
            if (!PQconsumeInput(conn)) return kept ? std::move(kept) : Result();
        }
        Result next(PQgetResult(conn));
        if (!next) break;
        const bool kept_failed = kept && (PQresultStatus(kept.get()) == PGRES_FATAL_ERROR ||
                                          PQresultStatus(kept.get()) == PGRES_BAD_RESPONSE);
        if (!kept_failed) kept = std::move(next);
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return kept;
}

// A fixed command without values (transaction control, the migrations' SQL).
Result exec_text(PGconn* conn, const char* sql, Deadline deadline, const std::string& what) {
    return finish_exchange(conn, PQsendQuery(conn, sql) == 1, deadline, what);
}

// What the server said, without its DETAIL (which may quote stored values) and without
// anything of the connection's settings.
std::string describe(const PGresult* result, PGconn* conn) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string text = primary ? primary : one_line(PQerrorMessage(conn));
    if (state) text += std::string(" (SQLSTATE ") + state + ")";
    return text;
}

void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t get_big_endian(const char* data, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

// Parameters in PostgreSQL's binary forms (arrays in text form), in order.
class Params {
public:
    Params& add(std::int64_t value) { return binary(8, static_cast<std::uint64_t>(value)); }
    Params& add(int value) { return binary(4, static_cast<std::uint32_t>(value)); }
    Params& add(bool value) { return raw(std::string(1, value ? '\1' : '\0'), 1); }
    Params& add(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return binary(8, bits);
    }
    // TEXT and BYTEA alike: the bytes themselves (the server checks text's encoding).
    Params& add(std::string_view bytes) { return raw(std::string(bytes), 1); }
    Params& add(const std::string& bytes) { return add(std::string_view(bytes)); }
    Params& add(const char* text) { return add(std::string_view(text)); }
    Params& add(const Digest& digest) {
        return raw(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()), 1);
    }
    Params& add(const std::optional<Digest>& digest) {
        if (digest) return add(*digest);
        values_.emplace_back();
        null_.push_back(true);
        formats_.push_back(1);
        return *this;
    }
    Params& add_text(std::string text) { return raw(std::move(text), 0); }

    int count() const { return static_cast<int>(values_.size()); }

    // Pointers into this object: valid until it changes.
    struct View {
        std::vector<const char*> values;
        std::vector<int> lengths;
    };
    View view() const {
        View view;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            view.values.push_back(null_[i] ? nullptr : values_[i].data());
            view.lengths.push_back(static_cast<int>(values_[i].size()));
        }
        return view;
    }
    const int* formats() const { return formats_.data(); }

private:
    Params& binary(int bytes, std::uint64_t value) {
        std::string out;
        put_big_endian(out, value, bytes);
        return raw(std::move(out), 1);
    }
    Params& raw(std::string bytes, int format) {
        values_.push_back(std::move(bytes));
        null_.push_back(false);
        formats_.push_back(format);
        return *this;
    }

    std::vector<std::string> values_;
    std::vector<bool> null_;
    std::vector<int> formats_;
};

// One row of a binary result; a column of another type or size than the schema gives it
// is a malformed row, not a guess.
class Row {
public:
    Row(const PGresult* result, int row, std::string_view what) : result_(result), row_(row), what_(what) {}

    bool null(int column) const { return PQgetisnull(result_, row_, column) != 0; }
    std::int64_t int8(int column) const {
        return static_cast<std::int64_t>(get_big_endian(data(column, int8_oid, 8), 8));
    }
    int int4(int column) const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_big_endian(data(column, int4_oid, 4), 4)));
    }
    bool flag(int column) const {
        const char byte = *data(column, bool_oid, 1);
        if (byte != 0 && byte != 1) malformed();
        return byte == 1;
    }
    double float8(int column) const {
        const std::uint64_t bits = get_big_endian(data(column, float8_oid, 8), 8);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::string text(int column) const { return bytes(column, text_oid); }
    std::string bytea(int column) const { return bytes(column, bytea_oid); }
    Digest digest(int column) const {
        Digest digest;
        std::memcpy(digest.data(), data(column, bytea_oid, static_cast<int>(digest.size())), digest.size());
        return digest;
    }
    std::optional<Digest> optional_digest(int column) const {
        if (null(column)) return std::nullopt;
        return digest(column);
    }

private:
    std::string bytes(int column, Oid type) const {
        const char* start = data(column, type, -1);
        return std::string(start, static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }
    const char* data(int column, Oid type, int size) const {
        if (column >= PQnfields(result_) || PQfformat(result_, column) != 1 || PQftype(result_, column) != type ||
            null(column) || (size >= 0 && PQgetlength(result_, row_, column) != size))
            malformed();
        return PQgetvalue(result_, row_, column);
    }
    [[noreturn]] void malformed() const {
        fail(std::string(what_) + ": a stored row does not have the expected form");
    }

    const PGresult* result_;
    int row_;
    std::string_view what_;
};

// ---- statements ---------------------------------------------------------------------------

struct StatementDef {
    const char* name;
    std::string sql;
    std::vector<Oid> types;
};

const std::string session_columns =
    "s.id, s.streamer_token_hash, s.streamer_name, s.allow_shutdown, s.delay_sec, s.created_at, "
    "s.code_hash, s.code_nonce, s.code_issued_at, s.manager_token_hash, s.manager_name, "
    "s.manager_joined_at, s.last_seen_at, s.spent_code_hash, s.code_spent_at";
constexpr int session_column_count = 15;
const std::string request_columns =
    "r.id, r.actor, r.delay_sec, r.state, r.created_at, r.expires_at, r.delivered_at, "
    "r.finished_at, r.cancel_reason";

const char* key_column(SessionKey key) {
    switch (key) {
        case SessionKey::streamer_token: return "streamer_token_hash";
        case SessionKey::manager_token: return "manager_token_hash";
        case SessionKey::manager_code: return "code_hash";
        case SessionKey::spent_code: return "spent_code_hash";
    }
    fail("unknown session key");
}

// Names of the prepared statements that find a session by `key`.
const char* snapshot_statement(SessionKey key) {
    switch (key) {
        case SessionKey::streamer_token: return "snapshot_by_streamer_token";
        case SessionKey::manager_token: return "snapshot_by_manager_token";
        case SessionKey::manager_code: return "snapshot_by_code";
        case SessionKey::spent_code: return "snapshot_by_spent_code";
    }
    fail("unknown session key");
}
const char* lock_statement(SessionKey key) {
    switch (key) {
        case SessionKey::streamer_token: return "lock_by_streamer_token";
        case SessionKey::manager_token: return "lock_by_manager_token";
        case SessionKey::manager_code: return "lock_by_code";
        case SessionKey::spent_code: return "lock_by_spent_code";
    }
    fail("unknown session key");
}

std::vector<StatementDef> statement_defs() {
    const std::vector<Oid> session_types = {bytea_oid, text_oid, bool_oid,  int4_oid, int8_oid,
                                            bytea_oid, bytea_oid, int8_oid, bytea_oid, text_oid,
                                            int8_oid,  int8_oid, bytea_oid, int8_oid};
    const std::vector<Oid> request_types = {text_oid, int4_oid, text_oid, int8_oid, int8_oid,
                                            int8_oid, int8_oid, text_oid, int8_oid};
    std::vector<StatementDef> defs;
    for (SessionKey key : {SessionKey::streamer_token, SessionKey::manager_token, SessionKey::manager_code,
                           SessionKey::spent_code}) {
        const std::string column = key_column(key);
        // Session and newest request in one statement: one snapshot, so never a request
        // newer than the session row it came with.
        defs.push_back({snapshot_statement(key),
                        "SELECT " + session_columns + ", " + request_columns +
                            " FROM sessions s LEFT JOIN LATERAL (SELECT * FROM requests"
                            " WHERE session_id = s.id ORDER BY id DESC LIMIT 1) r ON true"
                            " WHERE s." + column + " = $1",
                        {bytea_oid}});
        // The request is read by a statement of its own once the lock is held: under READ
        // COMMITTED a statement's snapshot predates the wait for the lock, and a join
        // would hand back the request as it was before the change it waited for.
        defs.push_back({lock_statement(key),
                        "SELECT " + session_columns + " FROM sessions s WHERE s." + column + " = $1 FOR UPDATE",
                        {bytea_oid}});
    }
    auto with_types = [](std::vector<Oid> types, std::initializer_list<Oid> more) {
        types.insert(types.end(), more);
        return types;
    };
    defs.push_back({"newest_request",
                    "SELECT " + request_columns +
                        " FROM requests r WHERE r.session_id = $1 ORDER BY r.id DESC LIMIT 1",
                    {int8_oid}});
    defs.push_back({"insert_session",
                    "INSERT INTO sessions (streamer_token_hash, streamer_name, allow_shutdown, delay_sec, "
                    "created_at, code_hash, code_nonce, code_issued_at, manager_token_hash, manager_name, "
                    "manager_joined_at, last_seen_at, spent_code_hash, code_spent_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id",
                    session_types});
    defs.push_back({"update_session",
                    "UPDATE sessions SET streamer_token_hash = $1, streamer_name = $2, allow_shutdown = $3, "
                    "delay_sec = $4, created_at = $5, code_hash = $6, code_nonce = $7, code_issued_at = $8, "
                    "manager_token_hash = $9, manager_name = $10, manager_joined_at = $11, last_seen_at = $12, "
                    "spent_code_hash = $13, code_spent_at = $14 WHERE id = $15",
                    with_types(session_types, {int8_oid})});
    defs.push_back({"insert_request",
                    "INSERT INTO requests (actor, delay_sec, state, created_at, expires_at, delivered_at, "
                    "finished_at, cancel_reason, session_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                    "RETURNING id",
                    request_types});
    defs.push_back({"update_request",
                    "UPDATE requests SET actor = $1, delay_sec = $2, state = $3, created_at = $4, "
                    "expires_at = $5, delivered_at = $6, finished_at = $7, cancel_reason = $8 "
                    "WHERE session_id = $9 AND id = $10",
                    with_types(request_types, {int8_oid})});
    // Rows are locked in id order, so that two instances writing overlapping batches never
    // deadlock on each other.
    defs.push_back({"lock_seen",
                    "SELECT id FROM sessions WHERE id = ANY ($1) ORDER BY id FOR UPDATE", {int8_array_oid}});
    defs.push_back({"record_seen",
                    "UPDATE sessions s SET last_seen_at = v.at FROM (SELECT id, max(at) AS at FROM "
                    "unnest($1::bigint[], $2::bigint[]) AS u (id, at) GROUP BY id) v "
                    "WHERE s.id = v.id AND s.last_seen_at < v.at",
                    {int8_array_oid, int8_array_oid}});
    // For this transaction only.
    defs.push_back({"no_commit_wait", "SELECT set_config('synchronous_commit', 'off', true)", {}});
    defs.push_back({"forget_codes", "UPDATE sessions SET code_hash = NULL WHERE code_hash IS NOT NULL", {}});
    defs.push_back({"ping", "SELECT 1", {}});
    defs.push_back({"count_sessions", "SELECT count(*) FROM sessions", {}});
    // Housekeeping: rows a session's call holds are skipped, not waited for (the next batch
    // finds them). The conditions are ranges of sessions_by_last_poll; requests go with
    // their session (ON DELETE CASCADE).
    defs.push_back({"housekeeping_lock", "SELECT pg_try_advisory_xact_lock($1)", {int8_oid}});
    defs.push_back({"delete_stale",
                    "DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE "
                    "(last_seen_at = 0 AND created_at < $1) OR (last_seen_at > 0 AND last_seen_at < $2) "
                    "LIMIT $3 FOR UPDATE SKIP LOCKED)",
                    {int8_oid, int8_oid, int8_oid}});
    defs.push_back({"forget_spent",
                    "UPDATE sessions SET spent_code_hash = NULL WHERE id IN (SELECT id FROM sessions WHERE "
                    "spent_code_hash IS NOT NULL AND code_spent_at < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
                    {int8_oid, int8_oid}});
    // The database's clock in milliseconds: the one clock every instance sees alike.
    const std::string database_now = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
    // A new row starts full at the caller's time, held within $4 ms of the database's.
    defs.push_back({"ensure_budget",
                    "INSERT INTO attempt_budgets (name, tokens, updated_at) VALUES ($1, $2, least(greatest($3, " +
                        database_now + " - $4), " + database_now + " + $4)) ON CONFLICT (name) DO NOTHING",
                    {text_oid, float8_oid, int8_oid, int8_oid}});
    defs.push_back({"lock_budget",
                    "SELECT tokens, updated_at, " + database_now +
                        " FROM attempt_budgets WHERE name = $1 FOR UPDATE",
                    {text_oid}});
    defs.push_back({"write_budget", "UPDATE attempt_budgets SET tokens = $2, updated_at = $3 WHERE name = $1",
                    {text_oid, float8_oid, int8_oid}});
    defs.push_back({"record_key",
                    "INSERT INTO code_key_check (id, fingerprint) VALUES (1, $1) ON CONFLICT (id) DO NOTHING",
                    {bytea_oid}});
    defs.push_back({"read_key", "SELECT fingerprint FROM code_key_check WHERE id = 1", {}});
    return defs;
}

SessionRecord read_session(const Row& row) {
    SessionRecord s;
    s.id = row.int8(0);
    s.streamer_token_hash = row.digest(1);
    s.streamer_name = row.text(2);
    s.allow_shutdown = row.flag(3);
    s.delay_sec = row.int4(4);
    s.created_at = row.int8(5);
    s.code_hash = row.optional_digest(6);
    s.code_nonce = row.bytea(7);
    s.code_issued_at = row.int8(8);
    s.manager_token_hash = row.optional_digest(9);
    s.manager_name = row.text(10);
    s.manager_joined_at = row.int8(11);
    s.last_seen_at = row.int8(12);
    s.spent_code_hash = row.optional_digest(13);
    s.code_spent_at = row.int8(14);
    return s;
}

// The request whose columns start at `first`; nothing when its id is NULL (no request).
std::optional<RequestRecord> read_request(const Row& row, int first) {
    if (row.null(first)) return std::nullopt;
    RequestRecord r;
    r.id = row.int8(first);
    r.actor = row.text(first + 1);
    r.delay_sec = row.int4(first + 2);
    r.state = state_from_text(row.text(first + 3));
    r.created_at = row.int8(first + 4);
    r.expires_at = row.int8(first + 5);
    r.delivered_at = row.int8(first + 6);
    r.finished_at = row.int8(first + 7);
    r.cancel_reason = reason_from_text(row.text(first + 8));
    return r;
}

void add_session(Params& params, const SessionRecord& s) {
    params.add(s.streamer_token_hash)
        .add(s.streamer_name)
        .add(s.allow_shutdown)
        .add(s.delay_sec)
        .add(s.created_at)
        .add(s.code_hash)
        .add(s.code_nonce)
        .add(s.code_issued_at)
        .add(s.manager_token_hash)
        .add(s.manager_name)
        .add(s.manager_joined_at)
        .add(s.last_seen_at)
        .add(s.spent_code_hash)
        .add(s.code_spent_at);
}

void add_request(Params& params, const RequestRecord& r) {
    params.add(r.actor)
        .add(r.delay_sec)
        .add(to_text(r.state))
        .add(r.created_at)
        .add(r.expires_at)
        .add(r.delivered_at)
        .add(r.finished_at)
        .add(to_text(r.cancel_reason));
}

// ---- the URL ------------------------------------------------------------------------------

struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// Judges the URL before libpq ever sees it for a connection: libpq's own messages about a
// malformed URL quote the part they stumbled on, which may be the password. Returns the
// password it holds (to be cut out of any message), empty when none.
std::string check_url(const std::string& url) {
    if (!url.starts_with("postgresql://") && !url.starts_with("postgres://"))
        fail("the database URL must start with postgresql:// or postgres://");
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, FreeOptions> options(PQconninfoParse(url.c_str(), &error));
    if (error) PQfreemem(error);  // may quote the URL: never shown
    if (!options)
        fail("the database URL is not a valid connection URI (percent-encode characters such as "
             "@ : / ? # in the user name and password)");
    std::string password, host, port;
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        const std::string_view keyword = o->keyword;
        if (keyword == "password") password = o->val;
        if (keyword == "host") host = o->val;
        if (keyword == "port") port = o->val;
    }
    // What a password with a bare @ or / turns into; the parts are not shown.
    if (host.find('@') != std::string::npos)
        fail("the database URL's host holds an '@': percent-encode '@' in the password as %40");
    if (port.find_first_not_of("0123456789,") != std::string::npos)
        fail("the database URL's port is not a number (percent-encode ':' and '/' in the password)");
    return password;
}

std::string without(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "***");
    return text;
}

}  // namespace

// ---- the store ----------------------------------------------------------------------------

struct PostgresStore::Impl {
    struct Slot {
        PGconn* conn = nullptr;
        bool busy = false;
    };

    // One connection held for one call, until `deadline`.
    class Lease {
    public:
        // With `fresh`, a new connection even when the slot holds an open one: what a retry
        // after a lost connection needs, since the others in the pool were opened before the
        // same loss (a server restart ends them all).
        Lease(Impl& impl, Deadline deadline, bool fresh) : impl_(impl), deadline_(deadline) {
            std::unique_lock lock(impl.mutex);
            const bool free_slot = impl.freed.wait_until(lock, deadline, [&] {
                return std::any_of(impl.slots.begin(), impl.slots.end(), [](const Slot& s) { return !s.busy; });
            });
            if (!free_slot)
                fail("all " + std::to_string(impl.slots.size()) + " database connections stayed busy for " +
                     seconds_text(call_deadline));
            // An open connection before an empty slot: connecting costs a round trip or more.
            auto free = [](const Slot& s) { return !s.busy; };
            auto it = std::find_if(impl.slots.begin(), impl.slots.end(),
                                   [](const Slot& s) { return !s.busy && s.conn; });
            if (fresh || it == impl.slots.end()) it = std::find_if(impl.slots.begin(), impl.slots.end(), free);
            slot_ = &*it;
            slot_->busy = true;
            lock.unlock();
            try {
                if (slot_->conn && (fresh || PQstatus(slot_->conn) != CONNECTION_OK)) close();
                reused_ = slot_->conn != nullptr;
                if (!slot_->conn) slot_->conn = impl.connect(false, deadline);
            } catch (...) {
                release();
                throw;
            }
        }
        ~Lease() {
            if (slot_->conn && PQtransactionStatus(slot_->conn) != PQTRANS_IDLE) rollback();
            release();
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        PGconn* conn() const { return slot_->conn; }
        // Whether the connection was open before this call: one that died while idle shows
        // only at its first statement, which may then be tried again on a new one.
        bool reused() const { return reused_; }
        bool progressed() const { return done_ > 0; }

        // Runs a prepared statement; its rows come back in binary form.
        Result run(const char* statement, const Params& params, ExecStatusType expected, const std::string& what) {
            const auto view = params.view();
            const bool sent = PQsendQueryPrepared(conn(), statement, params.count(), view.values.data(),
                                                  view.lengths.data(), params.formats(), 1) == 1;
            return check(finish_exchange(conn(), sent, deadline_, what), expected, what);
        }
        Result run(const char* statement, ExecStatusType expected, const std::string& what) {
            return run(statement, Params(), expected, what);
        }
        // A fixed command without values (transaction control).
        void command(const char* sql, const std::string& what) {
            check(exec_text(conn(), sql, deadline_, what), PGRES_COMMAND_OK, what);
        }

        void begin() { command("BEGIN", "cannot start a transaction"); }
        void commit() { command("COMMIT", "cannot commit"); }

        // Ends a transaction left open by a failure; a connection that cannot is closed.
        void rollback() noexcept {
            if (!slot_->conn) return;
            if (PQstatus(slot_->conn) == CONNECTION_OK && PQtransactionStatus(slot_->conn) == PQTRANS_IDLE) return;
            try {
                const Result result = exec_text(slot_->conn, "ROLLBACK",
                                                std::chrono::steady_clock::now() + rollback_deadline, "rollback");
                if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
                    PQtransactionStatus(slot_->conn) == PQTRANS_IDLE)
                    return;
            } catch (...) {
            }
            close();
        }
        void close() noexcept {
            if (slot_->conn) PQfinish(slot_->conn);
            slot_->conn = nullptr;
        }

    private:
        Result check(Result result, ExecStatusType expected, const std::string& what) {
            if (result && PQresultStatus(result.get()) == expected) {
                ++done_;
                return result;
            }
            if (PQstatus(conn()) != CONNECTION_OK)
                throw ConnectionLost(what + ": the connection to the database was lost (" +
                                     describe(result.get(), conn()) + ")");
            const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            if (state && (std::string_view(state) == "40001" || std::string_view(state) == "40P01"))
                throw Conflict(what);
            fail(what + ": " + describe(result.get(), conn()));
        }
        void release() noexcept {
            {
                std::lock_guard lock(impl_.mutex);
                slot_->busy = false;
            }
            impl_.freed.notify_one();
        }

        Impl& impl_;
        Deadline deadline_;
        Slot* slot_ = nullptr;
        bool reused_ = false;
        int done_ = 0;
    };

    explicit Impl(PostgresOptions options)
        : url(std::move(options.url)), password(check_url(url)) {
        if (options.connections < 1 || options.connections > 1000) fail("the pool needs 1 to 1000 connections");
        slots.resize(static_cast<std::size_t>(options.connections));
        // The first connection is opened now, and migrates: a wrong URL, a refused login or
        // a database this build cannot use stops the start rather than the first request.
        try {
            slots.front().conn = connect(true, std::chrono::steady_clock::now() + start_deadline);
        } catch (const ConnectionLost& lost) {
            fail(lost.what());
        }
    }

    ~Impl() {
        for (Slot& slot : slots)
            if (slot.conn) PQfinish(slot.conn);
    }

    // Connects without blocking past the deadline; the connection is left non-blocking, so
    // that every statement on it is bounded too.
    PGconn* connect(bool migrating, Deadline deadline) {
        // Defaults first: what the URL says wins (libpq keeps the last value of a keyword).
        // Keepalives find a peer gone while the connection is idle; tcp_user_timeout one that
        // stops acknowledging what was sent (both over TCP only). Our own deadline bounds the rest.
        const char* keywords[] = {"connect_timeout", "client_encoding", "application_name", "keepalives",
                                  "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                  "dbname", nullptr};
        const char* values[] = {"5", "UTF8", "vantrel-session-service", "1", "30", "5", "3", "5000",
                                url.c_str(), nullptr};
        PGconn* conn = PQconnectStartParams(keywords, values, 1);
        if (!conn) fail("cannot connect to the database: out of memory");
        try {
            const std::string what = "cannot connect to the database";
            for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;) {
                if (PQstatus(conn) == CONNECTION_BAD || state == PGRES_POLLING_FAILED)
                    fail(what + ": " + without(one_line(PQerrorMessage(conn)), password));
                if (!wait_socket(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
                    throw TimedOut(what + ": the database did not answer in time");
                state = PQconnectPoll(conn);
            }
            if (PQstatus(conn) != CONNECTION_OK)
                fail(what + ": " + without(one_line(PQerrorMessage(conn)), password));
            if (PQsetnonblocking(conn, 1) != 0) fail(what + ": cannot make the connection non-blocking");
            set_up(conn, migrating, deadline);
        } catch (...) {
            PQfinish(conn);
            throw;
        }
        return conn;
    }

    // Runs a fixed statement; its first value as text, nothing for no row.
    static std::optional<std::string> query(PGconn* conn, const char* sql, const std::string& what,
                                            Deadline deadline, const Params& params = Params()) {
        const auto view = params.view();
        const bool sent = PQsendQueryParams(conn, sql, params.count(), nullptr, view.values.data(),
                                            view.lengths.data(), params.formats(), 0) == 1;
        const Result result = finish_exchange(conn, sent, deadline, what);
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(what + ": " + describe(result.get(), conn));
        if (status == PGRES_COMMAND_OK || PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0))
            return std::nullopt;
        return std::string(PQgetvalue(result.get(), 0, 0));
    }

    void set_up(PGconn* conn, bool migrating, Deadline deadline) {
        if (PQserverVersion(conn) < 120000) fail("the database server is older than PostgreSQL 12");
        const char* encoding = PQparameterStatus(conn, "server_encoding");
        if (!encoding || std::string_view(encoding) != "UTF8")
            fail(std::string("the database's encoding is ") + (encoding ? encoding : "unknown") +
                 ", not UTF8 (create it with ENCODING 'UTF8')");
        const char* client = PQparameterStatus(conn, "client_encoding");
        if (!client || std::string_view(client) != "UTF8") fail("the connection's client_encoding is not UTF8");
        // Bounds for a stuck peer: a statement waits at most 10 s (for a session's lock
        // too), and a transaction left idle by a frozen instance loses its locks after 30 s.
        query(conn, "SET statement_timeout = '10s'", "cannot set the statement timeout", deadline);
        query(conn, "SET idle_in_transaction_session_timeout = '30s'", "cannot set the idle transaction timeout",
              deadline);
        if (migrating) migrate(conn, deadline);
        for (const StatementDef& def : statement_defs()) {
            const std::string what = std::string("cannot prepare a statement (") + def.name + ")";
            const bool sent = PQsendPrepare(conn, def.name, def.sql.c_str(), static_cast<int>(def.types.size()),
                                            def.types.data()) == 1;
            const Result result = finish_exchange(conn, sent, deadline, what);
            if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK)
                fail(what + ": " + describe(result.get(), conn) +
                     (migrating ? "" : "; was the schema changed behind the service's back?"));
        }
    }

    // The schema version, 0 for a database without our tables; refuses a database that
    // holds tables of our names but no version, or a newer schema.
    static int schema_version_of(PGconn* conn, Deadline deadline) {
        if (!query(conn, "SELECT to_regclass('vantrel_schema')::text", "cannot read the schema version", deadline)) {
            for (const char* table : our_tables)
                if (query(conn, "SELECT to_regclass($1)::text", "cannot look for tables", deadline,
                          Params().add_text(table)))
                    fail(std::string("the database holds a table named ") + table +
                         " but no schema version: it is not a session database");
            return 0;
        }
        const auto text = query(conn, "SELECT coalesce(max(version), 0) FROM vantrel_schema",
                                "cannot read the schema version", deadline);
        const int version = text ? std::atoi(text->c_str()) : 0;
        if (version > PostgresStore::schema_version)
            fail("the database has schema version " + std::to_string(version) + ", newer than this build knows (" +
                 std::to_string(PostgresStore::schema_version) + "); refusing to use it");
        return version;
    }

    static void migrate(PGconn* conn, Deadline deadline) {
        for (const Migration& migration : migrations) {
            const std::string what = "schema migration " + std::to_string(migration.version) + " failed";
            try {
                // READ COMMITTED whatever the database's default: the version is read after the
                // lock below is granted, and must show what the instance that held it committed
                // (a REPEATABLE READ snapshot would predate that, and migrate a second time).
                query(conn, "BEGIN ISOLATION LEVEL READ COMMITTED", what, deadline);
                // Held until COMMIT: an instance starting alongside waits here, then finds
                // the migration done.
                query(conn, "SELECT pg_advisory_xact_lock($1)", what, deadline,
                      Params().add_text(std::to_string(migration_lock)));
                const int version = schema_version_of(conn, deadline);
                if (version >= migration.version) {
                    query(conn, "COMMIT", what, deadline);
                    continue;
                }
                if (version == 0)
                    query(conn,
                          "CREATE TABLE vantrel_schema (version INTEGER PRIMARY KEY, "
                          "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())",
                          what, deadline);
                const Result result = exec_text(conn, migration.sql, deadline, what);
                if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK)
                    fail(what + ": " + describe(result.get(), conn));
                query(conn, "INSERT INTO vantrel_schema (version) VALUES ($1)", what, deadline,
                      Params().add_text(std::to_string(migration.version)));
                query(conn, "COMMIT", what, deadline);
            } catch (...) {
                try {
                    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE)
                        exec_text(conn, "ROLLBACK", std::chrono::steady_clock::now() + rollback_deadline, what);
                } catch (...) {
                }
                throw;
            }
        }
    }

    // While the database is taken for unreachable (a call ran out of time), calls fail at
    // once; after the pause one call at a time asks again, and its success ends it.
    class Reachability {
    public:
        explicit Reachability(Impl& impl) : impl_(impl) {
            std::lock_guard lock(impl.mutex);
            if (!impl.unreachable) return;
            if (impl.probing || std::chrono::steady_clock::now() < impl.ask_again_at)
                fail("the database did not answer in time a moment ago (asking again shortly)");
            impl.probing = probe_ = true;
        }
        ~Reachability() {
            if (!probe_) return;
            std::lock_guard lock(impl_.mutex);
            impl_.probing = false;
        }
        // The database answered (even with an error of its own).
        void answered() {
            std::lock_guard lock(impl_.mutex);
            impl_.unreachable = false;
        }
        void timed_out() {
            std::lock_guard lock(impl_.mutex);
            impl_.unreachable = true;
            impl_.ask_again_at = std::chrono::steady_clock::now() + unreachable_pause;
        }

    private:
        Impl& impl_;
        bool probe_ = false;
    };

    // Runs `body` on a leased connection, all of it by one deadline: again after a
    // serialization failure or deadlock, and once more on a new connection when a pooled one
    // turns out to have died before the call did anything. `change` may so run more than once.
    template <class Body>
    auto run(Body&& body) -> decltype(body(std::declval<Lease&>())) {
        if (in_change == this) throw std::logic_error("session store called from inside a change");
        Reachability reachability(*this);
        const auto deadline = std::chrono::steady_clock::now() + call_deadline;
        bool reconnect = false;
        for (int attempt = 0;; ++attempt) {
            try {
                Lease lease(*this, deadline, reconnect);
                try {
                    if constexpr (std::is_void_v<decltype(body(lease))>) {
                        body(lease);
                        reachability.answered();
                        return;
                    } else {
                        auto result = body(lease);
                        reachability.answered();
                        return result;
                    }
                } catch (const Conflict& conflict) {
                    lease.rollback();
                    if (std::chrono::steady_clock::now() >= deadline)
                        fail(std::string(conflict.what()) + ": kept conflicting with concurrent changes");
                } catch (const TimedOut&) {
                    lease.close();
                    throw;
                } catch (const ConnectionLost& lost) {
                    // Dropped: a connection that failed is never handed out again.
                    lease.close();
                    if (!lease.reused() || lease.progressed() || reconnect) fail(lost.what());
                    reconnect = true;
                    continue;
                } catch (const StoreError&) {
                    lease.rollback();
                    reachability.answered();
                    throw;
                } catch (...) {
                    lease.rollback();
                    throw;
                }
            } catch (const TimedOut& late) {
                reachability.timed_out();
                fail(std::string(late.what()) + " (" + seconds_text(call_deadline) + ")");
            }
            // Spread the retries, so that the same transactions do not meet again at once.
            thread_local std::minstd_rand random(std::random_device{}());
            const int ceiling = 1 << std::min(attempt + 1, 6);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % ceiling));
        }
    }

    // Calls `change`, marking this thread as inside it.
    bool call(const std::function<bool(SessionRecord&)>& change, SessionRecord& session) {
        struct Mark {
            explicit Mark(const Impl* impl) { in_change = impl; }
            ~Mark() { in_change = nullptr; }
        } mark(this);
        return change(session);
    }

    std::int64_t insert_request(Lease& lease, std::int64_t session_id, const RequestRecord& request) {
        Params params;
        add_request(params, request);
        params.add(session_id);
        const Result result = lease.run("insert_request", params, PGRES_TUPLES_OK, "cannot store a request");
        return Row(result.get(), 0, "cannot store a request").int8(0);
    }

    static thread_local const Impl* in_change;

    std::string url;
    std::string password;  // cut out of libpq's messages
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<Slot> slots;
    // Under mutex: whether the last call ran out of time, and when to ask again.
    bool unreachable = false;
    bool probing = false;
    std::chrono::steady_clock::time_point ask_again_at{};
};

thread_local const PostgresStore::Impl* PostgresStore::Impl::in_change = nullptr;

PostgresStore::PostgresStore(PostgresOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

PostgresStore::~PostgresStore() = default;

void PostgresStore::insert(SessionRecord& session) {
    const auto [session_id, request_id] = impl_->run([&](Impl::Lease& lease) {
        lease.begin();
        Params params;
        add_session(params, session);
        const Result result = lease.run("insert_session", params, PGRES_TUPLES_OK, "cannot store a session");
        const std::int64_t id = Row(result.get(), 0, "cannot store a session").int8(0);
        const std::int64_t request = session.request ? impl_->insert_request(lease, id, *session.request) : 0;
        lease.commit();
        return std::pair{id, request};
    });
    // Only once it is committed does the record learn its ids.
    session.id = session_id;
    if (session.request) session.request->id = request_id;
}

bool PostgresStore::update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                           const std::function<void(const SessionRecord&)>& written) {
    std::optional<SessionRecord> committed;
    const bool found = impl_->run([&](Impl::Lease& lease) {
        committed.reset();
        // First a look without a lock: a status poll usually changes nothing, and then must
        // neither wait for the session's lock nor write.
        {
            const Result result =
                lease.run(snapshot_statement(key), Params().add(hash), PGRES_TUPLES_OK, "cannot read a session");
            if (PQntuples(result.get()) == 0) return false;
            const Row row(result.get(), 0, "cannot read a session");
            SessionRecord seen = read_session(row);
            seen.request = read_request(row, session_column_count);
            if (!impl_->call(change, seen)) return true;
        }
        // It wants to write: again from what is stored once the session's lock is held, so
        // that changes of one session on every instance follow each other.
        lease.begin();
        std::optional<SessionRecord> session;
        {
            const Result result =
                lease.run(lock_statement(key), Params().add(hash), PGRES_TUPLES_OK, "cannot lock a session");
            if (PQntuples(result.get()) == 0) {
                lease.commit();
                return false;  // its secret changed in between: it is no longer found by it
            }
            session = read_session(Row(result.get(), 0, "cannot lock a session"));
        }
        {
            const Result result = lease.run("newest_request", Params().add(session->id), PGRES_TUPLES_OK,
                                            "cannot read a session's request");
            if (PQntuples(result.get()) > 0)
                session->request = read_request(Row(result.get(), 0, "cannot read a session's request"), 0);
        }
        // The row is written under the id it was read with, whatever `change` does to the field.
        const std::int64_t session_id = session->id;
        if (!impl_->call(change, *session)) {
            lease.commit();
            return true;
        }
        {
            Params params;
            add_session(params, *session);
            params.add(session_id);
            const Result result = lease.run("update_session", params, PGRES_COMMAND_OK, "cannot write a session");
            if (std::string_view(PQcmdTuples(result.get())) != "1") fail("the session to write is no longer stored");
        }
        // A request dropped from the record stays stored: only housekeeping deletes one.
        if (RequestRecord* request = session->request ? &*session->request : nullptr) {
            if (request->id == 0) {
                request->id = impl_->insert_request(lease, session_id, *request);
            } else {
                Params params;
                add_request(params, *request);
                params.add(session_id).add(request->id);
                const Result result = lease.run("update_request", params, PGRES_COMMAND_OK, "cannot write a request");
                if (std::string_view(PQcmdTuples(result.get())) != "1")
                    fail("the request to write is not stored with its session");
            }
        }
        lease.commit();
        if (written) committed = std::move(session);
        return true;
    });
    if (committed) written(*committed);
    return found;
}

void PostgresStore::record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) {
    // Presence is a hint written every few seconds for every session that polled. One
    // transaction over all of them held a pooled connection and thousands of row locks for
    // as long as it took, and the polls behind it waited; small batches in row order each hold
    // little for a short while. Their commits do not wait for the WAL to reach the disk: one
    // lost to a crash only makes a client look offline until its next poll.
    std::vector<std::pair<std::int64_t, Millis>> sorted(seen);
    std::sort(sorted.begin(), sorted.end());
    constexpr std::size_t kBatch = 256;
    for (std::size_t first = 0; first < sorted.size(); first += kBatch) {
        std::string ids = "{", times = "{";
        for (std::size_t i = first; i < std::min(sorted.size(), first + kBatch); ++i) {
            if (i > first) {
                ids += ',';
                times += ',';
            }
            ids += std::to_string(sorted[i].first);
            times += std::to_string(sorted[i].second);
        }
        ids += '}';
        times += '}';
        impl_->run([&](Impl::Lease& lease) {
            lease.begin();
            lease.run("no_commit_wait", PGRES_TUPLES_OK, "cannot record a status poll");
            lease.run("lock_seen", Params().add_text(ids), PGRES_TUPLES_OK, "cannot record a status poll");
            lease.run("record_seen", Params().add_text(ids).add_text(times), PGRES_COMMAND_OK,
                      "cannot record a status poll");
            lease.commit();
        });
    }
}

int PostgresStore::forget_open_codes() {
    return impl_->run([&](Impl::Lease& lease) {
        lease.begin();
        const Result result = lease.run("forget_codes", PGRES_COMMAND_OK, "cannot forget the open codes");
        const int forgotten = std::atoi(PQcmdTuples(result.get()));
        lease.commit();
        return forgotten;
    });
}

std::optional<std::int64_t> PostgresStore::count_sessions() {
    return impl_->run([&](Impl::Lease& lease) -> std::optional<std::int64_t> {
        const Result result = lease.run("count_sessions", PGRES_TUPLES_OK, "cannot count the sessions");
        return Row(result.get(), 0, "cannot count the sessions").int8(0);
    });
}

bool PostgresStore::healthy() {
    try {
        return impl_->run([&](Impl::Lease& lease) {
            const Result result = lease.run("ping", PGRES_TUPLES_OK, "the database does not answer");
            return PQntuples(result.get()) == 1;
        });
    } catch (const std::exception&) {
        return false;
    }
}

int PostgresStore::delete_stale(const Staleness& stale, int limit) {
    return impl_->run([&](Impl::Lease& lease) {
        lease.begin();
        const Result locked = lease.run("housekeeping_lock", Params().add(housekeeping_lock), PGRES_TUPLES_OK,
                                        "cannot take the housekeeping lock");
        if (!Row(locked.get(), 0, "cannot take the housekeeping lock").flag(0)) {
            lease.commit();
            return 0;  // another instance is at it
        }
        const Result deleted = lease.run(
            "delete_stale",
            Params().add(std::int64_t{stale.unpolled_before}).add(std::int64_t{stale.idle_before}).add(std::int64_t{limit}),
            PGRES_COMMAND_OK, "cannot delete stale sessions");
        lease.run("forget_spent", Params().add(std::int64_t{stale.spent_before}).add(std::int64_t{limit}),
                  PGRES_COMMAND_OK, "cannot forget old spent codes");
        lease.commit();
        return std::atoi(PQcmdTuples(deleted.get()));
    });
}

PostgresStore::KeyCheck PostgresStore::adopt_code_key(const Digest& fingerprint) {
    return impl_->run([&](Impl::Lease& lease) {
        KeyCheck check;
        lease.begin();
        const Result recorded = lease.run("record_key", Params().add(fingerprint), PGRES_COMMAND_OK,
                                          "cannot record the code key's fingerprint");
        if (std::string_view(PQcmdTuples(recorded.get())) == "1") {
            check.outcome = KeyCheck::adopted;
            const Result forgotten = lease.run("forget_codes", PGRES_COMMAND_OK, "cannot forget the open codes");
            check.forgotten = std::atoi(PQcmdTuples(forgotten.get()));
        } else {
            const Result stored = lease.run("read_key", PGRES_TUPLES_OK, "cannot read the code key's fingerprint");
            if (PQntuples(stored.get()) != 1) fail("the code key's fingerprint vanished");
            const Digest theirs = Row(stored.get(), 0, "cannot read the code key's fingerprint").digest(0);
            check.outcome = same_digest(theirs, fingerprint) ? KeyCheck::same : KeyCheck::different;
        }
        lease.commit();
        return check;
    });
}

namespace {

// How far an instance's clock may stray from the database's and still count as it is: the
// bucket's arithmetic runs on the callers' clocks (the clock seam), held within this much of
// the database's. One instance whose clock runs a day ahead so moves the row's time at most
// this far, and the others wait at most this long for their next token.
constexpr Millis clock_tolerance = 60'000;

// The arithmetic of RateLimiter's buckets, on a row.
class PostgresBucket final : public SharedBucket {
public:
    // Hands the row's tokens, its time and the database's time to an edit, under the row's lock.
    using WithRow = std::function<void(const std::function<void(double&, Millis&, Millis)>&, Millis)>;

    PostgresBucket(WithRow with_row, double capacity, double per_hour)
        : with_row_(std::move(with_row)), capacity_(capacity), per_hour_(per_hour) {}

    int take(Millis now) override {
        int wait = 0;
        with_row_([&](double& tokens, Millis& updated, Millis database_now) {
            refill(tokens, updated, now, database_now);
            if (tokens >= 1) {
                tokens -= 1;
                wait = 0;
            } else if (per_hour_ <= 0) {
                wait = 3600;
            } else {
                wait = std::max(1, static_cast<int>(std::ceil((1 - tokens) * 3600.0 / per_hour_)));
            }
        }, now);
        return wait;
    }

    void refund(Millis now) override {
        with_row_([&](double& tokens, Millis& updated, Millis database_now) {
            refill(tokens, updated, now, database_now);
            tokens = std::min(capacity_, tokens + 1);
        }, now);
    }

private:
    void refill(double& tokens, Millis& updated, Millis now, Millis database_now) const {
        const Millis at = std::clamp(now, database_now - clock_tolerance, database_now + clock_tolerance);
        // A time further ahead than any caller may count was written by a clock gone wrong
        // (or by hand): it would hold the bucket empty until real time caught up.
        if (updated > database_now + clock_tolerance) updated = database_now;
        if (at > updated) {
            const double gained = static_cast<double>(at - updated) * per_hour_ / 3'600'000.0;
            tokens = std::min(capacity_, tokens + gained);
            updated = at;
        }
    }

    WithRow with_row_;
    double capacity_;
    double per_hour_;
};

}  // namespace

std::unique_ptr<SharedBucket> PostgresStore::bucket(const std::string& name, double capacity, double per_hour) {
    Impl& impl = *impl_;
    // Reads and writes the bucket's row under its lock, creating it full when it is missing
    // (first use, or deleted by hand since).
    auto with_row = [&impl, name, capacity](const std::function<void(double&, Millis&, Millis)>& edit, Millis now) {
        impl.run([&](Impl::Lease& lease) {
            const std::string what = "cannot use the attempt budget";
            lease.begin();
            Result result = lease.run("lock_budget", Params().add(name), PGRES_TUPLES_OK, what);
            if (PQntuples(result.get()) == 0) {
                lease.run("ensure_budget", Params().add(name).add(capacity).add(now).add(clock_tolerance),
                          PGRES_COMMAND_OK, what);
                result = lease.run("lock_budget", Params().add(name), PGRES_TUPLES_OK, what);
            }
            if (PQntuples(result.get()) != 1) fail(what + ": its row is missing");
            const Row row(result.get(), 0, what);
            double tokens = row.float8(0);
            Millis updated = row.int8(1);
            const Millis database_now = row.int8(2);
            if (!std::isfinite(tokens)) fail(what + ": a stored row does not have the expected form");
            edit(tokens, updated, database_now);
            lease.run("write_budget", Params().add(name).add(tokens).add(updated), PGRES_COMMAND_OK, what);
            lease.commit();
        });
    };
    return std::make_unique<PostgresBucket>(std::move(with_row), capacity, per_hour);
}

}  // namespace vantrel::service
