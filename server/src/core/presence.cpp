#include "core/presence.h"

#include <algorithm>

namespace vantrel::service {

void Presence::seen(std::int64_t session_id, Millis at) {
    std::lock_guard lock(mutex_);
    Millis& last = last_seen_[session_id];
    last = std::max(last, at);
    unwritten_[session_id] = last;
}

Millis Presence::last_seen(std::int64_t session_id) const {
    std::lock_guard lock(mutex_);
    const auto it = last_seen_.find(session_id);
    return it == last_seen_.end() ? 0 : it->second;
}

std::vector<std::pair<std::int64_t, Millis>> Presence::take_unwritten() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::int64_t, Millis>> batch(unwritten_.begin(), unwritten_.end());
    unwritten_.clear();
    return batch;
}

}  // namespace vantrel::service
