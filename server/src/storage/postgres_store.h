// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_store.h"
#include "core/shared_bucket.h"

#include <memory>
#include <string>

namespace vantrel::service {

struct PostgresOptions {
    // postgresql://user:password@host:port/dbname?... (libpq's URI form). Never printed or
    // put in an error: it may hold the password.
    std::string url;
    // The pool: how many connections, each used by one thread at a time.
    int connections = 4;
};

// Sessions in a PostgreSQL database that several service instances share. Every call is
// one transaction; a change of a session holds that session's row lock (SELECT ... FOR
// UPDATE), so changes of one session serialise across instances, while a call that
// changes nothing (a status poll, usually) reads without a lock and writes nothing.
//
// Every call ends within a few seconds whatever the database does (the wait for a pooled
// connection, connecting and each statement are bounded); after a call ran out of time, calls
// fail at once for a moment rather than each wait again.
//
// Connections are opened when first needed and again after one breaks. Failures are
// StoreError with a message naming the step; it never holds the URL, the password or a
// stored value. `change` must not call back into the store (that throws std::logic_error).
class PostgresStore final : public SessionStore {
public:
    // The newest schema this build knows; a database with a newer one is refused.
    static constexpr int schema_version = 2;

    // Connects, checks the server, and brings the schema up to date: numbered migrations,
    // each in one transaction with its entry in the version table, under an advisory lock
    // so that instances starting together migrate once. Throws StoreError when the URL is
    // malformed, the login fails, the database is not a session database or has a newer
    // schema, or its encoding is not UTF8.
    explicit PostgresStore(PostgresOptions options);
    ~PostgresStore() override;

    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    void insert(SessionRecord& session) override;
    using SessionStore::update;
    bool update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                const std::function<void(const SessionRecord&)>& written) override;
    void record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) override;
    int forget_open_codes() override;
    bool healthy() override;
    std::optional<std::int64_t> count_sessions() override;
    // One instance at a time (a transaction-level advisory lock; the others return 0 at
    // once), and rows another call holds are skipped (FOR UPDATE SKIP LOCKED). PostgreSQL's
    // autovacuum reuses the space.
    int delete_stale(const Staleness& stale, int limit) override;

    // A token bucket in the database under `name`, shared by every store on it. The store
    // must outlive it.
    std::unique_ptr<SharedBucket> bucket(const std::string& name, double capacity, double per_hour);

    // Every instance on one database must hash manager codes under the same key. The first
    // one records a fingerprint of its key (an HMAC under it, which tells nothing of the key)
    // and then `forgotten` open codes, hashed under no key it knows, are dropped as
    // forget_open_codes() does; later ones compare theirs with it.
    struct KeyCheck {
        enum { same, adopted, different } outcome = same;
        int forgotten = 0;
    };
    KeyCheck adopt_code_key(const Digest& fingerprint);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::service
