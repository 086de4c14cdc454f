// One HTTP response: status, header fields under lower-cased names and an optional body, with
// the values the hub clients and the download manager derive from the headers (served byte
// range, linked size and entity tag, commit, next page of a paginated listing).
#pragma once

#include "hub/http/HTTPRequest.hpp"
#include "platform/net/URL.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

using HTTPBody = std::vector<std::uint8_t>;

// The three numbers of a "content-range" value "bytes <first>-<last>/<total>".
struct HTTPContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    bool operator==(const HTTPContentRange&) const = default;
};

class HTTPResponse {
public:
    // The pagination link of a response: a next page, a link that names one badly, or none.
    struct NextPage {
        struct Url {
            URL url;
            bool operator==(const Url&) const = default;
        };
        struct Malformed {
            std::string text;
            bool operator==(const Malformed&) const = default;
        };
        struct Absent {
            bool operator==(const Absent&) const = default;
        };
        std::variant<Url, Malformed, Absent> value;
        bool operator==(const NextPage&) const = default;
    };

    HTTPResponse() = default;
    // Lower-cases every header name; of names that collide, the one sorting last as given wins.
    HTTPResponse(std::int64_t statusCode, const HTTPHeaders& headers, std::optional<HTTPBody> body = std::nullopt);

    std::int64_t statusCode = 0;
    HTTPHeaders headers;
    std::optional<HTTPBody> body;

    // The value under `name` lower-cased, or absent.
    std::optional<std::string> value(std::string_view name) const;

    std::optional<HTTPContentRange> contentRange() const;
    std::optional<std::uint64_t> linkedSize() const;
    std::optional<std::string> repoCommit() const;
    std::optional<std::string> linkedETag() const;
    NextPage nextPage() const;
    std::optional<URL> nextPageURL() const;

    bool operator==(const HTTPResponse&) const = default;
};

// Lower-cased ASCII.
std::string lowercasedASCII(std::string_view text);
// `text` without spaces and tabs at both ends.
std::string_view trimmingSpacesAndTabs(std::string_view text);
// `text` without white space and line breaks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trimmingWhitespace(std::string_view text);
// A decimal unsigned 64-bit number of ASCII digits only; absent when empty, any other
// character, or too large.
std::optional<std::uint64_t> parseDecimalUInt64(std::string_view text);
// Entity-tag normalisation: trimmed of spaces and tabs, a leading "W/" dropped, then one pair
// of surrounding double quotes dropped.
std::string normalisedEntityTag(std::string_view text);

std::ostream& operator<<(std::ostream& stream, const HTTPResponse::NextPage& page);
// Status, header names (never their values) and the body's size.
std::ostream& operator<<(std::ostream& stream, const HTTPResponse& response);

}  // namespace corvane
