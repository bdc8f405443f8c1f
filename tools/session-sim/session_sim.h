#pragma once

#include "chaos.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::sim {

// An in-memory session service on loopback, for tests, rehearsal and demos.
//
// Streamer side, as the client speaks it:
//   POST /shutdown/session/create        {streamer_name, shutdown_delay_sec}
//   POST /shutdown/session/refresh-code  {streamer_token}
//   POST /shutdown/session/toggle        {streamer_token, allow_shutdown}
//   POST /shutdown/session/delay         {streamer_token, shutdown_delay_sec}
//   GET  /shutdown/session/status?streamer_token=...
//   POST /shutdown/consume               {streamer_token, request_id, result}
// Manager side, used by the manager page (GET / or /manager) and by tests:
//   POST /shutdown/manager/join          {manager_code, manager_name}
//   POST /shutdown/manager/request       {manager_token}
//   POST /shutdown/manager/leave         {manager_token}
//   GET  /shutdown/manager/state?manager_token=...
// Every error is a non-2xx status with a JSON object body {"detail": "<Korean text>"}.
class SessionSimulator {
public:
    // One call per answered request. `path` never carries the query string and
    // nothing of the body, so tokens stay out of whatever the callback writes.
    using RequestLog =
        std::function<void(const std::string& method, const std::string& path, int status)>;

    SessionSimulator();
    ~SessionSimulator();
    SessionSimulator(const SessionSimulator&) = delete;
    SessionSimulator& operator=(const SessionSimulator&) = delete;

    // Binds and serves on a background thread; port 0 picks a free one.
    // Returns the bound port, or -1 when binding failed. Sessions survive a
    // stop() and a later start().
    int start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();

    // Runs on the server's worker threads. Set it before start().
    void set_request_log(RequestLog log);

    // Chaos mode, off unless set before start(): each status poll and consume report draws
    // a fault from the settings' schedule (chaos.h). Shutdown requests are then issued by
    // the draws as well as by managers, only while the session allows them.
    void set_chaos(const ChaosSettings& settings);

    // Chaos mode's record of each status poll and consume report, one JSON object each,
    // written when the answer is complete (or given up). Members: "seq" (order of arrival),
    // "t0"/"t1" (arrival and end, seconds since the epoch), "endpoint" ("status" or
    // "consume"), "session" (its number, never its token), "fault", "http" (the status
    // sent, 0 when none), "read" (whether the client gets a whole, valid 200 answer),
    // "pending" (a status answer's pending request id, or null), "issued" (a request the
    // draw made pending: id, serial, tag and the kinds of its parts), "request_id" and
    // "recorded" (a consume report's id and whether it was accepted). Runs on the server's
    // worker threads. Set it before start().
    using ChaosLog = std::function<void(const nlohmann::ordered_json& record)>;
    void set_chaos_log(ChaosLog log);

    // Consume reports accepted so far, as their JSON bodies, members in the
    // order in which they arrived.
    std::vector<nlohmann::ordered_json> consume_reports() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::sim
