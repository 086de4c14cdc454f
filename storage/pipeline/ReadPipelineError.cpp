/*
 * Builds the exception's text once, at construction, from the case it carries. The constructor
 * passes the case to describe(), hands the resulting text to std::runtime_error and then keeps the
 * case itself, so what() and value() tell of the same failure.
 */
#include "storage/pipeline/ReadPipelineError.hpp"

#include "platform/files/FileError.hpp"
#include "platform/text/NumberText.hpp"
#include "platform/types/Overloaded.hpp"

namespace corvane {

// The base is initialized before the member, so describe() reads the case before it is moved from.
ReadPipelineError::ReadPipelineError(Case value) : std::runtime_error(describe(value)), value_(std::move(value)) {}

std::string ReadPipelineError::describe(const Case& value) {
    using std::to_string;
    // There is no catch-all lambda, so a case added to the variant without its own text here does
    // not compile.
    return std::visit(
        Overloaded{
            [](const Cancelled& e) { return "read cancelled: " + e.reason; },
            [](const ReadFailed& e) {
                return e.operation + " of '" + e.path + "' at offset " + to_string(e.offset) + " (" +
                       to_string(e.length) + " bytes) failed: " + systemErrorText(e.errorNumber) + " (errno " +
                       to_string(e.errorNumber) + ")";
            },
            [](const ShortRead& e) {
                return "read of '" + e.path + "' at offset " + to_string(e.offset) + " returned " +
                       to_string(e.actual) + " of " + to_string(e.expected) + " bytes";
            },
            [](const DecodeFailed& e) {
                return "decoding " + to_string(e.length) + " bytes at offset " + to_string(e.offset) + " of '" +
                       e.path + "' failed: " + e.underlying;
            },
            [](const InvalidRequest& e) {
                return "a read of " + to_string(e.length) + " bytes at offset " + to_string(e.offset) + " of '" +
                       e.path + "' (" + to_string(e.fileBytes) + " bytes) is refused: " + e.reason;
            },
            [](const ArenaTooSmall& e) {
                return "a read of " + to_string(e.length) + " bytes cannot fit the read arena of " +
                       to_string(e.arenaBytes) + " bytes";
            },
            [](const TimedOut& e) {
                return "a read waited " + fixedText(e.seconds, 1) + " s for room in the read arena (" +
                       to_string(e.heldBytes) + " of " + to_string(e.arenaBytes) + " bytes held by its consumers)";
            },
            [](const FileRefused& e) {
                // A given reason becomes the whole message and the path is not added to it, so a
                // reason that leaves out the file's name yields a text without it.
                return e.reason.empty() ? "'" + e.path + "' is no longer the file opened" : e.reason;
            },
            [](const Configuration& e) { return "read pipeline configuration: " + e.message; },
        },
        value);
}

}  // namespace corvane
