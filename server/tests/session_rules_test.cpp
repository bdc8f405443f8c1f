// SPDX-License-Identifier: Apache-2.0
// The session rules against each real store (a SQLite file, a PostgreSQL database), with a
// clock the test moves.
#include "core/secrets.h"
#include "core/session_service.h"
#include "support/failing_store.h"
#include "support/store_backends.h"
#include "support/temp_dir.h"
#include "support/outcomes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <thread>

namespace vantrel::service {
namespace {

using testing::StoreBackend;
using testing::TempDir;
using testing::ok;
using testing::refused;

class SessionRules : public ::testing::TestWithParam<std::string> {
protected:
    SessionRules() { open(); }

    void open() {
        sessions_.reset();
        store_.reset();
        store_ = backend_->open();
        sessions_ = std::make_unique<SessionService>(*store_, [this] { return now_; }, ServiceSettings{},
                                                     load_or_create_code_key(dir_.str() + "/code.key"));
    }
    void advance(Millis ms) { now_ += ms; }

    // A session whose streamer allows shutdowns, with a manager joined.
    void start_with_manager(const char* manager = "김매니저") {
        created_ = ok(sessions().create("하늘토끼", 20));
        ok(sessions().toggle(created_.streamer_token, true));
        manager_token_ = ok(sessions().join(created_.manager_code, manager)).manager_token;
    }
    const StreamerStatus& poll() {
        status_ = ok(sessions().status(created_.streamer_token));
        return status_;
    }
    std::string request_state() {
        const auto view = ok(sessions().view(manager_token_));
        return view.request ? view.request->state : "none";
    }

    SessionService& sessions() { return *sessions_; }

