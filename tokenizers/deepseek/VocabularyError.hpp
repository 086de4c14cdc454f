// The error of the DeepSeek vocabulary: `invalid` for a tokenizer file that is refused and for
// every other failure, `unsupportedText` only for text that holds a control token's content.
// what() is the carried message in both cases.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class VocabularyError : public std::runtime_error {
public:
    struct Invalid {
        std::string message;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct UnsupportedText {
        std::string message;
        friend bool operator==(const UnsupportedText&, const UnsupportedText&) = default;
    };
    using Case = std::variant<Invalid, UnsupportedText>;

    explicit VocabularyError(Case errorCase);
    static VocabularyError invalid(std::string message) { return VocabularyError(Invalid{std::move(message)}); }
    static VocabularyError unsupportedText(std::string message) {
        return VocabularyError(UnsupportedText{std::move(message)});
    }

    const Case& errorCase() const noexcept { return errorCase_; }
    friend bool operator==(const VocabularyError& a, const VocabularyError& b) { return a.errorCase_ == b.errorCase_; }

private:
    Case errorCase_;
};

}  // namespace corvane
