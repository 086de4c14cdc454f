// The error of the Qwen4 family: six cases, each one message, read as the case's fixed prefix
// followed by the message. Configuration loading raises configuration, unsupportedArchitecture
// and quantization; the operators, n-gram code and container raise the rest.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class Qwen4Error : public std::runtime_error {
public:
    struct Configuration {
        std::string message;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    struct UnsupportedArchitecture {
        std::string message;
        friend bool operator==(const UnsupportedArchitecture&, const UnsupportedArchitecture&) = default;
    };
    struct Quantization {
        std::string message;
        friend bool operator==(const Quantization&, const Quantization&) = default;
    };
    struct OperatorInput {
        std::string message;
        friend bool operator==(const OperatorInput&, const OperatorInput&) = default;
    };
    struct NGram {
        std::string message;
        friend bool operator==(const NGram&, const NGram&) = default;
    };
    struct Artifact {
        std::string message;
        friend bool operator==(const Artifact&, const Artifact&) = default;
    };
    using Case = std::variant<Configuration, UnsupportedArchitecture, Quantization, OperatorInput, NGram, Artifact>;

    explicit Qwen4Error(Case errorCase);

    static Qwen4Error configuration(std::string message) { return Qwen4Error(Configuration{std::move(message)}); }
    static Qwen4Error unsupportedArchitecture(std::string message) {
        return Qwen4Error(UnsupportedArchitecture{std::move(message)});
    }
    static Qwen4Error quantization(std::string message) { return Qwen4Error(Quantization{std::move(message)}); }

    const Case& errorCase() const noexcept { return errorCase_; }
    const std::string& message() const;
    // The case's prefix followed by its message, as what() returns it.
    static std::string describe(const Case& errorCase);

    friend bool operator==(const Qwen4Error& a, const Qwen4Error& b) { return a.errorCase_ == b.errorCase_; }

private:
    Case errorCase_;
};

}  // namespace corvane
