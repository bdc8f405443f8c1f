// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"
#include "core/session_store.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::service {

// What GET /healthz tells: whether the store can be read and written now. A load balancer, a
// monitor or systemd acts on it, so it is a fact checked each time, not a constant.
//
// It also keeps the log of failed store calls: each cause once, then at most one line a
// minute for it with a count of those not written, so that a failing disk neither hides nor
// floods the log. A cause is the store's own text, which names no token, code or person.
//
// Times are readings of the monotonic clock (Clock::monotonic).
class StoreHealth {
public:
    struct Settings {
        // Creates are refused and health fails below this much free space; 0: no floor.
        std::uint64_t min_free_disk_bytes = 256ull << 20;
        // Free bytes where the database lies; none (PostgreSQL, another machine's disk): the
        // floor is not checked.
        std::function<std::optional<std::uint64_t>()> free_disk_bytes;
        // statvfs at most this often: the answer is shared by every request meanwhile.
        Millis disk_check_interval = 5'000;
        // A remembered write failure ends with a write that succeeds, or when no store call
        // has failed for this long: a service that a load balancer took out of rotation for
        // its health gets no writes to prove itself with.
        Millis failure_memory = 60'000;
        Millis log_interval = 60'000;
        // Where the lines go; none: standard error.
        std::function<void(const std::string&)> log;
    };

    explicit StoreHealth(Settings settings);

    // A store call ended in StoreError: remembered, and logged as above.
    void failed(const std::string& cause, Millis now);
    // A call that writes to the store succeeded: the store takes writes again.
    void wrote();
    // Whether free space is below the floor (checked at most every disk_check_interval).
    bool disk_low(Millis now);
    // Nothing while the store reads and writes; else a short reason, without any secret.
    std::optional<std::string> failing(SessionStore& store, Millis now);

private:
    struct Cause {
        Millis logged = 0;
        long long suppressed = 0;
    };
    void write_log(const std::string& line);

    Settings settings_;
    std::mutex mutex_;
    std::optional<Millis> write_failed_;  // the latest failure not yet followed by a write
    std::optional<Millis> disk_checked_;
    bool disk_low_ = false;
    std::map<std::string, Cause> causes_;
};

}  // namespace vantrel::service
