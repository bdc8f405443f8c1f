// SPDX-License-Identifier: Apache-2.0
#include "api/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vantrel::service {

namespace {
// Shared bucket for new keys once the map is full; the sweep in bucket() skips it.
const std::string kOverflowKey = "\x01overflow";
}

RateLimiter::RateLimiter(Settings settings, std::size_t max_keys)
    : settings_(settings), max_keys_(std::max<std::size_t>(max_keys, 1)) {}

void RateLimiter::refill(Bucket& bucket, Millis now) const {
    if (now > bucket.updated) {
        // At 10 per hour, 360,000 ms gains exactly 1 token; fractions are kept.
        const double gained = static_cast<double>(now - bucket.updated) * settings_.per_hour / 3'600'000.0;
        bucket.tokens = std::min(settings_.capacity, bucket.tokens + gained);
    }
    // Never moves back, so an earlier reading cannot make the same span count twice.
    bucket.updated = std::max(bucket.updated, now);
}

// Call with mutex_ held, and use the returned reference only under that lock, since a later sweep
// may erase the bucket.
RateLimiter::Bucket& RateLimiter::bucket(const std::string& key, Millis now) {
    if (auto it = buckets_.find(key); it != buckets_.end()) {
        refill(it->second, now);
        return it->second;
    }
    if (buckets_.size() >= max_keys_) {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            refill(it->second, now);
            // A full bucket equals a newly made one, so forgetting it loses no spending.
            const bool full = it->second.tokens >= settings_.capacity && it->first != kOverflowKey;
            it = full ? buckets_.erase(it) : std::next(it);
        }
    }
    const std::string& stored = buckets_.size() >= max_keys_ ? kOverflowKey : key;
    auto [it, added] = buckets_.try_emplace(stored, Bucket{settings_.capacity, now});
    // Reached only when the overflow bucket already existed, as the lookup above missed `key`.
    if (!added) refill(it->second, now);
    return it->second;
}

int RateLimiter::take(const std::string& key, Millis now) {
    std::lock_guard lock(mutex_);
    Bucket& b = bucket(key, now);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return 0;
    }
    if (settings_.per_hour <= 0) return 3600;
    // With 0.25 tokens at 10 per hour: 0.75 * 360 = 270 seconds.
    const double seconds = (1 - b.tokens) * 3600.0 / settings_.per_hour;
    // At least 1, because 0 tells the caller a token was taken.
    return std::max(1, static_cast<int>(std::ceil(seconds)));
}

void RateLimiter::refund(const std::string& key, Millis now) {
    std::lock_guard lock(mutex_);
    Bucket& b = bucket(key, now);
    b.tokens = std::min(settings_.capacity, b.tokens + 1);
}

std::size_t RateLimiter::keys() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

}  // namespace vantrel::service
