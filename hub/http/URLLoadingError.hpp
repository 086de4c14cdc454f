// The failures of loading a URL that are not about the response's content: the network, the
// idle timeout, redirects that cannot or may not be followed, and limits that keep a hostile
// server from growing memory. The transport passes them to callers unchanged.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class URLLoadingError : public std::runtime_error {
public:
    // No byte moved for the idle timeout (connecting included).
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    // A redirect chain longer than the limit.
    struct TooManyRedirects {
        int limit = 0;
        bool operator==(const TooManyRedirects&) const = default;
    };
    // A request or redirect target that is not an http or https URL with a host.
    struct UnsupportedURL {
        std::string reason;
        bool operator==(const UnsupportedURL&) const = default;
    };
    // A whole-response body (never a download into a sink) larger than the limit.
    struct BodyTooLarge {
        std::uint64_t limit = 0;
        bool operator==(const BodyTooLarge&) const = default;
    };
    // A response head larger than the limit.
    struct HeadTooLarge {
        std::uint64_t limit = 0;
        bool operator==(const HeadTooLarge&) const = default;
    };
    // A request header name or value that cannot be sent as one header line.
    struct InvalidRequestHeader {
        std::string name;
        bool operator==(const InvalidRequestHeader&) const = default;
    };
    // No connection was made to the host: its name did not resolve, or it (or the proxy) could
    // not be reached. Nothing was sent and no response came.
    struct CannotConnect {
        enum class Reason { hostNotFound, proxyNotFound, connectionFailed };
        std::string host;
        Reason reason = Reason::connectionFailed;
        bool operator==(const CannotConnect&) const = default;
    };
    // Any other failure of the connection or the protocol, as libcurl reports it.
    struct Network {
        int code = 0;  // the CURLcode
        std::string message;
        bool operator==(const Network&) const = default;
    };
    using Case = std::variant<TimedOut, TooManyRedirects, UnsupportedURL, BodyTooLarge, HeadTooLarge,
                              InvalidRequestHeader, CannotConnect, Network>;

    explicit URLLoadingError(Case errorCase);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const URLLoadingError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);
    // Whether the host was never reached or stopped answering (no connection, the idle timeout, a
    // network failure mid-request), as opposed to a request or response this build refuses.
    bool isConnectionFailure() const;

private:
    Case case_;
};

std::ostream& operator<<(std::ostream& stream, const URLLoadingError& error);

}  // namespace corvane
