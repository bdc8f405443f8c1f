// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::service {

// The status answer of each session that polls, as the client reads it, kept between changes
// of the session: a poll every 3 s from every streamer then costs a lookup instead of a
// database transaction. Only sound while this process is the store's only writer, and only
// when every put and forget happens while the store is held, in the order of its commits:
// then an entry is always the answer to the newest committed state.
class StatusCache {
public:
    struct Entry {
        std::int64_t session_id = 0;
        Millis valid_until = 0;  // the time makes a change due then (a code to renew, a request expiring)
        std::shared_ptr<const std::string> answer;
    };

    // The entry for the session whose streamer token has this hash, while it is valid at `now`.
    std::optional<Entry> find(const Digest& token_hash, Millis now) const {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(token_hash);
        if (it == entries_.end() || now >= it->second.valid_until) return std::nullopt;
        return it->second;
    }

    void put(const Digest& token_hash, Entry entry) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(token_hash, std::move(entry));
    }

    void forget(const Digest& token_hash) {
        std::lock_guard lock(mutex_);
        entries_.erase(token_hash);
    }

    // After deletions the store does on its own (housekeeping): no entry may outlive its session.
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    // The digest is SHA-256: any eight of its bytes are already evenly spread.
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const noexcept {
            std::size_t value;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };

    mutable std::mutex mutex_;
    std::unordered_map<Digest, Entry, DigestHash> entries_;
};

}  // namespace vantrel::service
