// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_store.h"

#include <memory>
#include <string>

namespace vantrel::service {

// Sessions in one SQLite file, <data_dir>/sessions.db, written by this process alone: a
// lock file held for the store's lifetime keeps a second service off the same directory.
// Every commit reaches the disk before the call returns (WAL, synchronous=FULL), so
// nothing answered with success is lost to a killed process or a power cut.
//
// Calls are serialised on one connection. `change` runs while the store is held, so it must
// not call back into the store (that throws std::logic_error).
struct SqliteOptions {
    // A file whose presence says this data folder had a database (the code key): a
    // sessions.db missing, empty or without tables beside it is then refused as lost, unless
    // `accept_new_database`. Empty: no such check.
    std::string evidence_file;
    bool accept_new_database = false;
};

class SqliteStore final : public SessionStore {
public:
    // The newest schema this build knows; a database with a newer one is refused.
    static constexpr int schema_version = 2;

    // Opens <data_dir>/sessions.db (file mode 0600), creating data_dir (0700) and the file
    // when absent, and brings the schema up to date (freed pages are given back from then
    // on: an older file is rewritten once by VACUUM). Throws StoreError when the directory
    // is held by another process, the file is not a session database or is newer than this
    // build, it was lost (see SqliteOptions), or SQLite cannot open it.
    explicit SqliteStore(const std::string& data_dir, const SqliteOptions& options = {});
    ~SqliteStore() override;

    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    void insert(SessionRecord& session) override;
    using SessionStore::update;
    bool update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                const std::function<void(const SessionRecord&)>& written) override;
    void record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) override;
    int forget_open_codes() override;
    bool sole_writer() const override { return true; }  // the data folder's lock
    bool healthy() override;
    std::optional<std::int64_t> count_sessions() override;
    int delete_stale(const Staleness& stale, int limit) override;
    // An incremental vacuum, then a checkpoint that truncates the log.
    void reclaim_space() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::service
