#pragma once

#include "core/session_record.h"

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
    void seen(std::int64_t session_id, Millis at);
    // 0 when this instance has not seen it.
    Millis last_seen(std::int64_t session_id) const;
    // What was seen since the last call, for the store.
    std::vector<std::pair<std::int64_t, Millis>> take_unwritten();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, Millis> last_seen_;
    std::unordered_map<std::int64_t, Millis> unwritten_;
};

}  // namespace vantrel::service
