// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantrel::service {

// A failure of the database itself (unreachable, full, corrupt). The caller answers 503 and
// changes nothing; the message never holds a secret.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which secret a session is found by.
enum class SessionKey { streamer_token, manager_token, manager_code, spent_code };

// What housekeeping deletes, by the wall clock: a session whose client last polled before
// `idle_before`, one created before `unpolled_before` and never polled, and the hash of a code
// spent before `spent_before`.
struct Staleness {
    Millis idle_before = 0;
    Millis unpolled_before = 0;
    Millis spent_before = 0;
};

// Where sessions live. Every call is one transaction; a session changed by one call is
// never seen half-changed by another, on any instance.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // Stores a new session with its request (if any) and sets their ids.
    virtual void insert(SessionRecord& session) = 0;

    // Finds the session by the hash of one of its secrets and hands it to `change`, serialised
    // against every other change of that session. When `change` returns true the record is
    // written back: the session row, and its request (inserted when its id is 0, which
    // then gets one). `change` may run more than once (a store may retry after a conflict),
    // so it keeps its effects inside the record and what it captures by reference.
    // Returns false, without calling `change`, when no session has that hash.
    //
    // When `written` is given, it sees the record as committed (a new request with its id)
    // once the write is done: the same transaction's result, so that no other change of the
    // session can come in between, as it could before a second read.
    virtual bool update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                        const std::function<void(const SessionRecord&)>& written) = 0;
    bool update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change) {
        return update(key, hash, change, {});
    }

    // The newest status poll of each session seen since the last call: (session id, time).
    // A time older than the stored one changes nothing.
    virtual void record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) = 0;

    // Drops the hash of every open manager code, so that each session's next status poll
    // issues a new one: what a new code key needs, since no old hash matches under it.
    // Returns how many were open.
    virtual int forget_open_codes() = 0;

    // Whether no other process can change what this one stores, so that what it read stays
    // true until it writes again itself.
    virtual bool sole_writer() const { return false; }

    // Whether the database answers (GET /healthz).
    virtual bool healthy() = 0;

    // One batch of housekeeping, in its own short transaction: deletes at most `limit` stale
    // sessions with their requests, and forgets at most `limit` old spent-code hashes. Returns
    // how many sessions it deleted; fewer than `limit` means nothing more was due. On a
    // database that several instances share, a batch that another instance is running
    // already does nothing and returns 0. A store that keeps nothing for long does nothing.
    virtual int delete_stale(const Staleness& /*stale*/, int /*limit*/) { return 0; }

    // Gives the space freed by deletions back to the file system where the store can.
    virtual void reclaim_space() {}

    // How many sessions are stored, for the metrics; nullopt where the store cannot tell.
    virtual std::optional<std::int64_t> count_sessions() { return std::nullopt; }
};

}  // namespace vantrel::service
