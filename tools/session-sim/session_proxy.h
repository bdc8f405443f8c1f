// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chaos.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::sim {

// The session service a proxy forwards to.
struct Upstream {
    std::string host;  // without brackets for IPv6
    int port = 0;
};

// "http://HOST:PORT", optionally ending in "/": HOST an IPv4 address, a name, or an IPv6
// address in brackets. Nothing else (no path, no https).
std::optional<Upstream> parse_upstream(std::string_view url);

// A fault-injecting HTTP proxy in front of the session service, on loopback, for tests,
// soak runs and rehearsals. The session rules live in the service alone: every request is
// forwarded to it and its answer passed back unchanged (status, headers, body).
//
// In chaos mode (set_chaos) each status poll (GET /shutdown/session/status) and each consume
// report (POST /shutdown/consume) draws a fault from a seeded schedule (chaos.h) and the
// answer goes back as the fault shapes it. Two faults make up shutdown requests: new_request
// puts a request of odd shape (ids, actors and delays no real service sends) into the status
// answers of that session from then on, repeat_id makes the newest of them pending again.
// Either happens only while the service's own answer says allow_shutdown is true, and a
// made-up request is dropped when an answer says it is false, as the service withdraws its
// own. The proxy remembers the ids it made up, per session, and answers their consume
// reports itself; reports of the service's own requests are forwarded. A report that draws
// a fault the client cannot read is not forwarded at all: the request stays pending, as with
// a service that lost it.
class SessionProxy {
public:
    // One call per answered request. `path` never carries the query string and nothing of
    // the body, so tokens stay out of whatever the callback writes.
    using RequestLog =
        std::function<void(const std::string& method, const std::string& path, int status)>;

    explicit SessionProxy(Upstream upstream);
    ~SessionProxy();
    SessionProxy(const SessionProxy&) = delete;
    SessionProxy& operator=(const SessionProxy&) = delete;

    // Binds and serves on background threads; port 0 picks a free one. Returns the bound
    // port, or -1 when binding failed. What the proxy remembers (made-up requests, reports)
    // survives a stop() and a later start().
    int start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();

    // Runs on the server's worker threads. Set it before start().
    void set_request_log(RequestLog log);

    // Chaos mode, off unless set before start(). Setting it again (between a stop() and a
    // start()) begins a new schedule.
    void set_chaos(const ChaosSettings& settings);

    // Chaos mode's record of each status poll and consume report, one JSON object each,
    // written when the answer is complete (or given up). Members: "seq" (order of arrival),
    // "t0"/"t1" (arrival and end, seconds since the epoch), "endpoint" ("status" or
    // "consume"), "session" (its number, never its token; null while unknown), "fault",
    // "upstream" (the service's status for a forwarded call, 0 when it could not be
    // reached), "http" (the status sent, 0 when none), "read" (whether the client gets a
    // whole, valid 200 answer), "pending" (a status answer's pending request id, or null),
    // "issued" (a request the draw made pending: id, serial, tag and the kinds of its parts),
    // "not_allowed" (an issuing draw the session did not allow), "withdrawn" (a made-up
    // request dropped because the session no longer allows requests), "request_id" and
    // "recorded" (a consume report's id and whether it was accepted), "made_up" (the report
    // was for a request the proxy made up and was answered by the proxy). Runs on the
    // server's worker threads. Set it before start().
    using ChaosLog = std::function<void(const nlohmann::ordered_json& record)>;
    void set_chaos_log(ChaosLog log);

    // Consume reports accepted so far, as their JSON bodies (members in the order in which
    // they arrived): those the service accepted and those of made-up requests.
    std::vector<nlohmann::ordered_json> consume_reports() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::sim
