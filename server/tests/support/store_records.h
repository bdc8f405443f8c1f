// SPDX-License-Identifier: Apache-2.0
#pragma once

// Records for the store tests, and how they read a session back.
#include "core/session_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace vantrel::service::testing {

// Builds predictable session and request records from small seeds, reads them back through
// SessionStore::update(), and compares them field by field. session() derives its hashes from
// digest(), so a test can recompute the key that find() or must_find() needs instead of storing
// it.
inline Digest digest(int seed) {
    Digest d;
    // The cast keeps the low 8 bits: digest(1) starts 31, 32, 33, while digest(1001) starts at 55,
    // from 31031 modulo 256. Seeds 256 apart therefore give the same digest.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(seed * 31 + i);
    return d;
}

inline auto fields(const RequestRecord& r) {
    // The tuple holds references, so the record must outlive it. A field missing from this list is
    // not compared by expect_same().
    return std::tie(r.id, r.actor, r.delay_sec, r.state, r.created_at, r.expires_at, r.delivered_at, r.finished_at,
                    r.cancel_reason);
}

inline auto fields(const SessionRecord& s) {
    return std::tie(s.id, s.streamer_token_hash, s.streamer_name, s.allow_shutdown, s.delay_sec, s.created_at,
                    s.code_hash, s.code_nonce, s.code_issued_at, s.manager_token_hash, s.manager_name,
                    s.manager_joined_at, s.last_seen_at);
}

inline void expect_same(const SessionRecord& expected, const SessionRecord& actual) {
    EXPECT_EQ(fields(expected), fields(actual));
    // A failed ASSERT returns from this function, so the dereference of both requests below
    // happens only when both exist.
    ASSERT_EQ(expected.request.has_value(), actual.request.has_value());
    if (expected.request) {
        EXPECT_EQ(fields(*expected.request), fields(*actual.request));
    }
}

inline SessionRecord session(int seed) {
    SessionRecord s;
    s.streamer_token_hash = digest(seed);
    s.streamer_name = "streamer " + std::to_string(seed);
    // The offsets keep the three hashes of one session different: for seed 1 they start with 31,
    // 55 and 79.
    s.code_hash = digest(seed + 1000);
    s.manager_token_hash = digest(seed + 2000);
    s.created_at = 1'781'600'000'000;
    return s;
}

inline RequestRecord pending_request(Millis created_at = 10) {
    // The expiry follows the creation time by 60, so the default of 10 gives 70.
    return RequestRecord{0, "m", 5, RequestState::pending, created_at, created_at + 60, 0, 0, CancelReason::none};
}

// The session as stored now, or nullopt.
inline std::optional<SessionRecord> find(SessionStore& store, SessionKey key, const Digest& hash) {
    // Stays empty if the callback is not run. The callback copies the record out, because its
    // reference is only lent for the call.
    std::optional<SessionRecord> found;
    store.update(key, hash, [&](SessionRecord& s) {
        found = s;
        return false;
    });
    return found;
}

inline SessionRecord must_find(SessionStore& store, const Digest& streamer_hash) {
    auto found = find(store, SessionKey::streamer_token, streamer_hash);
    if (!found) throw std::runtime_error("session not found");
    return *found;
}

}  // namespace vantrel::service::testing
