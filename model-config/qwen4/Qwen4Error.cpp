/*
 * Builds the exception text from a fixed prefix, chosen by the active case, and that case's
 * message.
 */
#include "model-config/qwen4/Qwen4Error.hpp"

#include "model-config/common/MessageCases.hpp"

namespace corvane {

namespace {

// Indexed by the variant's index, so the order must match Case; the assertion checks only the
// count.
constexpr const char* prefixes[] = {
    "invalid Qwen4 configuration: ",  "unsupported Qwen4 architecture: ", "unsupported Qwen4 quantisation: ",
    "invalid Qwen4 operator input: ", "invalid Qwen4 n-gram input: ",     "unusable Qwen4 container: ",
};
static_assert(std::size(prefixes) == std::variant_size_v<Qwen4Error::Case>);

}  // namespace

// The base is initialised first, so describe reads errorCase before it is moved.
Qwen4Error::Qwen4Error(Case errorCase) : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

const std::string& Qwen4Error::message() const { return caseMessage(errorCase_); }

std::string Qwen4Error::describe(const Case& errorCase) { return prefixes[errorCase.index()] + caseMessage(errorCase); }

}  // namespace corvane
