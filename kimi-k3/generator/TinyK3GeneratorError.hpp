// Refusals of the tiny K3 checkpoint generator: options it cannot turn into a checkpoint.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane::k3generator {

class TinyK3GeneratorError : public std::runtime_error {
public:
    struct InvalidOptions {
        std::string rule;
        friend bool operator==(const InvalidOptions&, const InvalidOptions&) = default;
    };
    using Case = std::variant<InvalidOptions>;

    static TinyK3GeneratorError invalidOptions(std::string rule);

    const Case& errorCase() const noexcept { return case_; }
    friend bool operator==(const TinyK3GeneratorError& a, const TinyK3GeneratorError& b) { return a.case_ == b.case_; }

private:
    explicit TinyK3GeneratorError(Case errorCase);
    Case case_;
};

}  // namespace corvane::k3generator
