// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service_process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

// The session service (its own binary, on a data folder of its own) behind a thin
// pass-through that notes when things happen: the client talks to the pass-through, which
// forwards every call to the service and records, per shutdown request id, when the status
// answer carrying it had been written out and when the consume report came in. It can also
// hold status calls, as a stalling service would.
class ServiceStub {
public:
    // Starts the service the build made beside the bench (vantrel-session-service); throws
    // std::runtime_error when it does not start.
    ServiceStub();
    ~ServiceStub();

    std::string client_url() const;  // what the client is pointed at

    // Set once the client has created a session through us.
    std::optional<std::string> manager_code() const;
    bool wait_for_session(Clock::time_point deadline);

    // Set once the client has told the service, through us, that shutdown is allowed: the
    // streamer ticked the allow box, which the client itself also requires.
    bool wait_for_allow(Clock::time_point deadline);
    // The manager's side (its JSON API with the bearer token), straight to the service.
    void join_as_manager();
    // Returns the new request's id once the service has accepted it.
    std::string request_shutdown();

    int status_answers() const { return status_answers_.load(); }
    std::optional<Clock::time_point> status_sent(const std::string& request_id) const;
    std::optional<Clock::time_point> consume_received(const std::string& request_id) const;

    // While set, status calls get no answer (until cleared or the client gives up).
    void set_stall(bool stall) { stall_ = stall; }

private:
    void forward(const std::string& method, const std::string& path, const std::string& query,
                 const std::string& body, std::string& out_body, int& out_status) const;

    test::ServiceProcess service_;
    std::unique_ptr<httplib::Server> server_;
    std::thread server_thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> token_;
    std::optional<std::string> code_;
    bool allowed_ = false;
    std::string manager_token_;
    std::map<std::string, Clock::time_point> status_sent_;
    std::map<std::string, Clock::time_point> consume_received_;
    std::atomic<int> status_answers_{0};
    std::atomic<bool> stall_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace vantrel::bench
