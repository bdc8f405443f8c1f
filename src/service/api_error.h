// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/outside_text.h"

#include <stdexcept>
#include <string>

namespace vantrel {

// The one failure type of service traffic; its message is what the user sees, so it is cut
// to a readable length when it is made.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(const std::string& message) : std::runtime_error(readable_excerpt(message)) {}
};

}  // namespace vantrel
