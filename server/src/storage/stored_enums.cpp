// SPDX-License-Identifier: Apache-2.0
#include "storage/stored_enums.h"

#include "core/session_store.h"

#include <string>

namespace vantrel::service {

namespace {
// Translates the two request enums into the words a store keeps and back again, with a matched
// pair of functions for each enum. Words are compared exactly, case included, and a value or word
// with no match ends in fail, which throws StoreError, so the caller never gets a default in its
// place.
[[noreturn]] void fail(const std::string& what) { throw StoreError("session store: " + what); }
}  // namespace

const char* to_text(RequestState state) {
    switch (state) {
        case RequestState::pending: return "pending";
        case RequestState::executed: return "executed";
        case RequestState::cancelled: return "cancelled";
    }
    // Reached when no case matches; fail is [[noreturn]], so the function needs no return value
    // here.
    fail("a request has a state this build cannot store");
}

const char* to_text(CancelReason reason) {
    switch (reason) {
        case CancelReason::none: return "none";
        case CancelReason::allow_off: return "allow_off";
        case CancelReason::manager_removed: return "manager_removed";
        case CancelReason::manager_left: return "manager_left";
    }
    fail("a request has a cancel reason this build cannot store");
}

// A new state needs its word here and in to_text alike, or what is stored cannot be read back.
RequestState state_from_text(std::string_view text) {
    if (text == "pending") return RequestState::pending;
    if (text == "executed") return RequestState::executed;
    if (text == "cancelled") return RequestState::cancelled;
    fail("a stored request has an unknown state");
}

CancelReason reason_from_text(std::string_view text) {
    if (text == "none") return CancelReason::none;
    if (text == "allow_off") return CancelReason::allow_off;
    if (text == "manager_removed") return CancelReason::manager_removed;
    if (text == "manager_left") return CancelReason::manager_left;
    fail("a stored request has an unknown cancel reason");
}

}  // namespace vantrel::service
