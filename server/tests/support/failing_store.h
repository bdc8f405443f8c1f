// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_store.h"

#include <atomic>

namespace vantrel::service::testing {

// A real store in front of which the test cuts the database off for one kind of call at a
// time: what an unreachable database answers (StoreError), with everything else real.
class FailingStore final : public SessionStore {
public:
    explicit FailingStore(SessionStore& real) : real_(real) {}

    std::atomic<bool> fail_updates{false};   // insert and update: every session operation
    std::atomic<bool> fail_presence{false};  // record_seen: the presence batches

    void insert(SessionRecord& session) override {
        if (fail_updates) throw StoreError("database unreachable (test)");
        real_.insert(session);
    }
    using SessionStore::update;
    bool update(SessionKey key, const Digest& hash, const std::function<bool(SessionRecord&)>& change,
                const std::function<void(const SessionRecord&)>& written) override {
        if (fail_updates) throw StoreError("database unreachable (test)");
        return real_.update(key, hash, change, written);
    }
    void record_seen(const std::vector<std::pair<std::int64_t, Millis>>& seen) override {
        if (fail_presence) throw StoreError("database unreachable (test)");
        real_.record_seen(seen);
    }
    int forget_open_codes() override { return real_.forget_open_codes(); }
    bool healthy() override { return !fail_updates && real_.healthy(); }

private:
    SessionStore& real_;
};

}  // namespace vantrel::service::testing
