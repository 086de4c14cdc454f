// One hub request: the absolute URL, the header fields, an optional inclusive byte range and
// the idle timeout, with the "Range" text the range is sent as.
#pragma once

#include "platform/net/URL.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace corvane {

// Header fields by name. Requests keep names as given (the transport treats them without
// regard to case); responses hold lower-cased names.
using HTTPHeaders = std::map<std::string, std::string>;

// Bytes `lower` to `upper` of an object, both included.
struct ClosedByteRange {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
    bool operator==(const ClosedByteRange&) const = default;
};

struct HTTPRequest {
    URL url;
    HTTPHeaders headers;
    std::optional<ClosedByteRange> byteRange;
    // Seconds without any data before the request fails.
    double timeout = 60.0;

    // "bytes=<lower>-<upper>", or absent without a byte range.
    std::optional<std::string> rangeHeaderValue() const;

    bool operator==(const HTTPRequest&) const = default;
};

// Names the request by its URL (without user info) and range; header values are never printed.
std::ostream& operator<<(std::ostream& stream, const HTTPRequest& request);

}  // namespace corvane
