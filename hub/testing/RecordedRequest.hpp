// A request as a test server received it: method, target (path and query as sent) and header
// fields under lower-cased names, repeated fields joined with ", ".
#pragma once

#include "hub/http/HTTPRequest.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    HTTPHeaders headers;

    std::optional<std::string> header(std::string_view name) const;
    // Adds one field, lower-casing the name and joining a repeated one.
    void addHeader(std::string_view name, std::string_view value);
};

// Method and target only: header values are not printed.
std::ostream& operator<<(std::ostream& stream, const RecordedRequest& request);

}  // namespace corvane::testing
