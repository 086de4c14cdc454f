// The error of the Qwen4 tokenizer: `invalid` for every refusal while a tokenizer is built from a
// rank file, `unknownPiece` for text that cannot be encoded. what() is the carried message.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class Qwen4TokenizerError : public std::runtime_error {
public:
    struct Invalid {
        std::string message;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct UnknownPiece {
        std::string message;
        friend bool operator==(const UnknownPiece&, const UnknownPiece&) = default;
    };
    using Case = std::variant<Invalid, UnknownPiece>;

    explicit Qwen4TokenizerError(Case errorCase);
    static Qwen4TokenizerError invalid(std::string message) { return Qwen4TokenizerError(Invalid{std::move(message)}); }
    static Qwen4TokenizerError unknownPiece(std::string message) {
        return Qwen4TokenizerError(UnknownPiece{std::move(message)});
    }

    const Case& errorCase() const noexcept { return errorCase_; }
    friend bool operator==(const Qwen4TokenizerError& a, const Qwen4TokenizerError& b) {
        return a.errorCase_ == b.errorCase_;
    }

private:
    Case errorCase_;
};

}  // namespace corvane
