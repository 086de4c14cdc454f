// The text of a caught failure, as the application records it for the user.
#pragma once

#include <exception>
#include <string>

namespace corvane {

// The exception's own description; "unknown error" for anything that is not a std::exception.
std::string failureDescription(const std::exception_ptr& failure);

}  // namespace corvane
