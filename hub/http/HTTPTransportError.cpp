/*
 * Builds the user-visible text of a transport failure from its structured case, once, at
 * construction; afterwards the exception hands out both, and printing it writes the same text.
 */
#include "hub/http/HTTPTransportError.hpp"

#include "platform/types/Overloaded.hpp"

namespace corvane {

// The base class is initialised before case_, so describe reads errorCase before the move can
// empty it.
HTTPTransportError::HTTPTransportError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string HTTPTransportError::describe(const Case& errorCase) {
    // There is no catch-all branch, so a new alternative needs its own text before this compiles.
    // std::visit also requires one return type, hence the explicit std::string for cancellation.
    return std::visit(
        Overloaded{
            [](const NotHTTP& c) { return "'" + c.url + "' did not answer with an HTTP response"; },
            [](const CannotOpenFile& c) { return "cannot open '" + c.path + "': " + c.reason; },
            [](const WriteFailed& c) { return "write to '" + c.path + "' failed: " + c.reason; },
            [](const InvalidSink& c) { return "download sink is unavailable: " + c.reason; },
            [](const ResponseRejected& c) {
                return "HTTP " + std::to_string(c.statusCode) + " response cannot supply this download: " + c.reason;
            },
            [](const ResponseBodyLength& c) {
                return "response body is " + std::to_string(c.actual) + " bytes; exactly " +
                       std::to_string(c.expected) + " were required";
            },
            [](const DiscardFailed& c) { return "rejected response bytes could not be discarded: " + c.reason; },
            [](const Cancelled&) { return std::string("cancelled"); },
        },
        errorCase);
}

std::ostream& operator<<(std::ostream& stream, const HTTPTransportError& error) { return stream << error.what(); }

}  // namespace corvane
