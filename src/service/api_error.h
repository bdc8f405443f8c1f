#pragma once

#include <stdexcept>
#include <string>

namespace vantrel {

// The one failure type of service traffic; its message is what the user sees.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vantrel