    TempDir dir_;  // the code key
    std::unique_ptr<StoreBackend> backend_ = testing::make_store_backend(GetParam());
    Millis now_ = 1'800'000'000'000;
    std::unique_ptr<SessionStore> store_;
    std::unique_ptr<SessionService> sessions_;
    Created created_;
    std::string manager_token_;
    StreamerStatus status_;
};

TEST_P(SessionRules, CreateIssuesTokenAndReadableCodeWithAllowOff) {
    const Created created = ok(sessions().create("  하늘토끼 ", 20));
    EXPECT_GE(created.streamer_token.size(), 43u);  // 256 bits in base64url
    ASSERT_EQ(created.manager_code.size(), 11u);
    EXPECT_EQ(created.manager_code[5], '-');
    for (std::size_t i = 0; i < created.manager_code.size(); ++i) {
        if (i == 5) continue;
        EXPECT_NE(kCodeAlphabet.find(created.manager_code[i]), std::string_view::npos);
    }
    EXPECT_FALSE(created.allow_shutdown);
    EXPECT_EQ(created.delay_sec, 20);
    // The status shows the same code, and two sessions never share token or code.
    EXPECT_EQ(ok(sessions().status(created.streamer_token)).manager_code, created.manager_code);
    const Created other = ok(sessions().create("", 0));
    EXPECT_NE(other.streamer_token, created.streamer_token);
    EXPECT_NE(other.manager_code, created.manager_code);
}

TEST(ManagerCode, EverySymbolIsAsLikelyAsAnother) {
    std::map<char, int> seen;
    for (int i = 0; i < 3000; ++i)
        for (char c : derive_code("token-" + std::to_string(i), "nonce")) ++seen[c];
    EXPECT_EQ(seen['-'], 3000);
    seen.erase('-');
    ASSERT_EQ(seen.size(), kCodeAlphabet.size());
    for (const auto& [symbol, count] : seen) EXPECT_NEAR(count, 1000, 200) << symbol;
}

TEST_P(SessionRules, NamesAndDelaysOutsideTheRulesAreRefused) {
    struct Case {
        std::string name;
        long long delay;
        int status;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"하늘토끼", 120, 0},
        {std::string(40, 'a'), 20, 0},
        {std::string(41, 'a'), 20, 422},
        {"하늘", -1, 422},
        {"하늘", 121, 422},
        {"a\x01" "b", 20, 422},
        {"evil\xE2\x80\xAEtxt", 20, 422},  // right-to-left override
        {"\xFF\xFE", 20, 422},            // not UTF-8
        {std::string("a\0b", 3), 20, 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(sessions().create(c.name, c.delay)), c.status);
    }
    const Created created = ok(sessions().create("", 20));
    EXPECT_EQ(refused(sessions().set_delay(created.streamer_token, 121)), 422);
    EXPECT_EQ(ok(sessions().set_delay(created.streamer_token, 0)), 0);
}

TEST_P(SessionRules, ManagerNameIsStoredInComposedFormAndBecomesTheActor) {
    created_ = ok(sessions().create("", 5));
    ok(sessions().toggle(created_.streamer_token, true));
    // 김 typed as conjoining jamo (as some keyboards send it) is stored as the syllable.
    const std::string jamo = "\xE1\x84\x80\xE1\x85\xB5\xE1\x86\xB7 매니저";
    manager_token_ = ok(sessions().join(created_.manager_code, jamo)).manager_token;
    ok(sessions().request_shutdown(manager_token_));
    EXPECT_EQ(poll().pending->actor, "김 매니저");
    EXPECT_EQ(status_.manager_name, "김 매니저");
    EXPECT_EQ(status_.delay_sec, 5);
}

TEST_P(SessionRules, CodeAdmitsOneManagerOnceAndIsTypedLoosely) {
    created_ = ok(sessions().create("", 20));
    std::string typed = created_.manager_code;
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed.replace(5, 1, " ");
    EXPECT_EQ(refused(sessions().join("WRONG-CODE2", "a")), 403);
    EXPECT_EQ(refused(sessions().join(created_.manager_code, "")), 422);
    manager_token_ = ok(sessions().join(typed, "첫 매니저")).manager_token;
    EXPECT_EQ(refused(sessions().join(created_.manager_code, "둘째")), 409);  // spent, not wrong
    // While a manager holds it, the streamer is shown no code to hand out.
    EXPECT_FALSE(poll().manager_code);
    EXPECT_TRUE(status_.manager_connected);

    // Leaving frees the session for a new code, which the next poll shows; the old one stays spent.
    ok(sessions().leave(manager_token_));
    EXPECT_EQ(refused(sessions().view(manager_token_)), 401);
    ASSERT_TRUE(poll().manager_code);
    EXPECT_NE(*status_.manager_code, created_.manager_code);
    EXPECT_EQ(refused(sessions().join(created_.manager_code, "둘째")), 409);
    EXPECT_FALSE(ok(sessions().join(*status_.manager_code, "둘째")).manager_token.empty());
}

// A code that was right but is spent is told apart from a wrong one for a few minutes, on
// every instance (the store keeps its hash): the manager who retypes it learns it was used.
TEST_P(SessionRules, ASpentCodeIsAnsweredAsUsedForAFewMinutes) {
    created_ = ok(sessions().create("", 20));
    std::string retyped = created_.manager_code;
    for (char& c : retyped) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ok(sessions().join(created_.manager_code, "첫 매니저"));
    const Millis spent_at = now_;
    open();  // another instance, or a restart
    const auto again = sessions().join(retyped, "첫 매니저");
    ASSERT_EQ(refused(again), 409);
    EXPECT_TRUE(std::get<Problem>(again).detail.starts_with("이미 사용된 코드입니다")) << std::get<Problem>(again).detail;
    EXPECT_EQ(refused(sessions().join("WRONG-CODE2", "a")), 403);
    now_ = spent_at + ServiceSettings{}.spent_code_window - 1;
    EXPECT_EQ(refused(sessions().join(retyped, "첫 매니저")), 409);
    now_ = spent_at + ServiceSettings{}.spent_code_window;
    EXPECT_EQ(refused(sessions().join(retyped, "첫 매니저")), 403);
}

// Several managers type one right code at the same moment: one is admitted, and each of the
// others is told the code is used (not that it is wrong, which would count as a guess).
TEST_P(SessionRules, OfSimultaneousJoinsWithOneCodeOneWinsTheRestAreToldItIsUsed) {
    created_ = ok(sessions().create("", 20));
    constexpr int kManagers = 12;
    std::vector<int> statuses(kManagers, -1);
    std::latch ready(kManagers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kManagers; ++i)
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            statuses[i] = refused(sessions().join(created_.manager_code, "매니저 " + std::to_string(i)));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kManagers - 1);
}

