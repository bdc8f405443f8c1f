// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vantrel::sim {

// What the proxy may do to one request in chaos mode. Everything but the last three
// applies to status polls and consume reports alike; new_request and repeat_id only to
// status polls, consume_fails only to consume reports.
enum class Fault {
    normal,              // the answer the service would give
    error_detail,        // 500, 502 or 503 with a JSON {"detail": ...}
    error_bare,          // 500, 502 or 503 with an HTML body and no detail
    reset,               // the connection is reset before any byte of an answer
    stall,               // no byte for longer than the client's 12 s wait, then closed
    trickle,             // the normal answer in pieces about a second apart, within the bounds
    trickle_past_total,  // a byte every 2 s, past the client's 30 s bound for a whole call
    cut,                 // Content-Length promises more than comes before the connection closes
    bad_chunk,           // chunked transfer with a chunk size that is not hexadecimal
    invalid_json,        // 200 with a body that is not JSON
    too_deep,            // 200 with JSON nested past the client's 64 levels
    too_big,             // 200 with a body past the client's 1 MiB
    wrong_type,          // the normal answer labelled text/html
    new_request,         // a new shutdown request, pending from now on, in a normal answer
    repeat_id,           // the newest request issued before made pending again
    consume_fails,       // the report is refused with 500 and not recorded
};
inline constexpr std::size_t kFaultCount = 16;

// Which of the streamer's calls a draw is for.
enum class Endpoint { status, consume };

std::string_view fault_name(Fault fault);
std::optional<Fault> fault_from_name(std::string_view name);
bool fault_applies(Fault fault, Endpoint endpoint);
// Whether the client reads the answer as a successful call (every fault here fails the
// call except these, whose answer is whole and valid).
bool fault_is_read(Fault fault);

struct ChaosSettings {
    std::uint64_t seed = 0;
    std::array<unsigned, kFaultCount> weights{};  // by Fault's value

    // The weights used unless a list says otherwise.
    static ChaosSettings with_defaults(std::uint64_t seed);
};

// "--chaos" value: decimal digits, at most 20 of them, up to 2^64-1.
std::optional<std::uint64_t> parse_chaos_seed(std::string_view text);

// "--chaos-weights" value: "kind=weight,kind=weight"; kinds not listed keep their weight.
// Returns an error text (Korean) or nothing.
std::optional<std::string> apply_chaos_weights(std::string_view list, ChaosSettings& settings);

// A seeded draw: the same seed and the same order of calls give the same faults and
// the same request shapes on every platform (mt19937_64 is fully specified; no
// library distribution is used).
class ChaosSchedule {
public:
    explicit ChaosSchedule(const ChaosSettings& settings);

    Fault draw(Endpoint endpoint);
    // 0 .. n-1; n must be positive.
    std::uint64_t pick(std::uint64_t n);

    // The parts of a new shutdown request. `serial` counts the requests issued so far from
    // 1 and makes every id distinct as a JSON value. `tag` starts the actor when the actor
    // is text the client shows, so that an execution can be traced to its request; empty
    // when the actor has no text (absent, null, a number, empty).
    struct RequestShape {
        nlohmann::ordered_json id;
        std::optional<nlohmann::ordered_json> actor;  // absent when nullopt
        std::optional<nlohmann::ordered_json> delay;  // absent when nullopt
        std::string id_kind, actor_kind, delay_kind;
        std::string tag;
    };
    RequestShape request_shape(std::uint64_t serial);

private:
    ChaosSettings settings_;
    std::mt19937_64 random_;
};

}  // namespace vantrel::sim
