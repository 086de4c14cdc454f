// Test help for the catalog's and the hub clients' refusals: the text a call fails with.
#pragma once

#include <functional>
#include <string>

#include "catalog/snapshot/CatalogError.hpp"

namespace corvane::testing {

// The CatalogError text `call` throws, or "no error" when it returns.
inline std::string catalogErrorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const CatalogError& error) {
        return error.what();
    }
    return "no error";
}

// The text of a malformedResponse with `reason`.
inline std::string malformedText(const std::string& reason) { return "malformed response: " + reason; }

}  // namespace corvane::testing