TEST_P(SessionRules, UnusedCodeIsReplacedAfterItsLifetime) {
    created_ = ok(sessions().create("", 20));
    advance(ServiceSettings{}.code_lifetime);
    EXPECT_EQ(refused(sessions().join(created_.manager_code, "늦은 매니저")), 403);
    const auto fresh = poll().manager_code;
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, created_.manager_code);
    EXPECT_EQ(ok(sessions().status(created_.streamer_token)).manager_code, fresh);  // stable until due
    ok(sessions().join(*fresh, "매니저"));
}

TEST_P(SessionRules, RequestIsRefusedWhileNotAllowedOrAnotherIsPending) {
    created_ = ok(sessions().create("", 20));
    manager_token_ = ok(sessions().join(created_.manager_code, "매니저")).manager_token;
    EXPECT_EQ(refused(sessions().request_shutdown(manager_token_)), 409);
    EXPECT_FALSE(poll().pending);

    ok(sessions().toggle(created_.streamer_token, true));
    const RequestView first = ok(sessions().request_shutdown(manager_token_));
    EXPECT_EQ(first.state, "sent");
    EXPECT_GT(first.id, 0);
    EXPECT_EQ(refused(sessions().request_shutdown(manager_token_)), 409);
}

TEST_P(SessionRules, RequestIsReportedUntilConsumedThenNeverAgain) {
    start_with_manager();
    const RequestView request = ok(sessions().request_shutdown(manager_token_));
    ASSERT_TRUE(poll().pending);
    EXPECT_EQ(status_.pending->id, request.id);
    EXPECT_EQ(status_.pending->actor, "김매니저");
    EXPECT_EQ(request_state(), "delivered");
    EXPECT_EQ(poll().pending->id, request.id);  // still there until consumed

    // A wrong id changes nothing: the request stays pending and reported.
    EXPECT_EQ(refused(sessions().consume(created_.streamer_token, request.id + 1)), 409);
    EXPECT_TRUE(poll().pending);

    advance(2'000);
    EXPECT_EQ(ok(sessions().consume(created_.streamer_token, request.id)), request.id);
    EXPECT_FALSE(poll().pending);
    EXPECT_EQ(refused(sessions().consume(created_.streamer_token, request.id)), 409);
    const auto view = ok(sessions().view(manager_token_));
    ASSERT_TRUE(view.request);
    EXPECT_EQ(view.request->state, "executed");
    EXPECT_EQ(view.request->shutdown_at, view.request->executed_at + 20'000);

    // Another session's token cannot consume it, nor see it.
    const Created other = ok(sessions().create("", 20));
    EXPECT_EQ(refused(sessions().consume(other.streamer_token, request.id)), 409);
}

TEST_P(SessionRules, UnconsumedRequestExpiresAndIsNeverReportedLate) {
    start_with_manager();
    const RequestView request = ok(sessions().request_shutdown(manager_token_));
    // The client was away: it comes back after the bound (or hours later).
    advance(ServiceSettings{}.request_expiry);
    EXPECT_FALSE(poll().pending);
    advance(3 * 3'600'000);
    EXPECT_FALSE(poll().pending);
    EXPECT_EQ(request_state(), "expired");
    EXPECT_NE(ok(sessions().view(manager_token_)).request->detail.find("전달되지 않음"), std::string::npos);
    EXPECT_EQ(refused(sessions().consume(created_.streamer_token, request.id)), 409);
    // A new request may be made once the old one is over.
    EXPECT_EQ(ok(sessions().request_shutdown(manager_token_)).state, "sent");
}

TEST_P(SessionRules, RequestReadJustBeforeExpiryMayStillBeReportedExecuted) {
    start_with_manager();
    const RequestView request = ok(sessions().request_shutdown(manager_token_));
    advance(ServiceSettings{}.request_expiry - 1);
    ASSERT_TRUE(poll().pending);
    advance(10'000);  // the client stopped OBS and started the shutdown in the meantime
    EXPECT_FALSE(poll().pending);
    EXPECT_EQ(request_state(), "delivered");
    EXPECT_EQ(refused(sessions().request_shutdown(manager_token_)), 409);
    ok(sessions().consume(created_.streamer_token, request.id));
    EXPECT_EQ(request_state(), "executed");
}

TEST_P(SessionRules, DeliveredButNeverConfirmedEndsAsUnconfirmed) {
    start_with_manager();
    ok(sessions().request_shutdown(manager_token_));
    poll();
    advance(ServiceSettings{}.request_expiry + ServiceSettings{}.consume_grace);
    const auto view = ok(sessions().view(manager_token_));
    EXPECT_EQ(view.request->state, "expired");
    EXPECT_NE(view.request->detail.find("실행 확인 없음"), std::string::npos);
}

TEST_P(SessionRules, NewCodeDisconnectsTheManagerAndWithdrawsTheRequest) {
    start_with_manager();
    const RequestView request = ok(sessions().request_shutdown(manager_token_));
    const std::string new_code = ok(sessions().refresh_code(created_.streamer_token));
    EXPECT_NE(new_code, created_.manager_code);
    EXPECT_EQ(refused(sessions().view(manager_token_)), 401);
    EXPECT_EQ(refused(sessions().request_shutdown(manager_token_)), 401);
    EXPECT_FALSE(poll().pending);
    EXPECT_FALSE(status_.manager_connected);
    EXPECT_EQ(status_.manager_code, new_code);
    EXPECT_EQ(refused(sessions().consume(created_.streamer_token, request.id)), 409);
    EXPECT_FALSE(ok(sessions().join(new_code, "새 매니저")).manager_token.empty());
}

TEST_P(SessionRules, TurningAllowOffWithdrawsThePendingRequest) {
    start_with_manager();
    ok(sessions().request_shutdown(manager_token_));
    ok(sessions().toggle(created_.streamer_token, false));
    EXPECT_FALSE(poll().pending);
    EXPECT_EQ(request_state(), "cancelled");
    ok(sessions().toggle(created_.streamer_token, true));
    EXPECT_FALSE(poll().pending);  // not revived
    EXPECT_EQ(ok(sessions().request_shutdown(manager_token_)).state, "sent");
}

TEST_P(SessionRules, UnknownTokensAreRefusedWithoutEffect) {
    for (const std::string& token : {std::string(), std::string("nope"), std::string(4096, 'x')}) {
        EXPECT_EQ(refused(sessions().status(token)), 404);
        EXPECT_EQ(refused(sessions().toggle(token, true)), 404);
        EXPECT_EQ(refused(sessions().consume(token, 1)), 404);
        EXPECT_EQ(refused(sessions().view(token)), 401);
        EXPECT_EQ(refused(sessions().request_shutdown(token)), 401);
    }
}

TEST_P(SessionRules, RestartKeepsSessionsCodesAndNeverReusesARequestId) {
    const Created waiting = ok(sessions().create("", 20));
    start_with_manager();
    const RequestView first = ok(sessions().request_shutdown(manager_token_));
    poll();
    ok(sessions().consume(created_.streamer_token, first.id));
    open();  // a restart
    EXPECT_EQ(request_state(), "executed");
    const RequestView second = ok(sessions().request_shutdown(manager_token_));
    EXPECT_GT(second.id, first.id);
    EXPECT_EQ(poll().pending->id, second.id);
    // A code handed out before the restart still admits its manager.
    EXPECT_FALSE(ok(sessions().join(waiting.manager_code, "매니저")).manager_token.empty());
}

// The presence batches: written every few seconds, kept when the store refuses one, and
// forgotten from memory once written and past the online window.
class Presences : public SessionRules {
protected:
    Presences() {
        sessions_ = std::make_unique<SessionService>(failing_, [this] { return now_; }, ServiceSettings{},
                                                     load_or_create_code_key(dir_.str() + "/code.key"));
    }
    // What the database holds of the session's last poll.
    Millis stored_last_seen(const std::string& streamer_token) {
        Millis seen = -1;
        store_->update(SessionKey::streamer_token, sha256(streamer_token), [&](SessionRecord& session) {
            seen = session.last_seen_at;
            return false;
        });
        return seen;
    }
    bool online() { return ok(sessions().view(manager_token_)).client_online; }

    testing::FailingStore failing_{*store_};
    const Millis window_ = ServiceSettings{}.online_window;
};

// Capped flushes write a crowd in turns: each session once before any twice, everyone within
// as many flushes as the crowd needs, and the newest time of each.
TEST_P(Presences, ACappedFlushWritesACrowdInTurns) {
    ServiceSettings settings;
    settings.presence_per_flush = 2;
    sessions_ = std::make_unique<SessionService>(failing_, [this] { return now_; }, settings,
                                                 load_or_create_code_key(dir_.str() + "/code.key"));
    std::vector<std::string> crowd;
    for (int i = 0; i < 5; ++i) crowd.push_back(ok(sessions().create("", 20)).streamer_token);
    auto poll_all = [&] {
        for (const auto& token : crowd) ok(sessions().status(token));
    };
    auto written = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [&](const auto& token) { return stored_last_seen(token) != 0; });
    };
    poll_all();
    for (int flush = 1; flush <= 3; ++flush) {
        advance(3'000);
        poll_all();  // everyone polls again between flushes: the unwritten come first all the same
        sessions().flush_presence();
        EXPECT_EQ(written(), std::min(5, 2 * flush)) << "after flush " << flush;
    }
    for (int flush = 0; flush < 3; ++flush) sessions().flush_presence();
    for (const auto& token : crowd) EXPECT_EQ(stored_last_seen(token), now_);
}

TEST_P(Presences, ABatchTheStoreRefusedIsWrittenWithTheNext) {
    const Created quiet = ok(sessions().create("", 20));  // polls once, before the failure
    const Created busy = ok(sessions().create("", 20));   // and again after it
    const Millis first = now_;
    ok(sessions().status(quiet.streamer_token));
    ok(sessions().status(busy.streamer_token));
    failing_.fail_presence = true;
    EXPECT_THROW(sessions().flush_presence(), StoreError);
    advance(2'000);
    ok(sessions().status(busy.streamer_token));
    EXPECT_THROW(sessions().flush_presence(), StoreError);
    failing_.fail_presence = false;
    sessions().flush_presence();
    EXPECT_EQ(stored_last_seen(quiet.streamer_token), first);
    EXPECT_EQ(stored_last_seen(busy.streamer_token), first + 2'000);
}

TEST_P(Presences, MemoryHoldsOnlyWhatIsUnwrittenOrWithinTheWindow) {
    start_with_manager();
    poll();
    for (int i = 0; i < 50; ++i) ok(sessions().status(ok(sessions().create("", 20)).streamer_token));
    sessions().flush_presence();
    EXPECT_EQ(sessions().presence().size(), 51u);

    // Past the window: the fifty are forgotten, the one that polls again is kept.
    advance(window_ + 1);
    poll();
    sessions().flush_presence();
    EXPECT_EQ(sessions().presence().size(), 1u);
    EXPECT_TRUE(online());

    // Not written: kept, however old, until the store has it.
    advance(window_ + 1);
    EXPECT_FALSE(online());
    poll();
    failing_.fail_presence = true;
    advance(3 * window_);
    EXPECT_THROW(sessions().flush_presence(), StoreError);
    EXPECT_EQ(sessions().presence().size(), 1u);
    failing_.fail_presence = false;
    sessions().flush_presence();
    EXPECT_EQ(sessions().presence().size(), 0u);
    EXPECT_FALSE(online());
    // What was forgotten is the store's: "online" reads the same from it.
    advance(-3 * window_ + window_ / 2);
    EXPECT_TRUE(online());
}

INSTANTIATE_TEST_SUITE_P(Stores, Presences, ::testing::ValuesIn(testing::kStoreKinds),
                         [](const auto& info) { return info.param; });

TEST(CodeKey, IsMadeOnceAndABadOneIsRefused) {
    TempDir dir;
    const std::string path = dir.str() + "/code.key";
    EXPECT_EQ(load_or_create_code_key(path), load_or_create_code_key(path));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(path, std::ios::app) << "x";
    EXPECT_THROW(load_or_create_code_key(path), std::runtime_error);
}

TEST_P(SessionRules, DatabaseHoldsNoTokenOrCodeInTheClear) {
    start_with_manager();
    const std::string second_code = ok(sessions().refresh_code(created_.streamer_token));
    sessions_.reset();
    store_.reset();
    const std::string bytes = backend_->bytes_on_disk();
    ASSERT_NE(bytes.find("하늘토끼"), std::string::npos) << "the database's bytes were not read";
    auto bare = [](std::string code) { return code.erase(5, 1); };
    for (const std::string& secret : {created_.streamer_token, manager_token_, created_.manager_code,
                                      bare(created_.manager_code), second_code, bare(second_code)})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << "a secret is stored in the clear";
}

// The answer a poll is served must be the one the store's state gives at that moment, however
// the session was changed since the last poll: by the streamer, the manager or the time.
TEST_P(SessionRules, EveryPollsAnswerIsTheStoresStateAfterEachKindOfChange) {
    int written = 0;
    const StatusWriter write = [&written](const StreamerStatus& status) {
        ++written;
        std::string answer = status.manager_code.value_or("-") + (status.manager_connected ? " joined " : " open ") +
                             status.manager_name + (status.allow_shutdown ? " allow " : " deny ") +
                             std::to_string(status.delay_sec);
        if (status.pending) answer += " request " + std::to_string(status.pending->id) + " " + status.pending->actor;
        return answer;
    };
    created_ = ok(sessions().create("하늘토끼", 20));
    const std::string& token = created_.streamer_token;
    std::int64_t request_id = 0;
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"nothing", [] {}},
        {"allow on", [&] { ok(sessions().toggle(token, true)); }},
        {"delay", [&] { ok(sessions().set_delay(token, 45)); }},
        {"join", [&] { manager_token_ = ok(sessions().join(created_.manager_code, "김매니저")).manager_token; }},
        {"request", [&] { request_id = ok(sessions().request_shutdown(manager_token_)).id; }},
        {"consume", [&] { ok(sessions().consume(token, request_id)); }},
        {"second request", [&] { ok(sessions().request_shutdown(manager_token_)); }},
        {"request expires", [&] { advance(ServiceSettings{}.request_expiry); }},
        {"manager leaves", [&] { ok(sessions().leave(manager_token_)); }},
        {"code outlives itself", [&] { advance(ServiceSettings{}.code_lifetime); }},
        {"new code", [&] { ok(sessions().refresh_code(token)); }},
        {"allow off", [&] { ok(sessions().toggle(token, false)); }},
    };
    for (const auto& [name, change] : steps) {
        change();
        const std::string served = *ok(sessions().status_answer(token, write));
        // The same poll read from the store afresh (it changes nothing now: the served one did).
        EXPECT_EQ(served, write(ok(sessions().status(token)))) << "after: " << name;
        advance(1);
    }
    // With nothing changed, the answer is served, not written again.
    written = 0;
    for (int i = 0; i < 50; ++i, advance(3'000)) ok(sessions().status_answer(token, write));
    EXPECT_EQ(written, GetParam() == "sqlite" ? 0 : 50);
    EXPECT_EQ(refused(sessions().status_answer("no-such-token", write)), 404);
}

// A poll on one thread must never bring back an answer older than a change made on another.
TEST_P(SessionRules, APollRacingAChangeNeverKeepsTheOlderAnswer) {
    created_ = ok(sessions().create("하늘토끼", 20));
    const StatusWriter write = [](const StreamerStatus& status) { return std::to_string(status.delay_sec); };
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done) ok(sessions().status_answer(created_.streamer_token, write));
    });
    for (int delay = 0; delay < 120; ++delay) {
        ok(sessions().set_delay(created_.streamer_token, delay));
        if (*ok(sessions().status_answer(created_.streamer_token, write)) != std::to_string(delay)) {
            ADD_FAILURE() << "the answer after the delay became " << delay << " is an older one";
            break;
        }
    }
    done = true;
    poller.join();
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionRules, ::testing::ValuesIn(testing::kStoreKinds),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantrel::service
