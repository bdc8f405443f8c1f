// SPDX-License-Identifier: Apache-2.0
#include "core/session_service.h"

#include "core/names.h"
#include "core/secrets.h"
#include "metrics/metrics.h"

#include <limits>
#include <utility>

namespace vantrel::service {

namespace {

// Carries a session from its creation through a manager's join and shutdown request to the
// client's report that it was carried out. The methods look a session up by the digest of a token
// or code and hand the store a callback that edits the record and returns whether to write it. The
// streamer's client learns of a request by polling; the poll marks it delivered, and only then
// does consume() accept it. Poll times go to presence_, and flush_presence() passes them on to the
// store.
constexpr int kMaxDelay = 120;

// Also the answer to a token of impossible length, so the caller sees no difference between
// malformed and unknown.
Problem unknown_session() {
    return {404, "세션을 찾을 수 없습니다. 시작 버튼을 눌러 세션을 다시 만드세요."};
}
Problem unknown_manager() {
    return {401, "매니저 연결이 끊겼습니다. 스트리머에게 받은 코드로 다시 참가하세요."};
}
Problem wrong_code() {
    return {403, "코드가 맞지 않거나 만료되었습니다. 스트리머에게 새 코드를 받으세요."};
}
Problem spent_code() {
    return {409, "이미 사용된 코드입니다. 스트리머에게 새 코드를 받으세요."};
}

// Takes the wide type so that the range is checked before the value is narrowed to int.
std::optional<Problem> delay_problem(long long delay_sec) {
    if (delay_sec < 0 || delay_sec > kMaxDelay)
        return Problem{422, "종료 지연은 0초에서 120초 사이여야 합니다."};
    return std::nullopt;
}

// Meant for ended requests: whatever is not executed is counted as cancelled.
void count_ended(RequestState state) {
    metrics::registry().shutdown_request(state == RequestState::executed ? metrics::ShutdownState::executed
                                                                          : metrics::ShutdownState::cancelled);
}

// Does not look at the current state. The callers ask request_is_live first, so that an executed
// or expired request keeps its outcome.
void cancel(RequestRecord& request, CancelReason reason, Millis now) {
    request.state = RequestState::cancelled;
    request.cancel_reason = reason;
    request.finished_at = now;
}

}  // namespace

// Status answers are kept only when the store has no other writer: a change made elsewhere would
// not pass through change_session, and the kept answer would go stale.
SessionService::SessionService(SessionStore& store, Clock clock, ServiceSettings settings,
                               const CodeKey& code_key)
    : store_(store),
      clock_(std::move(clock)),
      settings_(settings),
      code_key_(code_key),
      keep_answers_(store.sole_writer()) {}

// Adds the cache's upkeep to a store update. The kept answer is dropped by the streamer token's
// digest whichever key found the session, because a manager's join or request changes what the
// streamer's client must see next.
bool SessionService::change_session(SessionKey key, const Digest& hash,
                                    const std::function<bool(SessionRecord&)>& change,
                                    const std::function<void(const SessionRecord&)>& written) {
    return store_.update(key, hash, change, [&](const SessionRecord& stored) {
        if (keep_answers_) kept_.forget(stored.streamer_token_hash);
        if (written) written(stored);
    });
}

// `change` edits the record, puts its answer into the outcome and returns whether to write.
// Refusing is done by setting a Problem and returning false; leaving the outcome unset gives the
// caller `unknown`, as if the session had not been found.
template <class T, class Change>
Outcome<T> SessionService::with_session(SessionKey key, std::string_view secret, Problem unknown,
                                        Change change) {
    // Tokens are far longer than this; anything longer is not one of ours.
    if (secret.empty() || secret.size() > 256) return unknown;
    // Codes are short enough to be guessed from a plain hash, so they are hashed under the code
    // key; tokens carry 256 random bits and need none.
    const Digest hash = key == SessionKey::manager_code ? code_digest(code_key_, secret) : sha256(secret);
    std::optional<Outcome<T>> outcome;
    std::optional<RequestState> ended;  // a request this change ended, counted once it is written
    const bool found = change_session(key, hash, [&](SessionRecord& session) {
        // Reset here, as is `ended` below, so that nothing is left over from an earlier run should
        // the store call this more than once.
        outcome.reset();
        const bool open = session.request && session.request->state == RequestState::pending;
        const bool write = change(session, outcome);
        ended.reset();
        // Relies on `change` leaving a request in place when there was a pending one; it may alter
        // that request but not remove it.
        if (write && open && session.request->state != RequestState::pending) ended = session.request->state;
        return write;
    });
    // Counted after the update has returned, so a write that throws leaves the metric alone.
    if (found && ended) count_ended(*ended);
    if (!found || !outcome) return unknown;
    return std::move(*outcome);
}

// Keeps the rule that a session has either a manager or an open code, not both. Returns true when
// it altered the record, which the caller then has to write.
bool SessionService::issue_code_if_due(SessionRecord& session, std::string_view streamer_token,
                                       Millis now) const {
    if (session.manager_token_hash) return false;  // the manager holds the code
    // The bound is exclusive: at code_issued_at + code_lifetime exactly, the code is already due
    // for renewal. join() uses the same test.
    const bool open = session.code_hash && now < session.code_issued_at + settings_.code_lifetime;
    if (open) return false;
    session.code_nonce = new_code_nonce();
    // The dereference always finds a value, since derive_code gives ten symbols of the alphabet
    // and a dash. Going through the canonical form makes this digest equal to the one join()
    // computes from typed text.
    session.code_hash = code_digest(code_key_, *canonical_code(derive_code(streamer_token, session.code_nonce)));
    session.code_issued_at = now;
    return true;
}

// Whether a request may still be carried out: reported until it expires, and once a status
// answer has carried it, its execution report is taken a little longer (the client may
// have read it just before the bound).
bool SessionService::request_is_live(const RequestRecord& request, Millis now) const {
    if (request.state != RequestState::pending) return false;
    if (now < request.expires_at) return true;
    // With expires_at at 100,000 and a grace of 15,000, a delivered request is live through
    // 114,999, an undelivered one through 99,999.
    return request.delivered_at != 0 && now < request.expires_at + settings_.consume_grace;
}

// Turns the stored state and the clock into what the manager reads. Expiry is worked out here at
// each call and is not written to the record.
RequestView SessionService::request_view(const RequestRecord& request, Millis now) const {
    RequestView view;
    view.id = request.id;
    view.delay_sec = request.delay_sec;
    view.requested_at = request.created_at;
    switch (request.state) {
        case RequestState::executed:
            view.state = "executed";
            view.executed_at = request.finished_at;
            // The delay is in seconds and the times in milliseconds: executed at 5,000 with a
            // delay of 20 gives 25,000. Widening to Millis comes before the multiplication.
            view.shutdown_at = request.finished_at + Millis{request.delay_sec} * 1000;
            view.detail = "스트리머의 방송 프로그램이 종료를 예약했습니다.";
            break;
        case RequestState::cancelled:
            view.state = "cancelled";
            switch (request.cancel_reason) {
                case CancelReason::allow_off: view.detail = "스트리머가 종료 허용을 꺼서 요청이 취소되었습니다."; break;
                case CancelReason::manager_left: view.detail = "매니저가 세션을 나가서 요청이 취소되었습니다."; break;
                default: view.detail = "스트리머가 새 코드를 발급해 요청이 취소되었습니다."; break;
            }
            break;
        case RequestState::pending:
            // During the grace after expires_at, a delivered request still shows as delivered,
            // because its execution report would still be accepted.
            if (!request_is_live(request, now)) {
                view.state = "expired";
                // The two texts separate a client that never got the request from one that got it
                // and did not report back.
                view.detail = request.delivered_at == 0
                                  ? "전달되지 않음: 방송 프로그램이 요청을 받지 못했습니다. 스트리머에게 직접 연락하세요."
                                  : "실행 확인 없음: 방송 프로그램이 요청을 받았지만 실행했다고 알리지 않았습니다. "
                                    "스트리머에게 직접 연락하세요.";
            } else if (request.delivered_at == 0) {
                view.state = "sent";
                view.detail = "요청을 보냈습니다. 방송 프로그램이 받기를 기다리는 중입니다.";
            } else {
                view.state = "delivered";
                view.detail = "방송 프로그램이 요청을 받았습니다. 실행 확인을 기다리는 중입니다.";
            }
            break;
    }
    return view;
}

ManagerView SessionService::manager_view(const SessionRecord& session, Millis now) const {
    ManagerView view;
    view.streamer_name = session.streamer_name;
    view.manager_name = session.manager_name;
    // The store's time lags behind, being written in batches, and the one in memory is 0 after a
    // restart or once forgotten; the later of the two counts.
    const Millis last_seen = std::max(session.last_seen_at, presence_.last_seen(session.id));
    // The window includes its end, and 0 stands for a client that has not polled yet.
    view.client_online = last_seen != 0 && now - last_seen <= settings_.online_window;
    view.allow_shutdown = session.allow_shutdown;
    view.delay_sec = session.delay_sec;
    view.server_time = now;
    if (session.request) view.request = request_view(*session.request, now);
    return view;
}

Outcome<Created> SessionService::create(std::string_view streamer_name, long long delay_sec) {
    // A streamer may stay nameless; join() does not allow that for a manager.
    auto name = clean_name(streamer_name, "스트리머 이름", true);
    if (auto* problem = std::get_if<NameProblem>(&name)) return Problem{422, problem->detail};
    if (auto problem = delay_problem(delay_sec)) return *problem;

    const Millis now = clock_();
    Created created;
    // The record gets only the digest, so the returned value is the sole copy of the token.
    created.streamer_token = new_token();
    SessionRecord session;
    session.streamer_token_hash = sha256(created.streamer_token);
    session.streamer_name = std::get<std::string>(std::move(name));
    // Off until the streamer ticks the box: nobody can shut a computer down by default.
    session.allow_shutdown = false;
    session.delay_sec = static_cast<int>(delay_sec);
    session.created_at = now;
    // A new record has neither manager nor code, so this always issues one and sets the nonce that
    // the code below is derived from.
    issue_code_if_due(session, created.streamer_token, now);
    store_.insert(session);
    created.manager_code = derive_code(created.streamer_token, session.code_nonce);
    created.allow_shutdown = session.allow_shutdown;
    created.delay_sec = session.delay_sec;
    return created;
}

Outcome<std::string> SessionService::refresh_code(std::string_view streamer_token) {
    const Millis now = clock_();
    std::string nonce;
    auto outcome = with_session<std::string>(
        SessionKey::streamer_token, streamer_token, unknown_session(),
        [&](SessionRecord& session, auto& result) {
            // A new code is the streamer's way to send the manager away: the manager's token
            // stops working now, and what they asked and was not carried out is withdrawn.
            session.manager_token_hash.reset();
            session.manager_name.clear();
            session.manager_joined_at = 0;
            // A request already expired is left as it is, so its view keeps saying expired rather
            // than cancelled.
            if (session.request && request_is_live(*session.request, now))
                cancel(*session.request, CancelReason::manager_removed, now);
            // issue_code_if_due does nothing while a manager is connected or a code is open, so
            // both have to be cleared before the call.
            session.code_hash.reset();
            issue_code_if_due(session, streamer_token, now);
            nonce = session.code_nonce;
            // A placeholder: without a value here with_session would answer that the session is
            // unknown. The code itself is filled in after the update, from the nonce copied out
            // above.
            result = std::string();
            return true;
        });
    if (auto* code = std::get_if<std::string>(&outcome))
        *code = derive_code(streamer_token, nonce);
    return outcome;
}

Outcome<bool> SessionService::toggle(std::string_view streamer_token, bool allow) {
    const Millis now = clock_();
    return with_session<bool>(SessionKey::streamer_token, streamer_token, unknown_session(),
                              [&](SessionRecord& session, auto& result) {
                                  // Turning it on again does not bring back a request that was
                                  // cancelled when it was turned off.
                                  session.allow_shutdown = allow;
                                  // Turning it off means "not now", also for a request
                                  // already on its way.
                                  if (!allow && session.request &&
                                      request_is_live(*session.request, now))
                                      cancel(*session.request, CancelReason::allow_off, now);
                                  result = allow;
                                  return true;
                              });
}

Outcome<int> SessionService::set_delay(std::string_view streamer_token, long long delay_sec) {
    // Refused before the session is looked up, so a bad delay gets this answer even with an
    // unknown token.
    if (auto problem = delay_problem(delay_sec)) return *problem;
    return with_session<int>(SessionKey::streamer_token, streamer_token, unknown_session(),
                             [&](SessionRecord& session, auto& result) {
                                 // A request already made keeps the delay its manager was shown.
                                 session.delay_sec = static_cast<int>(delay_sec);
                                 result = session.delay_sec;
                                 return true;
                             });
}

// The part shared by status() and status_answer(), run inside the store's update. It fills
// `status` except for the manager code, which the caller derives from `code_nonce`, and returns
// true when the record changed: a code was issued or a request was delivered for the first time.
bool SessionService::poll(SessionRecord& session, std::string_view streamer_token, Millis now,
                          StreamerStatus& status, std::optional<std::string>& code_nonce) const {
    // Polling is what renews the code, whether it ran out or a manager has left.
    bool changed = issue_code_if_due(session, streamer_token, now);
    status = StreamerStatus{};
    code_nonce.reset();
    // While a manager is connected code_hash is empty, so no code is shown even though the old
    // nonce is still in the record.
    if (session.code_hash) code_nonce = session.code_nonce;
    status.manager_connected = session.manager_token_hash.has_value();
    status.manager_name = session.manager_name;
    status.allow_shutdown = session.allow_shutdown;
    status.delay_sec = session.delay_sec;
    // Reported only until it expires: a client back online hours later must find
    // nothing to carry out.
    if (session.request && session.request->state == RequestState::pending && now < session.request->expires_at) {
        // Only the first poll that carries the request stamps it. Later polls report it again
        // without a write, so a client that lost an answer still gets the request.
        if (session.request->delivered_at == 0) {
            session.request->delivered_at = now;
            changed = true;
        }
        status.pending = session.request;
        // If the session's delay was 20 when the request was made and is 60 now, the client is
        // told 20 while the request is reported and 60 afterwards.
        status.delay_sec = session.request->delay_sec;
    }
    return changed;
}

// The answer stays true until a change, or until the time makes one due: the open code's
// renewal, the reported request's expiry.
Millis SessionService::answer_valid_until(const SessionRecord& session, const StreamerStatus& status) const {
    // The largest value stands for no time bound: a connected manager and no pending request leave
    // nothing that time alone would change.
    Millis until = std::numeric_limits<Millis>::max();
    if (!session.manager_token_hash && session.code_hash)
        until = std::min(until, session.code_issued_at + settings_.code_lifetime);
    if (status.pending) until = std::min(until, status.pending->expires_at);
    return until;
}

Outcome<StreamerStatus> SessionService::status(std::string_view streamer_token) {
    const Millis now = clock_();
    std::int64_t session_id = 0;
    std::optional<std::string> nonce;  // of the open code, derived after the transaction
    auto outcome = with_session<StreamerStatus>(
        SessionKey::streamer_token, streamer_token, unknown_session(),
        [&](SessionRecord& session, auto& result) {
            StreamerStatus status;
            const bool changed = poll(session, streamer_token, now, status, nonce);
            // Copied out because the outcome does not carry the session's id, which presence_
            // needs below.
            session_id = session.id;
            result = std::move(status);
            return changed;
        });
    if (auto* status = std::get_if<StreamerStatus>(&outcome)) {
        if (nonce) status->manager_code = derive_code(streamer_token, *nonce);
        // Noted only for a session that was found, so that polls with unknown tokens do not add
        // entries to the memory.
        presence_.seen(session_id, now);
    }
    return outcome;
}

Outcome<std::shared_ptr<const std::string>> SessionService::status_answer(std::string_view streamer_token,
                                                                          const StatusWriter& write) {
    // The same bound as in with_session, which this method does not go through.
    if (streamer_token.empty() || streamer_token.size() > 256) return unknown_session();
    const Millis now = clock_();
    const Digest hash = sha256(streamer_token);
    if (keep_answers_) {
        if (auto kept = kept_.find(hash, now)) {
            // A kept answer skips the store but is still a poll; without this the client would
            // soon look offline to its manager.
            presence_.seen(kept->session_id, now);
            return std::move(kept->answer);
        }
    }
    // The answer is made and kept while the store holds the session: a change committed by
    // another call comes before or after it, never between.
    StatusCache::Entry entry;
    // Calls the store directly: the hook that change_session adds would forget the kept answer,
    // while here a new one is to take its place.
    const bool found = store_.update(
        SessionKey::streamer_token, hash,
        [&](SessionRecord& session) {
            StreamerStatus status;
            std::optional<std::string> nonce;
            const bool changed = poll(session, streamer_token, now, status, nonce);
            if (nonce) status.manager_code = derive_code(streamer_token, *nonce);
            // Copied to its exact size: kept for every session that polls, the writer's spare room
            // would be most of it.
            const std::string answer = write(status);
            entry = {session.id, answer_valid_until(session, status),
                     std::make_shared<const std::string>(answer.data(), answer.size())};
            // With nothing to write, the answer is already true and is kept now. After a change it
            // is kept only in the written hook below, so that an answer built on a failed write
            // does not stay.
            if (!changed && keep_answers_) kept_.put(hash, entry);
            return changed;
        },
        [&](const SessionRecord&) {
            if (keep_answers_) kept_.put(hash, entry);
        });
    // The pointer is still null if the change did not run, which is answered like an unknown
    // session.
    if (!found || !entry.answer) return unknown_session();
    presence_.seen(entry.session_id, now);
    return std::move(entry.answer);
}

Outcome<std::int64_t> SessionService::consume(std::string_view streamer_token, std::int64_t request_id) {
    const Millis now = clock_();
    return with_session<std::int64_t>(
        SessionKey::streamer_token, streamer_token, unknown_session(),
        [&](SessionRecord& session, auto& result) {
            RequestRecord* request = session.request ? &*session.request : nullptr;
            // A session holds just its newest request, so a report for an earlier one is refused
            // here by its id.
            if (!request || request->id != request_id) {
                result = Problem{409, "이 세션에서 처리를 기다리는 요청이 아닙니다. 아무것도 바뀌지 않았습니다."};
                return false;
            }
            // Tells a repeated report apart from an expired request. The record is not written
            // again, so finished_at and the metric keep the first report.
            if (request->state == RequestState::executed) {
                result = Problem{409, "이미 실행된 요청입니다. 아무것도 바뀌지 않았습니다."};
                return false;
            }
            // A request that no status answer has carried cannot have been carried out. One that
            // was delivered is accepted through the grace after its expiry.
            if (request->delivered_at == 0 || !request_is_live(*request, now)) {
                result = Problem{409, "만료되었거나 취소된 요청입니다. 아무것도 바뀌지 않았습니다."};
                return false;
            }
            request->state = RequestState::executed;
            request->finished_at = now;
            result = request->id;
            return true;
        });
}

// Trades an open code for a manager token. The name is checked before the code, and both before
// the store is touched, so a refused name does not use up the code.
Outcome<Joined> SessionService::join(std::string_view typed_code, std::string_view manager_name) {
    auto name = clean_name(manager_name, "매니저 이름", false);
    if (auto* problem = std::get_if<NameProblem>(&name)) return Problem{422, problem->detail};
    const auto code = canonical_code(typed_code);
    if (!code) return wrong_code();

    const Millis now = clock_();
    // Made before the update to keep random generation out of it; if the join is refused, the
    // token is simply dropped.
    const std::string token = new_token();
    const Digest hash = code_digest(code_key_, *code);
    std::optional<Outcome<Joined>> outcome;
    const bool found = change_session(SessionKey::manager_code, hash, [&](SessionRecord& session) {
        // Finding the session by its code is not enough: an expired code stays in the record until
        // a poll or a refresh renews it.
        const bool open = session.code_hash && !session.manager_token_hash &&
                          now < session.code_issued_at + settings_.code_lifetime;
        if (!open) {
            outcome = wrong_code();
            return false;
        }
        // The code admits one manager, once: it is spent now, and a new one is issued
        // when this manager leaves. Its hash stays a few minutes to tell a retyped code
        // from a wrong one.
        session.spent_code_hash = session.code_hash;
        session.code_spent_at = now;
        // With this cleared, a second join finds no session by the open code and goes on to the
        // lookup of spent codes.
        session.code_hash.reset();
        session.manager_token_hash = sha256(token);
        // Copied rather than moved, so that the name is still there if the change is run again.
        session.manager_name = std::get<std::string>(name);
        session.manager_joined_at = now;
        outcome = Joined{token, manager_view(session, now)};
        return true;
    });
    // An expired code ends here with wrong_code; the spent lookup is for codes by which no session
    // was found.
    if (found && outcome) return std::move(*outcome);
    // Not open (any more): the losers of a join with the same code land here too, once the
    // winner's change is committed.
    return spent_recently(hash, now) ? spent_code() : wrong_code();
}

bool SessionService::spent_recently(const Digest& code_hash, Millis now) {
    bool recent = false;
    // Used as a read: the callback returns false, so nothing is written. `recent` stays false when
    // no session has this digest.
    change_session(SessionKey::spent_code, code_hash, [&](SessionRecord& session) {
        recent = session.spent_code_hash && now < session.code_spent_at + settings_.spent_code_window;
        return false;
    });
    return recent;
}

// Reads without writing and leaves presence_ alone: client_online is about the streamer's client,
// not about the manager who asks.
Outcome<ManagerView> SessionService::view(std::string_view manager_token) {
    const Millis now = clock_();
    return with_session<ManagerView>(SessionKey::manager_token, manager_token, unknown_manager(),
                                     [&](SessionRecord& session, auto& result) {
                                         result = manager_view(session, now);
                                         return false;
                                     });
}

Outcome<RequestView> SessionService::request_shutdown(std::string_view manager_token) {
    const Millis now = clock_();
    // As with_session, and the request comes back from the transaction that stored it: the
    // store numbers it as it writes it, and a second read could meet a later change.
    if (manager_token.empty() || manager_token.size() > 256) return unknown_manager();
    std::optional<Outcome<RequestView>> outcome;
    // Going through change_session drops the streamer's kept answer, so the client's next poll
    // meets the new request instead of an old answer.
    const bool found = change_session(
        SessionKey::manager_token, sha256(manager_token),
        [&](SessionRecord& session) {
            outcome.reset();
            if (!session.allow_shutdown) {
                outcome = Problem{409, "스트리머가 종료 요청을 허용하지 않았습니다. 지금은 요청할 수 없습니다."};
                return false;
            }
            // A finished or expired request does not block a new one, which then takes its place
            // in the record.
            if (session.request && request_is_live(*session.request, now)) {
                outcome = Problem{409, "이미 보낸 요청이 처리되는 중입니다. 결과를 기다리세요."};
                return false;
            }
            RequestRecord request;
            request.actor = session.manager_name;
            // The delay is fixed at this moment, so a later set_delay() changes the session but
            // not this request.
            request.delay_sec = session.delay_sec;
            request.created_at = now;
            request.expires_at = now + settings_.request_expiry;
            session.request = request;
            // Stands only if the written hook does not replace it. The view cannot be built here,
            // as the request's id is still 0 until the store assigns one.
            outcome = Problem{503, "요청을 저장했지만 다시 읽지 못했습니다. 잠시 후 상태를 확인하세요."};
            return true;
        },
        [&](const SessionRecord& stored) {
            if (stored.request) outcome = request_view(*stored.request, now);
        });
    if (!found || !outcome) return unknown_manager();
    // Refusals and the 503 placeholder are not counted as requests.
    if (std::holds_alternative<RequestView>(*outcome))
        metrics::registry().shutdown_request(metrics::ShutdownState::requested);
    return std::move(*outcome);
}

// Disconnects the manager without issuing a code. The client's next poll does that, as it finds
// neither a manager nor an open code.
Outcome<Done> SessionService::leave(std::string_view manager_token) {
    const Millis now = clock_();
    return with_session<Done>(SessionKey::manager_token, manager_token, unknown_manager(),
                              [&](SessionRecord& session, auto& result) {
                                  // A manager who leaves can no longer follow or answer for a
                                  // request: what is not carried out yet is withdrawn, as with
                                  // a new code.
                                  if (session.request && request_is_live(*session.request, now))
                                      cancel(*session.request, CancelReason::manager_left, now);
                                  session.manager_token_hash.reset();
                                  session.manager_name.clear();
                                  session.manager_joined_at = 0;
                                  result = Done{};
                                  return true;
                              });
}

void SessionService::flush_presence() {
    // A setting of 0 means no limit, so it is turned into the largest size rather than passed on
    // as a batch of nothing.
    auto batch = presence_.take_unwritten(settings_.presence_per_flush ? settings_.presence_per_flush
                                                                       : std::numeric_limits<std::size_t>::max());
    if (!batch.empty()) {
        try {
            store_.record_seen(batch);
        } catch (...) {
            // take_unwritten() has already removed these times, so they must go back before the
            // error leaves, or they would miss the next flush. The rethrow also skips the
            // forgetting below.
            presence_.keep_unwritten(batch);
            throw;
        }
    }
    // A client not seen within the window is offline whatever its time was; once that time
    // is written, the store's copy answers just as well.
    presence_.forget_written_before(clock_() - settings_.online_window);
}

}  // namespace vantrel::service
