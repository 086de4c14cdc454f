// The failures of the HTTP transport and the download sink, each with the text shown to the
// user. A rejected response is carried whole so that a caller can classify it.
#pragma once

#include "hub/http/HTTPRequest.hpp"
#include "hub/http/HTTPResponse.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// what() is fixed from the case at construction, so code that must react to a failure reads
// errorCase() instead of parsing text. Each alternative defaults its own equality because the
// variant comparison in operator== needs it.
class HTTPTransportError : public std::runtime_error {
public:
    struct NotHTTP {
        std::string url;  // "?" when unknown
        bool operator==(const NotHTTP&) const = default;
    };
    struct CannotOpenFile {
        std::string path;
        std::string reason;
        bool operator==(const CannotOpenFile&) const = default;
    };
    struct WriteFailed {
        std::string path;
        std::string reason;
        bool operator==(const WriteFailed&) const = default;
    };
    struct InvalidSink {
        std::string reason;
        bool operator==(const InvalidSink&) const = default;
    };
    // Only statusCode and reason reach the message; headers and body are available through
    // errorCase().
    struct ResponseRejected {
        std::int64_t statusCode = 0;
        HTTPHeaders headers;
        // An absent body and an empty one are different values and compare unequal.
        std::optional<HTTPBody> body;
        std::string reason;
        bool operator==(const ResponseRejected&) const = default;
    };
    // With expected 100 and actual 40 the text reads "response body is 40 bytes; exactly 100 were
    // required".
    struct ResponseBodyLength {
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
        bool operator==(const ResponseBodyLength&) const = default;
    };
    struct DiscardFailed {
        std::string reason;
        bool operator==(const DiscardFailed&) const = default;
    };
    // Carries no data, so two cancellations compare equal.
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Case = std::variant<NotHTTP, CannotOpenFile, WriteFailed, InvalidSink, ResponseRejected, ResponseBodyLength,
                              DiscardFailed, Cancelled>;

    explicit HTTPTransportError(Case errorCase);

    const Case& errorCase() const noexcept { return case_; }
    bool isCancelled() const noexcept { return std::holds_alternative<Cancelled>(case_); }
    // Compares the structured cases, not the texts: two WriteFailed errors are equal when path and
    // reason both match.
    bool operator==(const HTTPTransportError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

std::ostream& operator<<(std::ostream& stream, const HTTPTransportError& error);

}  // namespace corvane
