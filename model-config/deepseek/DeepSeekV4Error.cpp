/*
 * Builds the what() text of an error by joining its message to a fixed prefix picked by the
 * variant's index.
 */
#include "model-config/deepseek/DeepSeekV4Error.hpp"

#include "model-config/common/MessageCases.hpp"

namespace corvane {

namespace {

// Ordered as the alternatives of Case, because describe() indexes by position; the assertion below
// catches a missing prefix but not two swapped ones.
constexpr const char* prefixes[] = {
    "invalid DeepSeek V4 configuration: ",   "unsupported DeepSeek V4 architecture: ",
    "invalid DeepSeek V4 routing input: ",   "invalid DeepSeek V4 hyper-connection input: ",
    "invalid DeepSeek V4 attention input: ", "invalid DeepSeek V4 compression input: ",
    "invalid DeepSeek V4 index input: ",     "invalid DeepSeek V4 layer artifact: ",
    "invalid DeepSeek V4 expert artifact: ",
};
static_assert(std::size(prefixes) == std::variant_size_v<DeepSeekV4Error::Case>);

}  // namespace

// The base is initialised first, so describe() reads errorCase before the move empties it.
DeepSeekV4Error::DeepSeekV4Error(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

const std::string& DeepSeekV4Error::message() const { return caseMessage(errorCase_); }

std::string DeepSeekV4Error::describe(const Case& errorCase) {
    return prefixes[errorCase.index()] + caseMessage(errorCase);
}

}  // namespace corvane
