// The error of the tiny K3 model family and of the checkpoint readers it shares with the plain
// Qwen adapter: the safetensors reader, the expert-stack loader and the K3 and Qwen MoE
// configuration readers. Seven cases, each with its own sentence.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// Carries the error twice: as text in the std::runtime_error base and as data in the variant, so a
// catcher can print what() or branch on errorCase(). Both are set from one Case in the
// constructor.
class TinyK3Error : public std::runtime_error {
public:
    // Each case struct defaults its own operator==, because comparing two variants needs equality
    // on all of their alternatives.
    struct MissingTensor {
        std::string name;
        friend bool operator==(const MissingTensor&, const MissingTensor&) = default;
    };
    struct UnsupportedDType {
        std::string name;
        std::string dtype;
        friend bool operator==(const UnsupportedDType&, const UnsupportedDType&) = default;
    };
    struct MalformedSafetensors {
        std::string detail;
        friend bool operator==(const MalformedSafetensors&, const MalformedSafetensors&) = default;
    };
    struct Configuration {
        std::string detail;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    struct UnsupportedArchitecture {
        std::string detail;
        friend bool operator==(const UnsupportedArchitecture&, const UnsupportedArchitecture&) = default;
    };
    // expected comes before actual. Both have the same type, so swapped arguments still compile
    // and only the message turns out wrong.
    struct ShapeMismatch {
        std::string name;
        std::vector<std::int64_t> expected;
        std::vector<std::int64_t> actual;
        friend bool operator==(const ShapeMismatch&, const ShapeMismatch&) = default;
    };
    struct Tokenizer {
        std::string detail;
        friend bool operator==(const Tokenizer&, const Tokenizer&) = default;
    };
    using Case = std::variant<MissingTensor, UnsupportedDType, MalformedSafetensors, Configuration,
                              UnsupportedArchitecture, ShapeMismatch, Tokenizer>;

    explicit TinyK3Error(Case errorCase);

    // The factories return the error and leave the throw to the caller. They take their strings by
    // value and move them into the case.
    static TinyK3Error missingTensor(std::string name) { return TinyK3Error(MissingTensor{std::move(name)}); }
    static TinyK3Error unsupportedDType(std::string name, std::string dtype) {
        return TinyK3Error(UnsupportedDType{std::move(name), std::move(dtype)});
    }
    static TinyK3Error malformedSafetensors(std::string detail) {
        return TinyK3Error(MalformedSafetensors{std::move(detail)});
    }
    static TinyK3Error configuration(std::string detail) { return TinyK3Error(Configuration{std::move(detail)}); }
    static TinyK3Error unsupportedArchitecture(std::string detail) {
        return TinyK3Error(UnsupportedArchitecture{std::move(detail)});
    }
    static TinyK3Error shapeMismatch(std::string name, std::vector<std::int64_t> expected,
                                     std::vector<std::int64_t> actual) {
        return TinyK3Error(ShapeMismatch{std::move(name), std::move(expected), std::move(actual)});
    }
    static TinyK3Error tokenizer(std::string detail) { return TinyK3Error(Tokenizer{std::move(detail)}); }

    // The reference points into the exception object, so copy the case if it has to outlive the
    // catch block.
    const Case& errorCase() const noexcept { return errorCase_; }
    // The sentence of a case, as what() returns it.
    static std::string describe(const Case& errorCase);

    // Comparing the cases is enough, since the sentence is derived from them. Variants holding
    // different alternatives are unequal even with the same text: Configuration{"x"} differs from
    // Tokenizer{"x"}.
    friend bool operator==(const TinyK3Error& a, const TinyK3Error& b) { return a.errorCase_ == b.errorCase_; }

private:
    Case errorCase_;
};

}  // namespace corvane
