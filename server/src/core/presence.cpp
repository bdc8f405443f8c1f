// SPDX-License-Identifier: Apache-2.0
#include "core/presence.h"

#include <algorithm>
#include <iterator>

namespace vantrel::service {

// Tracks the newest poll time of each session and which of those times still have to reach the
// store. A time enters both maps in seen(), leaves unwritten_ in take_unwritten(), and comes back
// through keep_unwritten() if the write failed. One mutex guards the maps and the round counter.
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

Presence::Batch Presence::take_unwritten(std::size_t limit) {
    std::lock_guard lock(mutex_);
    // Rounds start at 1, so the 0 that last_taken gives for a session never taken sorts first.
    ++round_;
    Batch batch(unwritten_.begin(), unwritten_.end());
    if (batch.size() > limit) {
        auto last_taken = [this](std::int64_t session_id) {
            const auto it = taken_in_.find(session_id);
            return it == taken_in_.end() ? 0 : it->second;
        };
        // Only the split matters, not the order within it: with limit 2 and rounds 0, 3 and 1, the
        // sessions at 0 and 1 are taken.
        std::nth_element(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(limit), batch.end(),
                         [&](const auto& a, const auto& b) { return last_taken(a.first) < last_taken(b.first); });
        batch.resize(limit);
    }
    for (const auto& [session_id, at] : batch) {
        unwritten_.erase(session_id);
        taken_in_[session_id] = round_;
    }
    return batch;
}

void Presence::keep_unwritten(const Batch& batch) {
    std::lock_guard lock(mutex_);
    for (const auto& [session_id, at] : batch) {
        Millis& unwritten = unwritten_[session_id];
        unwritten = std::max(unwritten, at);
        // Remembered again if it was forgotten meanwhile: until it is written, only this
        // memory has it.
        Millis& last = last_seen_[session_id];
        last = std::max(last, unwritten);
    }
}

void Presence::forget_written_before(Millis cutoff) {
    std::lock_guard lock(mutex_);
    for (auto it = last_seen_.begin(); it != last_seen_.end();) {
        // Its round goes too, so a forgotten session that returns counts as never taken.
        const bool forget = it->second < cutoff && !unwritten_.contains(it->first);
        if (forget) taken_in_.erase(it->first);
        it = forget ? last_seen_.erase(it) : std::next(it);
    }
}

std::size_t Presence::size() const {
    std::lock_guard lock(mutex_);
    return last_seen_.size();
}

}  // namespace vantrel::service
