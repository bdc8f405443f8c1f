// SPDX-License-Identifier: Apache-2.0
// Reading a rule's outcome in a test: the value it gave, or the status it refused with.
#pragma once

#include "core/session_service.h"

#include <gtest/gtest.h>

#include <variant>

namespace vantrel::service::testing {

// The value; a refusal fails the test (and the value read is then not to be trusted).
template <class T>
const T& ok(const Outcome<T>& outcome) {
    if (const auto* problem = std::get_if<Problem>(&outcome))
        ADD_FAILURE() << "refused: " << problem->status << " " << problem->detail;
    return std::get<T>(outcome);
}

// The refusal's status; 0 when it was not refused.
template <class T>
int refused(const Outcome<T>& outcome) {
    const auto* problem = std::get_if<Problem>(&outcome);
    return problem ? problem->status : 0;
}

}  // namespace vantrel::service::testing
