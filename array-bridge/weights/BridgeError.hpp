// The one shape of the quantized-weight bridges' errors: a variant of refusal cases whose what()
// is the case's description. A family derives from BridgeError<Family, Cases...> and gives its
// case table, one static `describeCase(const C&)` per case of its own; the cases the families
// share (WrongRank, ShapeMismatch) are described here. Errors are equal when their cases are.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

struct BridgeCases {
    // The packed weights are not the uint32 reinterpretation of the checkpoint's stream.
    struct WrongPackedDType {
        tensor::Dtype dtype = tensor::uint32;
        bool operator==(const WrongPackedDType&) const = default;
    };
    // Packed weights and scales are not both one matrix or both an expert stack.
    struct WrongRank {
        tensor::Shape packed;
        tensor::Shape scales;
        bool operator==(const WrongRank&) const = default;
    };
    // An axis disagreement, described by its text as it stands.
    struct ShapeMismatch {
        std::string text;
        bool operator==(const ShapeMismatch&) const = default;
    };

    static std::string describeShared(const WrongRank& c);
    static std::string describeShared(const ShapeMismatch& c) { return c.text; }
};

template <typename Family, typename... Cases>
class BridgeError : public std::runtime_error, public BridgeCases {
public:
    using Case = std::variant<Cases...>;

    explicit BridgeError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

    const Case& errorCase() const noexcept { return case_; }

    static std::string describe(const Case& errorCase) {
        return std::visit(
            [](const auto& c) -> std::string {
                if constexpr (requires { Family::describeCase(c); }) {
                    return Family::describeCase(c);
                } else {
                    return describeShared(c);
                }
            },
            errorCase);
    }

    friend bool operator==(const Family& a, const Family& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace corvane
