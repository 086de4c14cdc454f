// Test helper: the text of the error an action throws, or "no error".
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace corvane::testing {

inline std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace corvane::testing
