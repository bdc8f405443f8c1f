// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_store.h"

#include <memory>
#include <string>
#include <vector>

namespace vantrel::service::testing {

// One kind of store, as the tests that every store must pass use it: a database of its own,
// stores opened on it, and what a test does behind a store's back.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;

    // A store on this backend's database, as a service (re)started on it opens it.
    virtual std::unique_ptr<SessionStore> open() = 0;
    // Runs SQL on the database directly.
    virtual void exec(const std::string& sql) = 0;
    // Every byte the database holds on disk (with its log), to look for what must not be there.
    virtual std::string bytes_on_disk() = 0;
};

// "sqlite": a fresh data folder; "postgres": a fresh database in the test cluster.
std::unique_ptr<StoreBackend> make_store_backend(const std::string& kind);

inline const std::vector<std::string> kStoreKinds = {"sqlite", "postgres"};

}  // namespace vantrel::service::testing
