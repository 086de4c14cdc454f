// Descriptions of the gated DeltaNet's errors.
#include "qwen4/operators/Qwen4GatedDeltaNetError.hpp"

namespace corvane {
namespace {

// Puts a prefix chosen by kind ahead of the message for what(), while message() and equality keep
// using the bare text.
std::string prefix(Qwen4GatedDeltaNetError::Kind kind) {
    switch (kind) {
        case Qwen4GatedDeltaNetError::Kind::geometry:
            return "Qwen4 Gated DeltaNet geometry: ";
        case Qwen4GatedDeltaNetError::Kind::weights:
            return "Qwen4 Gated DeltaNet weights: ";
        case Qwen4GatedDeltaNetError::Kind::input:
            return "Qwen4 Gated DeltaNet input: ";
        case Qwen4GatedDeltaNetError::Kind::state:
            return "Qwen4 Gated DeltaNet state: ";
    }
    return "Qwen4 Gated DeltaNet: ";
}

}  // namespace

// The base class is initialized before the members, so the prefixed text is built from message
// before std::move hands the string to message_.
Qwen4GatedDeltaNetError::Qwen4GatedDeltaNetError(Kind kind, std::string message)
    : std::runtime_error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

}  // namespace corvane
