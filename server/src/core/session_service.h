// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/clock.h"
#include "core/presence.h"
#include "core/secrets.h"
#include "core/session_store.h"
#include "core/status_cache.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::service {

struct ServiceSettings {
    Millis request_expiry = 60'000;    // a request not executed by then is never reported again
    Millis consume_grace = 60'000;     // a request read just before expiry may still be reported executed
    Millis code_lifetime = 1'800'000;  // an unused manager code is replaced after this
    Millis online_window = 10'000;     // the client counts as online this long after a poll
    Millis spent_code_window = 600'000;  // a spent code is answered "already used" this long
    // Poll times written to the store per flush, the longest unwritten first; 0: all. A store
    // other instances read needs all (they tell "online" from it); for one that only this
    // process reads, the times are for a restart and housekeeping, and a crowd written in turns
    // costs the event loops no burst.
    std::size_t presence_per_flush = 0;
};

// A refusal: the HTTP status and the Korean sentence the person sees.
struct Problem {
    int status = 400;
    std::string detail;
};

template <class T>
using Outcome = std::variant<T, Problem>;

struct Created {
    std::string streamer_token;
    std::string manager_code;
    bool allow_shutdown = false;
    int delay_sec = 0;
};

struct StreamerStatus {
    std::optional<std::string> manager_code;  // none while a manager holds the code
    bool manager_connected = false;
    std::string manager_name;
    bool allow_shutdown = false;
    int delay_sec = 0;
    std::optional<RequestRecord> pending;  // the request for the client to carry out
};

// A request as the manager follows it.
struct RequestView {
    std::int64_t id = 0;
    std::string state;  // sent, delivered, executed, expired, cancelled
    int delay_sec = 0;
    Millis requested_at = 0;
    Millis executed_at = 0;  // executed only
    Millis shutdown_at = 0;  // executed only
    std::string detail;
};

struct ManagerView {
    std::string streamer_name;
    std::string manager_name;
    bool client_online = false;
    bool allow_shutdown = false;
    int delay_sec = 0;
    Millis server_time = 0;
    std::optional<RequestView> request;
};

struct Joined {
    std::string manager_token;
    ManagerView view;
};

struct Done {};

// Writes the status poll's answer from the status; the same writer on every call.
using StatusWriter = std::function<std::string(const StreamerStatus&)>;

// The rules of a session, in one place: what the streamer's client and the manager may do,
// and what becomes of a shutdown request. Every operation is one store transaction.
//
//   created ─► code open ─► manager joined (code spent) ─► left / removed by a new code
//                                 │
//                                 └─► request sent ─► delivered (a status answer carried it)
//                                          │                 └─► executed (consume)
//                                          ├─► expired (not executed in time: never reported again)
//                                          └─► cancelled (allow turned off, or the manager removed)
class SessionService {
public:
    // `code_key` keys the hashes by which the store finds a manager code.
    SessionService(SessionStore& store, Clock clock, ServiceSettings settings, const CodeKey& code_key);

    // Streamer side.
    Outcome<Created> create(std::string_view streamer_name, long long delay_sec);
    Outcome<std::string> refresh_code(std::string_view streamer_token);
    Outcome<bool> toggle(std::string_view streamer_token, bool allow);
    Outcome<int> set_delay(std::string_view streamer_token, long long delay_sec);
    Outcome<StreamerStatus> status(std::string_view streamer_token);
    // The same poll, answered as `write` makes the answer. While this process is the store's
    // only writer, the answer is made once per change of the session and served from memory
    // until the next change (by any call) or the time one falls due; otherwise it is read
    // from the store each time.
    Outcome<std::shared_ptr<const std::string>> status_answer(std::string_view streamer_token,
                                                              const StatusWriter& write);
    // Forgets every kept answer: for after the store deleted sessions on its own (housekeeping).
    void forget_kept_answers() { kept_.clear(); }
    Outcome<std::int64_t> consume(std::string_view streamer_token, std::int64_t request_id);

    // Manager side. A join refused for its code answers 403; the caller counts those. A code
    // that was right but is spent (by this manager a moment ago, or by whoever won a join
    // with it at the same time) answers 409, which is not a guess.
    Outcome<Joined> join(std::string_view typed_code, std::string_view manager_name);
    Outcome<ManagerView> view(std::string_view manager_token);
    Outcome<RequestView> request_shutdown(std::string_view manager_token);
    Outcome<Done> leave(std::string_view manager_token);

    // Writes the presence seen since the last call to the store; a batch the store refuses
    // (StoreError, thrown on) is kept for the next call.
    void flush_presence();
    const Presence& presence() const { return presence_; }

    const ServiceSettings& settings() const { return settings_; }

private:
    // Applies `change` to the session found by `key`; a Problem when there is none.
    template <class T, class Change>
    Outcome<T> with_session(SessionKey key, std::string_view secret, Problem unknown, Change change);

    // Every change of a session goes through here, so that its kept answer is forgotten
    // while the store still holds the change: the next poll reads it.
    bool change_session(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                        const std::function<void(const SessionRecord&)>& written = {});
    // What a status poll sees and does to the session; true when it changed the session.
    bool poll(SessionRecord& session, std::string_view streamer_token, Millis now, StreamerStatus& status,
              std::optional<std::string>& code_nonce) const;
    Millis answer_valid_until(const SessionRecord& session, const StreamerStatus& status) const;
    bool issue_code_if_due(SessionRecord& session, std::string_view streamer_token, Millis now) const;
    bool spent_recently(const Digest& code_hash, Millis now);
    bool request_is_live(const RequestRecord& request, Millis now) const;
    RequestView request_view(const RequestRecord& request, Millis now) const;
    ManagerView manager_view(const SessionRecord& session, Millis now) const;

    SessionStore& store_;
    Clock clock_;
    ServiceSettings settings_;
    CodeKey code_key_;
    Presence presence_;
    const bool keep_answers_;  // this process is the store's only writer
    StatusCache kept_;
};

}  // namespace vantrel::service
