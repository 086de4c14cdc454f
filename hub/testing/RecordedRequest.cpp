#include "hub/testing/RecordedRequest.hpp"

#include "hub/http/HTTPResponse.hpp"

namespace corvane::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto found = headers.find(lowercasedASCII(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

void RecordedRequest::addHeader(std::string_view name, std::string_view value) {
    auto [entry, inserted] = headers.try_emplace(lowercasedASCII(name), value);
    if (!inserted) entry->second += ", " + std::string(value);
}

std::ostream& operator<<(std::ostream& stream, const RecordedRequest& request) {
    return stream << request.method << " " << request.target;
}

}  // namespace corvane::testing
