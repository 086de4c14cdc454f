/*
 * Words each loading failure for the user and sorts out which ones mean that the host was not
 * reached or stopped answering. The constructor fixes the text from the case, so what(), describe
 * and the stream operator agree.
 */
#include "hub/http/URLLoadingError.hpp"

#include "platform/types/Overloaded.hpp"

namespace corvane {

// describe runs first, in the base initialiser, while errorCase is still intact; the move into
// case_ follows.
URLLoadingError::URLLoadingError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string URLLoadingError::describe(const Case& errorCase) {
    return std::visit(
        Overloaded{
            [](const TimedOut&) { return std::string("the request timed out: no data arrived within its timeout"); },
            [](const TooManyRedirects& c) {
                return "the request was redirected more than " + std::to_string(c.limit) + " times";
            },
            [](const UnsupportedURL& c) { return "unsupported URL: " + c.reason; },
            [](const BodyTooLarge& c) {
                return "the response body is larger than the " + std::to_string(c.limit) + "-byte limit";
            },
            [](const HeadTooLarge& c) {
                return "the response head is larger than the " + std::to_string(c.limit) + "-byte limit";
            },
            [](const InvalidRequestHeader& c) {
                return "request header '" + c.name + "' cannot be sent: its name or value holds a forbidden character";
            },
            [](const CannotConnect& c) {
                // An empty host gives "could not connect to the server".
                const std::string host = c.host.empty() ? std::string("the server") : c.host;
                switch (c.reason) {
                    case CannotConnect::Reason::hostNotFound:
                        return "could not connect to " + host + ": its name could not be resolved";
                    case CannotConnect::Reason::proxyNotFound:
                        return "could not connect to " + host + ": the proxy's name could not be resolved";
                    // Has no detail to add, so it leaves the switch for the plain sentence below.
                    case CannotConnect::Reason::connectionFailed:
                        break;
                }
                return "could not connect to " + host;
            },
            [](const Network& c) { return c.message; },
        },
        errorCase);
}

// Redirect, URL, header and size-limit failures give false. A host or proxy name that did not
// resolve gives true, since it is held as CannotConnect.
bool URLLoadingError::isConnectionFailure() const {
    return std::holds_alternative<CannotConnect>(case_) || std::holds_alternative<TimedOut>(case_) ||
           std::holds_alternative<Network>(case_);
}

std::ostream& operator<<(std::ostream& stream, const URLLoadingError& error) { return stream << error.what(); }

}  // namespace corvane
