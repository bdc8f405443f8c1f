// SPDX-License-Identifier: Apache-2.0
#include "api/store_health.h"

#include <iostream>
#include <utility>

namespace vantrel::service {

namespace {
// Distinct causes remembered for the log's counts; a store has a handful, this bounds a
// message that carries something variable.
constexpr std::size_t kMaxCauses = 64;
// Long enough for the store's own message, short enough for one log line.
constexpr std::size_t kLongestCause = 300;
}  // namespace

StoreHealth::StoreHealth(Settings settings) : settings_(std::move(settings)) {}

void StoreHealth::write_log(const std::string& line) {
    if (settings_.log) {
        settings_.log(line);
    } else {
        std::cerr << line << std::endl;
    }
}

void StoreHealth::failed(const std::string& what, Millis now) {
    const std::string cause = what.substr(0, kLongestCause);
    std::string line;
    {
        std::lock_guard lock(mutex_);
        write_failed_ = now;
        auto found = causes_.find(cause);
        if (found == causes_.end()) {
            if (causes_.size() >= kMaxCauses) {
                for (auto it = causes_.begin(); it != causes_.end();)
                    it = now - it->second.logged >= settings_.log_interval && it->second.suppressed == 0
                             ? causes_.erase(it)
                             : std::next(it);
            }
            if (causes_.size() >= kMaxCauses) return;  // counted nowhere: the log is full of causes already
            causes_.emplace(cause, Cause{now, 0});
            line = "store call failed: " + cause;
        } else if (now - found->second.logged >= settings_.log_interval) {
            line = "store call failed: " + cause;
            if (found->second.suppressed > 0)
                line += " (and " + std::to_string(found->second.suppressed) + " more times since the last line)";
            found->second = Cause{now, 0};
        } else {
            ++found->second.suppressed;
            return;
        }
    }
    write_log(line);
}

void StoreHealth::wrote() {
    std::lock_guard lock(mutex_);
    write_failed_.reset();
}

bool StoreHealth::disk_low(Millis now) {
    if (!settings_.free_disk_bytes || settings_.min_free_disk_bytes == 0) return false;
    std::lock_guard lock(mutex_);
    if (!disk_checked_ || now - *disk_checked_ >= settings_.disk_check_interval || now < *disk_checked_) {
        const auto free = settings_.free_disk_bytes();
        // A file system that cannot be asked is not taken for a full one: the store's own
        // failures tell then.
        disk_low_ = free && *free < settings_.min_free_disk_bytes;
        disk_checked_ = now;
    }
    return disk_low_;
}

std::optional<std::string> StoreHealth::failing(SessionStore& store, Millis now) {
    if (disk_low(now)) return "free disk space is below the floor";
    if (!store.healthy()) return "the database does not answer or is damaged";
    std::lock_guard lock(mutex_);
    if (write_failed_ && now - *write_failed_ < settings_.failure_memory)
        return "the last write to the database failed";
    write_failed_.reset();
    return std::nullopt;
}

}  // namespace vantrel::service
