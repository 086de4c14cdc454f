#include "model-config/deepseek/DeepSeekV41Error.hpp"

#include "model-config/common/MessageCases.hpp"

namespace corvane {

namespace {

constexpr const char* prefixes[] = {
    "invalid DeepSeek V4.1 configuration: ",        "unsupported DeepSeek V4.1 architecture: ",
    "DeepSeek V4.1 configuration files disagree: ", "invalid DeepSeek V4.1 unit artifact: ",
    "invalid DeepSeek V4.1 expert artifact: ",      "invalid DeepSeek V4.1 engram artifact: ",
};
static_assert(std::size(prefixes) == std::variant_size_v<DeepSeekV41Error::Case>);

}  // namespace

DeepSeekV41Error::DeepSeekV41Error(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

const std::string& DeepSeekV41Error::message() const { return caseMessage(errorCase_); }

std::string DeepSeekV41Error::describe(const Case& errorCase) {
    return prefixes[errorCase.index()] + caseMessage(errorCase);
}

}  // namespace corvane
