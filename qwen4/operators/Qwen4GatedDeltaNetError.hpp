// The error of the Qwen4 gated DeltaNet: geometry, weights, input or state, each one message.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class Qwen4GatedDeltaNetError : public std::runtime_error {
public:
    enum class Kind { geometry, weights, input, state };

    Qwen4GatedDeltaNetError(Kind kind, std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const Qwen4GatedDeltaNetError& a, const Qwen4GatedDeltaNetError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace corvane
