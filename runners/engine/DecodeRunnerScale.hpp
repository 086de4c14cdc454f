// The two scales a streamed decode runner may be built at: a stated one with fixed limits (the
// terminal tools, the benchmarks), or the product regime, whose limits are the family's own.
#pragma once

#include <cstdint>

namespace corvane {

// Fixed limits, repeated by the runner's capabilities.
struct StatedRunnerScale {
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t maximumNewTokens = 0;
    bool operator==(const StatedRunnerScale&) const = default;
};

// The product regime with the family's product limits.
struct ProductRunnerScale {
    bool operator==(const ProductRunnerScale&) const = default;
};

}  // namespace corvane
