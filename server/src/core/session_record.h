// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::service {

// SHA-256 of a secret: all the store ever holds of tokens and codes.
using Digest = std::array<unsigned char, 32>;

// Milliseconds since the Unix epoch.
using Millis = std::int64_t;

// Expired is not a state of its own: a pending request whose expires_at has passed.
enum class RequestState { pending, executed, cancelled };

// Why a request ended without being carried out.
enum class CancelReason { none, allow_off, manager_removed, manager_left };

struct RequestRecord {
    std::int64_t id = 0;  // 0 until stored; the store assigns an id never used before
    std::string actor;    // the manager's display name when they asked
    int delay_sec = 0;
    RequestState state = RequestState::pending;
    Millis created_at = 0;
    Millis expires_at = 0;    // reported to the client only before this
    Millis delivered_at = 0;  // the first status answer that carried it; 0: never
    Millis finished_at = 0;   // executed or cancelled; 0: not yet
    CancelReason cancel_reason = CancelReason::none;
};

struct SessionRecord {
    std::int64_t id = 0;  // 0 until stored
    Digest streamer_token_hash{};
    std::string streamer_name;
    bool allow_shutdown = false;
    int delay_sec = 20;
    Millis created_at = 0;

    // The manager code is derived from the streamer token and this nonce, so that the store
    // keeps only its hash; empty hash: no code open (spent by a join, or not issued yet).
    std::optional<Digest> code_hash;
    std::string code_nonce;
    Millis code_issued_at = 0;

    // The hash of the code the last manager joined with, kept a few minutes after it was
    // spent, so that a manager retyping it (or the losers of simultaneous joins) is told it was
    // used rather than that it is wrong. Empty: none kept.
    std::optional<Digest> spent_code_hash;
    Millis code_spent_at = 0;

    std::optional<Digest> manager_token_hash;  // empty: no manager connected
    std::string manager_name;
    Millis manager_joined_at = 0;

    Millis last_seen_at = 0;  // the client's last status poll, written in batches

    std::optional<RequestRecord> request;  // the session's newest request
};

}  // namespace vantrel::service
