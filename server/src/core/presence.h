// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::service {

// When each session's client last polled. Kept in memory, since a status poll every 3 s per
// streamer must not write the database each time; written to the store in batches, so a
// restarted service still knows roughly who was there.
class Presence {
public:
    using Batch = std::vector<std::pair<std::int64_t, Millis>>;

    void seen(std::int64_t session_id, Millis at);
    // 0 when this instance has not seen it, or has forgotten it.
    Millis last_seen(std::int64_t session_id) const;
    // What was seen since it was last taken, for the store: at most `limit` sessions, those
    // never taken or taken longest ago first, so that a large crowd is written in turns
    // rather than all at once.
    Batch take_unwritten(std::size_t limit = std::numeric_limits<std::size_t>::max());
    // A batch the store did not take: written with the next one, where a newer time seen
    // meanwhile wins.
    void keep_unwritten(const Batch& batch);
    // Forgets the sessions last seen before `cutoff` whose time is written: the store holds
    // it from then on. Sessions come and go for months; the memory must not grow with them.
    void forget_written_before(Millis cutoff);
    // How many sessions are remembered.
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, Millis> last_seen_;
    std::unordered_map<std::int64_t, Millis> unwritten_;
    std::unordered_map<std::int64_t, std::uint64_t> taken_in_;  // the round it was last taken in
    std::uint64_t round_ = 0;
};

}  // namespace vantrel::service
