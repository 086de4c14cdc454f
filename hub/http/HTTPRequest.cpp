/*
 * Builds the range text of a request and reuses it when printing the request.
 */
#include "hub/http/HTTPRequest.hpp"

namespace corvane {

std::optional<std::string> HTTPRequest::rangeHeaderValue() const {
    if (!byteRange) return std::nullopt;
    // Both ends are inclusive: 0 and 99 give "bytes=0-99", 100 bytes.
    return "bytes=" + std::to_string(byteRange->lower) + "-" + std::to_string(byteRange->upper);
}

std::ostream& operator<<(std::ostream& stream, const HTTPRequest& request) {
    stream << "GET " << request.url;
    if (auto range = request.rangeHeaderValue()) stream << " (" << *range << ")";
    return stream;
}

}  // namespace corvane
